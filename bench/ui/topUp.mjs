// The top-up dialog in Chromium: opening it by a click until its packages are
// painted (the catalogue answered at once, so what is timed is the dialog
// itself), p50 and p99 over 50 runs, against a bare modal with the same four
// packages as plain buttons in the same page.
// Prints "<case>: ours/peer = X.XX (ours …, peer …)".
//
//   node bench/ui/topUp.mjs [runs]      (after "npm run build" in ui/)
import { openBenchPage, pairedRuns, percentile } from './browserPage.mjs';
import { report } from './ratio.mjs';

const runs = Number(process.argv[2] ?? 50);
const { page, close } = await openBenchPage('topUpPage.tsx');
const open = await pairedRuns(page, runs, 'openOurs', 'openPeer');
console.log(`top-up dialog: ${runs} runs each`);
report('open to packages painted, p50', percentile(open.ours, 0.5), percentile(open.peer, 0.5));
report('open to packages painted, p99', percentile(open.ours, 0.99), percentile(open.peer, 0.99));
await close();

// The settings dialog in Chromium: opening it (click to the General page
// painted) and switching tabs (Advanced and back, to General painted), p50
// and p99 over 50 runs each, against the same General page in a bare modal
// in the same page (opened, and remounted in place of the tab switch). A
// switch starts once the dialog has opened and its animations have ended, as
// the bare modal has long since: a switch timed while the dialog still opens
// would count its opening frames too.
// Prints "<case>: ours/peer = X.XX (ours …, peer …)".
//
//   node bench/ui/settingsDialog.mjs [runs]      (after "npm run build" in ui/)
import { readFileSync } from 'node:fs';
import { openBenchPage, percentile } from './browserPage.mjs';
import { report } from './ratio.mjs';

const runs = Number(process.argv[2] ?? 50);
const version = /^project\([^)]*\bVERSION\s+([0-9.]+)/m.exec(readFileSync(new URL('../../CMakeLists.txt', import.meta.url), 'utf8'))[1];
const { browser, page } = await openBenchPage('settingsDialogPage.tsx', { env: { VITE_CORVI_APP_VERSION: version } });


// Alternating ours and peer, so both see the same machine.
async function pair(ours, peer, before, after) {
  const samples = { ours: [], peer: [] };
  for (let run = 0; run < runs; run += 1) {
    if (before) await page.evaluate((name) => window.bench[name](), before);
    samples.ours.push(await page.evaluate((name) => window.bench[name](), ours));
    if (after) await page.evaluate((name) => window.bench[name](), after);
    samples.peer.push(await page.evaluate((name) => window.bench[name](), peer));
  }
  return samples;
}

const open = await pair('openOurs', 'openPeer');
const tabs = await pair('switchOurs', 'switchPeer', 'showOurs', 'hideOurs');
console.log(`settings dialog: ${runs} runs each`);
for (const [name, samples] of [
  ['open to General painted', open],
  ['tab switch to General painted', tabs],
]) {
  report(`${name}, p50`, percentile(samples.ours, 0.5), percentile(samples.peer, 0.5));
  report(`${name}, p99`, percentile(samples.ours, 0.99), percentile(samples.peer, 0.99));
}
await browser.close();

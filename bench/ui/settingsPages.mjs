// Two settings pages in Chromium against a fake host in the page, p50 and p99
// over alternating runs, each against a peer in the same page:
//   - the Memory page opened on a 1 MiB memory file (list, read, parse, the
//     list's first page painted) against listing and reading the same file,
//     splitting it into lines and painting them in a plain text area;
//   - a search keystroke on the Skills page over 300 installed Skills (typed
//     until the narrowed grid is painted) against the same keystroke filtering
//     a plain list of the same Skills.
// Prints "<case>: ours/peer = X.XX (ours …, peer …)".
//
//   node bench/ui/settingsPages.mjs [runs]      (after "npm run build" in ui/)
import { join } from 'node:path';
import { openBenchPage, percentile } from './browserPage.mjs';
import { report } from './ratio.mjs';

const runs = Number(process.argv[2] ?? 30);
// Narrows 300 Skills to 11 (shot 12 and shot 120 to 129).
const SEARCH = 'shot 12';
const { browser, page } = await openBenchPage(join(import.meta.dirname, 'settingsPagesPage.tsx'), { rootClass: 'corvi-settings-content' });

const call = (name, arg) => page.evaluate(([name, arg]) => window.bench[name](arg), [name, arg]);

// Alternating ours and peer, so both see the same machine.
async function pair(ours, peer, arg, { beforeOurs, beforePeer } = {}) {
  const samples = { ours: [], peer: [] };
  for (let run = 0; run < runs; run += 1) {
    if (beforeOurs) await call(beforeOurs);
    samples.ours.push(await call(ours, arg));
    if (beforePeer) await call(beforePeer);
    samples.peer.push(await call(peer, arg));
  }
  return samples;
}

const lines = await call('memoryLines');
const memory = await pair('memoryOurs', 'memoryPeer');
const keystroke = await pair('keystrokeOurs', 'keystrokePeer', SEARCH, { beforeOurs: 'skillsShowOurs', beforePeer: 'skillsShowPeer' });
console.log(`settings pages: ${runs} runs each; 1 MiB memory file of ${lines} remembered lines; 300 Skills narrowed to 11`);
for (const [name, samples] of [
  ['Memory page, 1 MiB file to painted', memory],
  ['Skills search keystroke to painted', keystroke],
]) {
  report(`${name}, p50`, percentile(samples.ours, 0.5), percentile(samples.peer, 0.5));
  report(`${name}, p99`, percentile(samples.ours, 0.99), percentile(samples.peer, 0.99));
}
await browser.close();

// The sidebar's search in Chromium: ms from a keystroke in the search field
// to the list painted, over 2,000 conversations, for the workspace sidebar
// against a plain filtered list of the same titles in the same page.
// Prints "<case>: ours/peer = X.XX (ours …, peer …)".
//
//   node bench/ui/sidebar.mjs [conversations]      (after "npm run build" in ui/)
import { openBenchPage } from './browserPage.mjs';
import { report } from './ratio.mjs';

const count = Number(process.argv[2] ?? 2000);
const { browser, page } = await openBenchPage('sidebarPage.tsx', { viewport: { width: 1280, height: 900 }, rootStyle: 'height:900px' });

// A search typed one key at a time and taken back, so each case filters the same lists.
const KEYS = ['s', 'sh', 'sho', 'shot', 'shot 1', 'shot 19', 'shot 1', 'shot', 'sho', 'sh', 's', ''];
async function keystrokes(plain) {
  await page.evaluate(([count, plain]) => window.bench.mount(count, plain), [count, plain]);
  const samples = [];
  for (let round = 0; round < 5; round += 1) {
    for (const text of KEYS) samples.push(await page.evaluate(([text, plain]) => window.bench.keystroke(text, plain), [text, plain]));
  }
  samples.sort((a, b) => a - b);
  return samples[Math.floor(samples.length / 2)];
}

const peer = await keystrokes(true);
const ours = await keystrokes(false);
console.log(`sidebar: ${count} conversations`);
report('search keystroke to sidebar painted', ours, peer);
await browser.close();

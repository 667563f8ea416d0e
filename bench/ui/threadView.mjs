// The thread view in Chromium. Cases, each "ours" against a "peer" measured
// in the same run:
//   - a 10,000-event conversation (500 turns of reasoning, tool groups and
//     answers with code): first render to paint, p95 frame time scrolling top
//     to bottom 400 px a frame, and main-thread time per streamed delta at the end, for the
//     virtualised thread against a plain list of the same turns;
//   - revealing a streamed 20,000-character answer: main-thread time of the
//     answer view against react-markdown rendering the whole shown text on
//     every frame.
// Prints "<case>: ours/peer = X.XX (ours …, peer …)".
//
//   node bench/ui/threadView.mjs [turns]      (after "npm run build" in ui/;
//                                              0 turns: the reveal case only)
import { openBenchPage, percentile } from './browserPage.mjs';
import { report } from './ratio.mjs';

const turns = Number(process.argv[2] ?? 500);
const { browser, page } = await openBenchPage('threadViewPage.tsx', { viewport: { width: 1280, height: 900 }, rootStyle: 'height:900px' });

const median = (samples) => percentile(samples, 0.5);

async function threadCase(plain) {
  const firstRender = await page.evaluate(([turns, plain]) => window.bench.firstRender(turns, plain), [turns, plain]);
  const frames = await page.evaluate(() => window.bench.scrollFrames(400));
  const deltas = [];
  for (let index = 0; index < 40; index += 1) deltas.push(await page.evaluate((index) => window.bench.deltaUpdate(index), index));
  return { firstRender, scrollP95: percentile(frames, 0.95), delta: median(deltas) };
}

if (turns > 0) {
  const plain = await threadCase(true);
  const virtual = await threadCase(false);
  console.log(`thread: ${turns} turns, ${turns * 20 - 3} events`);
  report('first render to paint', virtual.firstRender, plain.firstRender);
  report('p95 frame scrolling top to bottom', virtual.scrollP95, plain.scrollP95);
  report('main-thread time per streamed delta', virtual.delta, plain.delta);
}

const paragraph = (n) =>
  [`### Part ${n}`, '', `This part explains step ${n} of the edit in a few sentences, with **bold** words and \`code\`.`, '', '- one point', '- another point', '', '```js', `const step = ${n};`, 'wiggle(2, step);', '```', ''].join('\n');
let answer = '';
for (let n = 1; answer.length < 20_000; n += 1) answer += paragraph(n);
answer = answer.slice(0, 20_000);

const cdp = await page.context().newCDPSession(page);
await cdp.send('Performance.enable');
const taskSeconds = async () => (await cdp.send('Performance.getMetrics')).metrics.find((metric) => metric.name === 'TaskDuration').value;

async function revealCase(peer) {
  await page.evaluate((peer) => window.bench.mountAnswer(peer), peer);
  const before = await taskSeconds();
  await page.evaluate(([text]) => window.bench.streamAnswer(text, 100, 1500), [answer]);
  return ((await taskSeconds()) - before) * 1000;
}
const peerReveal = await revealCase(true);
const ourReveal = await revealCase(false);
report('reveal of a 20,000-character answer, main-thread time', ourReveal, peerReveal);

await browser.close();

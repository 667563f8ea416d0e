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
import { readdirSync, readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { report } from './ratio.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const uiRoot = resolve(here, '../../ui');
const browserKit = await import(pathToFileURL(join(uiRoot, 'e2e/browser.mjs')).href);
browserKit.requireBuild();
const turns = Number(process.argv[2] ?? 500);

const uiRequire = createRequire(join(uiRoot, 'package.json'));
const { build } = await import(pathToFileURL(uiRequire.resolve('esbuild')).href);
const bundle = await build({
  entryPoints: [join(here, 'threadViewPage.tsx')],
  bundle: true,
  format: 'iife',
  write: false,
  minify: true,
  jsx: 'automatic',
  nodePaths: [join(uiRoot, 'node_modules')],
  define: { 'process.env.NODE_ENV': '"production"', 'import.meta.env': '{}' },
  logLevel: 'silent',
});
const cssFile = readdirSync(join(browserKit.dist, 'assets')).find((name) => name.endsWith('.css'));
const css = readFileSync(join(browserKit.dist, 'assets', cssFile), 'utf8');

const browser = await browserKit.launchChromium();
const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
const page = await context.newPage();
page.on('pageerror', (error) => console.error(`page: ${error.message}`));
// Served from a local address (never fetched) so the page is a secure context.
const html = `<!doctype html><html class="dark"><head><style>${css}</style></head><body><div id="root" style="height:900px"></div></body></html>`;
await page.route('http://localhost/bench', (route) => route.fulfill({ contentType: 'text/html', body: html }));
await page.goto('http://localhost/bench');
await page.addScriptTag({ content: bundle.outputFiles[0].text });

const percentile = (samples, p) => [...samples].sort((a, b) => a - b)[Math.min(samples.length - 1, Math.floor(samples.length * p))];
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

const cdp = await context.newCDPSession(page);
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

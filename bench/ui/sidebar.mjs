// The sidebar's search in Chromium: ms from a keystroke in the search field
// to the list painted, over 2,000 conversations, for the workspace sidebar
// against a plain filtered list of the same titles in the same page.
// Prints "<case>: ours/peer = X.XX (ours …, peer …)".
//
//   node bench/ui/sidebar.mjs [conversations]      (after "npm run build" in ui/)
import { readdirSync, readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { report } from './ratio.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const uiRoot = resolve(here, '../../ui');
const browserKit = await import(pathToFileURL(join(uiRoot, 'e2e/browser.mjs')).href);
browserKit.requireBuild();
const count = Number(process.argv[2] ?? 2000);

const uiRequire = createRequire(join(uiRoot, 'package.json'));
const { build } = await import(pathToFileURL(uiRequire.resolve('esbuild')).href);
const bundle = await build({
  entryPoints: [join(here, 'sidebarPage.tsx')],
  bundle: true,
  format: 'iife',
  write: false,
  minify: true,
  jsx: 'automatic',
  nodePaths: [join(uiRoot, 'node_modules')],
  loader: { '.svg': 'dataurl' },
  define: { 'process.env.NODE_ENV': '"production"', 'import.meta.env': '{}' },
  logLevel: 'silent',
});
const cssFile = readdirSync(join(browserKit.dist, 'assets')).find((name) => name.endsWith('.css'));
const css = readFileSync(join(browserKit.dist, 'assets', cssFile), 'utf8');

const browser = await browserKit.launchChromium();
const page = await (await browser.newContext({ viewport: { width: 1280, height: 900 } })).newPage();
page.on('pageerror', (error) => console.error(`page: ${error.message}`));
const html = `<!doctype html><html class="dark"><head><style>${css}</style></head><body><div id="root" style="height:900px"></div></body></html>`;
await page.route('http://localhost/bench', (route) => route.fulfill({ contentType: 'text/html', body: html }));
await page.goto('http://localhost/bench');
await page.addScriptTag({ content: bundle.outputFiles[0].text });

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

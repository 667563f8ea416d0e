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
import { readdirSync, readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { report } from './ratio.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const uiRoot = resolve(here, '../../ui');
const browserKit = await import(pathToFileURL(join(uiRoot, 'e2e/browser.mjs')).href);
browserKit.requireBuild();
const runs = Number(process.argv[2] ?? 50);

const uiRequire = createRequire(join(uiRoot, 'package.json'));
const { build } = await import(pathToFileURL(uiRequire.resolve('esbuild')).href);
const version = /^project\([^)]*\bVERSION\s+([0-9.]+)/m.exec(readFileSync(join(uiRoot, '../CMakeLists.txt'), 'utf8'))[1];
const bundle = await build({
  entryPoints: [join(here, 'settingsDialogPage.tsx')],
  bundle: true,
  format: 'iife',
  write: false,
  minify: true,
  jsx: 'automatic',
  nodePaths: [join(uiRoot, 'node_modules')],
  define: { 'process.env.NODE_ENV': '"production"', 'import.meta.env': JSON.stringify({ VITE_CORVI_APP_VERSION: version }) },
  logLevel: 'silent',
});
const cssFile = readdirSync(join(browserKit.dist, 'assets')).find((name) => name.endsWith('.css'));
const css = readFileSync(join(browserKit.dist, 'assets', cssFile), 'utf8');

const browser = await browserKit.launchChromium();
const page = await (await browser.newContext({ viewport: { width: 1280, height: 860 } })).newPage();
page.on('pageerror', (error) => console.error(`page: ${error.message}`));
const html = `<!doctype html><html class="dark"><head><style>${css}</style></head><body><div id="root"></div></body></html>`;
await page.route('http://localhost/bench', (route) => route.fulfill({ contentType: 'text/html', body: html }));
await page.goto('http://localhost/bench');
await page.addScriptTag({ content: bundle.outputFiles[0].text });

const percentile = (samples, p) => [...samples].sort((a, b) => a - b)[Math.min(samples.length - 1, Math.floor(samples.length * p))];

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

// Opens a benchmark page in Chromium: the page module bundled with the
// interface's own esbuild, the built interface's style sheet, served from a
// local address (never fetched) so the page is a secure context. Also the
// percentile the interface benchmarks report.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join, resolve } from 'node:path';
import { pathToFileURL } from 'node:url';

const uiRoot = resolve(import.meta.dirname, '../../ui');

// `entry` is the page module (a path, or a name beside this file); `env`
// becomes import.meta.env and `rootClass` the class of the element the page
// renders into, `rootStyle` its inline style. Call "npm run build" in ui/ first.
export async function openBenchPage(entry, { env = {}, viewport = { width: 1280, height: 860 }, rootClass = '', rootStyle = '' } = {}) {
  const browserKit = await import(pathToFileURL(join(uiRoot, 'e2e/browser.mjs')).href);
  browserKit.requireBuild();
  const uiRequire = createRequire(join(uiRoot, 'package.json'));
  const { build } = await import(pathToFileURL(uiRequire.resolve('esbuild')).href);
  const bundle = await build({
    entryPoints: [resolve(import.meta.dirname, entry)],
    bundle: true,
    format: 'iife',
    write: false,
    minify: true,
    jsx: 'automatic',
    nodePaths: [join(uiRoot, 'node_modules')],
    loader: { '.svg': 'dataurl' },
    define: { 'process.env.NODE_ENV': '"production"', 'import.meta.env': JSON.stringify(env) },
    logLevel: 'silent',
  });
  const css = browserKit
    .styleSheets()
    .map((sheet) => readFileSync(join(browserKit.dist, sheet), 'utf8'))
    .join('\n');
  const browser = await browserKit.launchChromium();
  const page = await (await browser.newContext({ viewport })).newPage();
  page.on('pageerror', (error) => console.error(`page: ${error.message}`));
  const html = `<!doctype html><html class="dark"><head><style>${css}</style></head><body><div id="root" class="${rootClass}" style="${rootStyle}"></div></body></html>`;
  await page.route('http://localhost/bench', (route) => route.fulfill({ contentType: 'text/html', body: html }));
  await page.goto('http://localhost/bench');
  await page.addScriptTag({ content: bundle.outputFiles[0].text });
  return { browser, page, close: () => browser.close() };
}

export const percentile = (samples, p) => [...samples].sort((a, b) => a - b)[Math.min(samples.length - 1, Math.floor(samples.length * p))];

// `runs` rounds of the page's `window.bench[ours]` and `window.bench[peer]`,
// alternating so both see the same machine, after one round left uncounted
// (the first showing of each compiles its code).
export async function pairedRuns(page, runs, ours, peer) {
  const samples = { ours: [], peer: [] };
  for (const name of [ours, peer]) await page.evaluate((name) => window.bench[name](), name);
  for (let run = 0; run < runs; run += 1) {
    samples.ours.push(await page.evaluate((name) => window.bench[name](), ours));
    samples.peer.push(await page.evaluate((name) => window.bench[name](), peer));
  }
  return samples;
}

// The storyboard page sanitiser in Chromium on a 512,000-byte page with 200
// key-shot images (each inlined from the image map), against DOMParser
// parsing the same page alone, the floor any rebuild stands on. Both run in
// the same page, alternating, and the medians are compared.
// Prints "<case>: ours/peer = X.XX (ours …, peer …)".
//
//   node bench/ui/storyboardPage.mjs [rounds]
import { createRequire } from 'node:module';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { report } from './ratio.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const uiRoot = resolve(here, '../../ui');
const browserKit = await import(pathToFileURL(join(uiRoot, 'e2e/browser.mjs')).href);
const uiRequire = createRequire(join(uiRoot, 'package.json'));
const { build } = await import(pathToFileURL(uiRequire.resolve('esbuild')).href);
const rounds = Number(process.argv[2] ?? 31);

const PAGE_BYTES = 512_000;
const SHOTS = 200;

const bundle = await build({
  entryPoints: [join(uiRoot, 'src/thread/storyboard/sanitise.ts')],
  bundle: true,
  format: 'iife',
  globalName: 'storyboard',
  write: false,
  minify: true,
  logLevel: 'silent',
});

// A page the way an agent writes one: a style sheet, one section per key
// shot with its image, notes and a small table, some of it refused (a
// script, handlers, a remote image), padded with beat notes to the size.
function storyboardPage() {
  const sections = Array.from({ length: SHOTS }, (_, index) => {
    const name = `shot-${String(index).padStart(3, '0')}`;
    return (
      `<section class="shot" id="${name}"><header><h2>关键镜头 ${index + 1}</h2><small>${(index * 0.8).toFixed(1)}s</small></header>` +
      `<img src="shots/${name}.svg" alt="Shot ${index + 1}" width="320" height="180">` +
      `<p onclick="select(${index})">The logo settles as the tagline types on; the camera eases left by 40 px.</p>` +
      `<table><tbody><tr><th>Effect</th><td>Transform, Gaussian Blur</td></tr><tr><th>Layer</th><td colspan="2">LOGO_main</td></tr></tbody></table>` +
      (index % 20 === 0 ? '<img src="https://example.com/remote.png" alt="remote">' : '') +
      `</section>`
    );
  }).join('');
  const head =
    '<!doctype html><html lang="zh-CN"><head><meta charset="utf-8"><title>分镜板</title>' +
    '<style>body { margin: 0; font: 14px sans-serif; } .shot { display: grid; gap: 8px; padding: 16px; } table { border-collapse: collapse; }</style>' +
    '<script>window.select = () => {}</script></head><body><main>';
  const tail = '</main></body></html>';
  const beat = '<p class="beat">Beat: hold on the wide frame, then cut to the detail on the downbeat.</p>';
  const bytes = (text) => Buffer.byteLength(text);
  let page = head + sections;
  while (bytes(page) + bytes(beat) + bytes(tail) <= PAGE_BYTES) page += beat;
  return page + ' '.repeat(PAGE_BYTES - bytes(page) - bytes(tail)) + tail;
}

const shotSvg = (index) =>
  `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 320 180"><rect width="320" height="180" fill="#1${String(index % 10)}2233"/><text x="16" y="40" fill="#fff">Shot ${index + 1}</text></svg>`;
const images = Object.fromEntries(
  Array.from({ length: SHOTS }, (_, index) => [`shots/shot-${String(index).padStart(3, '0')}.svg`, `data:image/svg+xml;base64,${Buffer.from(shotSvg(index)).toString('base64')}`]),
);
const html = storyboardPage();
if (Buffer.byteLength(html) !== PAGE_BYTES) throw new Error(`page is ${Buffer.byteLength(html)} bytes`);

const browser = await browserKit.launchChromium();
try {
  const page = await (await browser.newContext()).newPage();
  page.on('pageerror', (error) => console.error(`page: ${error.message}`));
  await page.route('http://localhost/bench', (route) => route.fulfill({ contentType: 'text/html', body: '<!doctype html><title>bench</title>' }));
  await page.goto('http://localhost/bench');
  await page.addScriptTag({ content: bundle.outputFiles[0].text });
  const { ours, peer, inlined } = await page.evaluate(
    ({ html, images, rounds }) => {
      const time = (run) => {
        const start = performance.now();
        run();
        return performance.now() - start;
      };
      const median = (samples) => samples.sort((a, b) => a - b)[Math.floor(samples.length / 2)];
      const ours = [];
      const peer = [];
      let result = '';
      for (let round = 0; round < rounds; round += 1) {
        peer.push(time(() => new DOMParser().parseFromString(html, 'text/html')));
        ours.push(time(() => (result = window.storyboard.sanitiseStoryboard({ html, images }))));
      }
      const inlined = new DOMParser().parseFromString(result, 'text/html').querySelectorAll('img[src^="data:image/svg+xml;base64,"]').length;
      return { ours: median(ours), peer: median(peer), inlined };
    },
    { html, images, rounds },
  );
  if (inlined !== SHOTS) throw new Error(`${inlined} of ${SHOTS} key shots inlined`);
  report(`storyboard page sanitiser, ${PAGE_BYTES} bytes, ${SHOTS} key shots, vs DOMParser alone`, ours, peer);
} finally {
  await browser.close();
}

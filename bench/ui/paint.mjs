// The interface's bundle size (the script and style the page loads first, the
// rest that loads on demand, fonts) and the time from
// navigation to the sign-in screen painted with its fonts in Chromium, against
// a bare React page with the same fonts built by the same Vite, loaded side by
// side in the same run. Prints "<case>: ours/peer = X.XX (ours …, peer …)".
//
//   node bench/ui/paint.mjs [runs]      (after "npm run build" in ui/)
import { cpSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, extname, join, relative, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const uiRoot = resolve(here, '../../ui');
const uiRequire = createRequire(join(uiRoot, 'package.json'));
const load = (name) => import(pathToFileURL(uiRequire.resolve(name)).href);
const { build } = await load('vite');
const browserKit = await import(pathToFileURL(join(uiRoot, 'e2e/browser.mjs')).href);

const runs = Number(process.argv[2] ?? 15);
const ours = browserKit.dist;
browserKit.requireBuild();

// The peer, built by the same Vite into a folder of its own, with the fonts.
const peer = mkdtempSync(join(tmpdir(), 'corvi-bare-'));
await build({
  root: join(here, 'bare'),
  base: './',
  configFile: false,
  logLevel: 'silent',
  resolve: { alias: { react: uiRequire.resolve('react'), 'react-dom/client': uiRequire.resolve('react-dom/client') } },
  build: { outDir: peer, emptyOutDir: true, modulePreload: { polyfill: false }, reportCompressedSize: false },
});
cpSync(join(ours, 'fonts'), join(peer, 'fonts'), { recursive: true });

// The scripts and style sheets the boot page names (its entry, the modules it
// preloads, its sheet); whatever else the build holds loads when a view asks
// for it.
function entryFiles(root) {
  const page = readFileSync(join(root, 'index.html'), 'utf8');
  const named = /<(?:script|link rel="(?:modulepreload|stylesheet)")[^>]*(?:src|href)="\.\/([^"]+\.(?:js|css))"/g;
  return new Set([...page.matchAll(named)].map((found) => found[1]));
}

function sizes(root) {
  const total = { script: 0, 'script on demand': 0, style: 0, 'style on demand': 0, fonts: 0 };
  const first = entryFiles(root);
  const walk = (dir) => {
    for (const entry of readdirSync(dir, { withFileTypes: true })) {
      const path = join(dir, entry.name);
      if (entry.isDirectory()) walk(path);
      else if (extname(path) === '.woff2') total.fonts += statSync(path).size;
      else if (extname(path) === '.css') total[first.has(relative(root, path)) ? 'style' : 'style on demand'] += statSync(path).size;
      // The icon collection loads on demand, not on the way to the first screen.
      else if (extname(path) === '.js' && !entry.name.startsWith('lucide-')) {
        total[first.has(relative(root, path)) ? 'script' : 'script on demand'] += statSync(path).size;
      }
    }
  };
  walk(root);
  return total;
}

// Records when the marked element has painted with its fonts.
function watchPaint(selector) {
  const observer = new MutationObserver(() => {
    if (!document.querySelector(selector)) return;
    observer.disconnect();
    document.fonts.ready.then(() =>
      requestAnimationFrame(() => requestAnimationFrame(() => (window.__painted = performance.now()))),
    );
  });
  observer.observe(document, { childList: true, subtree: true });
}

const [browser, oursServer, peerServer, hostScript] = await Promise.all([
  browserKit.launchChromium(),
  browserKit.serveDist(ours),
  browserKit.serveDist(peer),
  browserKit.fakeHostScript(),
]);

async function paintMs(url, selector) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 860 } });
  const page = await context.newPage();
  await page.addInitScript(
    ({ commands }) => (window.__fakeHostSetup = { commands, scenario: {} }),
    { commands: browserKit.appCommands() },
  );
  await page.addInitScript(hostScript);
  await page.addInitScript(watchPaint, selector);
  await page.goto(url, { waitUntil: 'commit' });
  await page.waitForFunction(() => window.__painted !== undefined, null, { timeout: 30_000 });
  const ms = await page.evaluate(() => window.__painted);
  await context.close();
  return ms;
}

const timings = { ours: [], peer: [] };
for (let run = 0; run < runs; run += 1) {
  timings.ours.push(await paintMs(oursServer.url, '[data-testid=sign-in-screen]'));
  timings.peer.push(await paintMs(peerServer.url, '[data-testid=bare]'));
}
await browser.close();
await oursServer.close();
await peerServer.close();
const ourSizes = sizes(ours);
const peerSizes = sizes(peer);
rmSync(peer, { recursive: true, force: true });

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const line = (name, a, b, unit) => `${name}: ours/peer = ${(a / b).toFixed(2)} (ours ${a.toFixed(1)} ${unit}, peer ${b.toFixed(1)} ${unit})`;

const kib = (bytes) => bytes / 1024;
for (const part of ['script', 'style', 'fonts']) {
  console.log(line(`bundle ${part}`, kib(ourSizes[part]), kib(peerSizes[part]), 'KiB'));
}
for (const part of ['script on demand', 'style on demand']) {
  console.log(`bundle ${part}: ${kib(ourSizes[part]).toFixed(1)} KiB (no peer: the bare page has none)`);
}
console.log(line('navigation to sign-in painted (median)', median(timings.ours), median(timings.peer), 'ms'));
console.log(line('navigation to sign-in painted (fastest)', Math.min(...timings.ours), Math.min(...timings.peer), 'ms'));

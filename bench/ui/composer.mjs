// The composer's editor in Chromium against a plain <textarea> in the same
// page: pasting 1 MiB of text (20,000 lines) until it is painted, and the
// time from a key press to the next paint afterwards. Then shrinking a
// 6000 × 4000 PNG to the 10 MiB image limit: its time, the renderer's peak
// memory, and key-to-paint meanwhile against key-to-paint at rest.
// Prints "<case>: ours/peer = X.XX (ours …, peer …)" and the shrinking facts.
//
//   node bench/ui/composer.mjs [keys]      (after "npm run build" in ui/)
import { readFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { report } from './ratio.mjs';

const uiRoot = resolve(dirname(fileURLToPath(import.meta.url)), '../../ui');
const browserKit = await import(pathToFileURL(join(uiRoot, 'e2e/browser.mjs')).href);
browserKit.requireBuild();
const keys = Number(process.argv[2] ?? 30);

const [browser, server, hostScript] = await Promise.all([browserKit.launchChromium(), browserKit.serveDist(browserKit.dist), browserKit.fakeHostScript()]);
const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
const page = await context.newPage();
await page.addInitScript(
  ({ commands }) => (window.__fakeHostSetup = { commands, scenario: { signedIn: true }, composer: { uploadStepMs: 0 } }),
  { commands: browserKit.appCommands() },
);
await page.addInitScript(hostScript);
await page.goto(server.url);
const editor = page.getByTestId('composer-editor');
await editor.waitFor();

// The peer beside the editor, and the page's clocks: time to the next paint.
await page.evaluate(() => {
  const area = document.createElement('textarea');
  area.dataset.peer = 'true';
  area.style.cssText = 'position:fixed;left:8px;bottom:8px;width:400px;height:200px';
  document.body.append(area);
  window.__painted = () => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => done(performance.now()))));
  window.__keys = [];
  document.addEventListener('keydown', (event) => {
    const start = event.timeStamp;
    window.__painted().then((end) => window.__keys.push(end - start));
  }, true);
});

const text = Array.from({ length: 20_000 }, (_, line) => `line ${String(line).padStart(5, '0')} ${'x'.repeat(45)}`).join('\n');
console.log(`pasted text: ${(text.length / 1048576).toFixed(2)} MiB, 20000 lines`);

const pasteMs = (selector) =>
  page.evaluate(
    async ({ selector, text }) => {
      const target = document.querySelector(selector);
      target.focus();
      const start = performance.now();
      if (target.tagName === 'TEXTAREA') {
        target.setRangeText(text, target.selectionStart, target.selectionEnd, 'end');
        target.dispatchEvent(new InputEvent('input', { bubbles: true, inputType: 'insertFromPaste' }));
      } else {
        const data = new DataTransfer();
        data.setData('text/plain', text);
        target.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
      }
      return (await window.__painted()) - start;
    },
    { selector, text },
  );

async function keyToPaintMs(selector, count) {
  await page.locator(selector).focus();
  await page.evaluate(() => (window.__keys = []));
  for (let n = 0; n < count; n += 1) await page.keyboard.press(n % 2 ? 'Backspace' : 'a');
  await page.waitForFunction((count) => window.__keys.length >= count, count);
  const samples = await page.evaluate(() => [...window.__keys].sort((a, b) => a - b));
  return samples[Math.floor(samples.length / 2)];
}

const EDITOR = '[data-testid=composer-editor]';
const PEER = 'textarea[data-peer]';
report('paste 1 MiB, 20,000 lines, to paint', await pasteMs(EDITOR), await pasteMs(PEER));
report('key to paint with 1 MiB of text', await keyToPaintMs(EDITOR, keys), await keyToPaintMs(PEER, keys));

// ---- shrinking ----------------------------------------------------------------------
await editor.evaluate((element) => element.editor.commands.clearContent(true));
const restMs = await keyToPaintMs(EDITOR, keys);

// The page's renderer (and its worker): the largest renderer process.
const cdp = await browser.newBrowserCDPSession();
const { processInfo } = await cdp.send('SystemInfo.getProcessInfo');
const memoryOf = (pid, field) => {
  const line = readFileSync(`/proc/${pid}/status`, 'utf8').split('\n').find((item) => item.startsWith(`${field}:`));
  return Number(line?.match(/\d+/)?.[0] ?? 0) * 1024;
};
const renderer = processInfo
  .filter((process) => process.type === 'renderer')
  .map((process) => process.id)
  .sort((a, b) => memoryOf(b, 'VmRSS') - memoryOf(a, 'VmRSS'))[0];
const memory = (field) => memoryOf(renderer, field);

const restingRss = memory('VmRSS');

// The picture first, outside the measurement: noise does not compress, so
// the PNG is far above the limit. The renderer's resident memory is sampled
// while it is shrunk.
await page.evaluate(async () => {
  const canvas = new OffscreenCanvas(6000, 4000);
  const context = canvas.getContext('2d');
  const band = context.createImageData(6000, 400);
  for (let y = 0; y < 4000; y += 400) {
    for (let at = 0; at < band.data.length; at += 65536) crypto.getRandomValues(band.data.subarray(at, at + 65536));
    context.putImageData(band, 0, y);
  }
  window.__picture = new File([await canvas.convertToBlob({ type: 'image/png' })], 'plate.png', { type: 'image/png' });
  const invoke = window.__CORVI_BRIDGE__.invoke;
  window.__CORVI_BRIDGE__.invoke = (command, args) => {
    if (command === 'import_composer_attachments') window.__imported = performance.now();
    return invoke(command, args);
  };
});
const pictureBytes = await page.evaluate(() => window.__picture.size);
await editor.evaluate((element) => {
  const data = new DataTransfer();
  data.items.add(window.__picture);
  window.__shrinkStart = performance.now();
  element.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
});
await page.evaluate(() => (window.__keys = []));
let peakRss = restingRss;
const sampler = setInterval(() => (peakRss = Math.max(peakRss, memory('VmRSS'))), 25);
let typed = 0;
while (!(await page.evaluate(() => window.__imported !== undefined))) {
  await page.keyboard.press(typed % 2 ? 'Backspace' : 'a');
  typed += 1;
}
clearInterval(sampler);
const busyKeys = await page.evaluate(() => [...window.__keys].sort((a, b) => a - b));
const shrinkMs = await page.evaluate(() => window.__imported - window.__shrinkStart);
await page.locator('[data-testid=attachment-chip][data-status=available]').waitFor({ timeout: 120_000 });
const shrunk = await page.evaluate(() => [...window.__composerHost.copies.values()].find((copy) => copy.name.startsWith('plate.')));
console.log(
  `shrink 6000x4000 PNG (${(pictureBytes / 1048576).toFixed(1)} MiB) to ${shrunk.name} ${(shrunk.bytes.length / 1048576).toFixed(2)} MiB: ` +
    `${shrinkMs.toFixed(0)} ms; renderer memory peak ${(peakRss / 1048576).toFixed(0)} MiB, at rest before the picture ${(restingRss / 1048576).toFixed(0)} MiB`,
);
report(`key to paint while shrinking (${busyKeys.length} keys)`, busyKeys[Math.floor(busyKeys.length / 2)] ?? Number.NaN, restMs);

await browser.close();
await server.close();

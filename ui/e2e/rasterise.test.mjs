// Reference SVGs rasterised in Chromium under the interface's content
// security policy: a large drawing is scaled to 4096 px on its longer side,
// and one that reaches for an outside image is refused before it is drawn.
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { after, before, describe, it } from 'node:test';
import { build } from 'esbuild';
import { launchChromium, uiRoot } from './browser.mjs';
import { CONTENT_SECURITY_POLICY } from './server.mjs';

const TIMEOUT = { timeout: 60_000 };
let browser;
let server;
let page;
let url;

// The rasteriser as the interface ships it, bundled for the page.
async function rasteriserScript() {
  const bundle = await build({
    stdin: {
      contents: "import { rasteriseReferenceSvg } from './src/agent/referenceSvg.ts'; window.__rasterise = rasteriseReferenceSvg;",
      resolveDir: uiRoot,
      loader: 'ts',
    },
    bundle: true,
    format: 'iife',
    write: false,
    target: 'es2022',
    logLevel: 'silent',
  });
  return bundle.outputFiles[0].text;
}

before(async () => {
  server = createServer((_request, response) => {
    response.writeHead(200, { 'content-type': 'text/html; charset=utf-8', 'content-security-policy': CONTENT_SECURITY_POLICY });
    response.end('<!doctype html><html lang="en"><title>Rasterise</title></html>');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  url = `http://127.0.0.1:${server.address().port}/`;
  browser = await launchChromium();
  page = await browser.newPage();
  await page.addInitScript(await rasteriserScript());
  await page.goto(url);
});

after(async () => {
  await browser?.close();
  await new Promise((resolve) => server?.close(resolve));
});

// Width and height of the PNG the page makes of `svg`, or the error it fails with.
const rasterise = (svg) =>
  page.evaluate(async (source) => {
    try {
      const png = await window.__rasterise(new TextEncoder().encode(source));
      const view = new DataView(png.buffer, png.byteOffset);
      const signature = Array.from(png.slice(1, 4), (code) => String.fromCharCode(code)).join('');
      return { signature, width: view.getUint32(16), height: view.getUint32(20) };
    } catch (error) {
      return { error: error.message };
    }
  }, svg);

const drawing = (width, height, inner = '') =>
  `<?xml version="1.0" encoding="UTF-8"?>\n<svg xmlns="http://www.w3.org/2000/svg" width="${width}" height="${height}" viewBox="0 0 ${width} ${height}"><rect width="${width}" height="${height}" fill="#3a6"/>${inner}</svg>`;

describe('reference SVG rasterising', () => {
  it('scales 8000 × 2000 to 4096 × 1024 and keeps a small drawing at its size', TIMEOUT, async () => {
    assert.deepEqual(await rasterise(drawing(8000, 2000)), { signature: 'PNG', width: 4096, height: 1024 });
    assert.deepEqual(await rasterise(drawing(300, 120)), { signature: 'PNG', width: 300, height: 120 });
  });

  it('refuses outside images, scripts and documents that are not SVG', TIMEOUT, async () => {
    const refused = 'Reference SVG must be standalone and static, without scripts or external resources.';
    for (const svg of [
      drawing(100, 100, `<image href="${url}x.png" width="10" height="10"/>`),
      drawing(100, 100, '<script>window.ran = true</script>'),
      drawing(100, 100, '<rect width="1" height="1" onload="window.ran = true"/>'),
      '<html xmlns="http://www.w3.org/1999/xhtml"/>',
    ]) {
      assert.deepEqual(await rasterise(svg), { error: refused }, svg);
    }
    assert.equal(await page.evaluate(() => window.ran), undefined);
  });

  it('reports a drawing of no size', TIMEOUT, async () => {
    const answer = await rasterise('<svg xmlns="http://www.w3.org/2000/svg" width="0" height="0"><rect width="1" height="1"/></svg>');
    assert.deepEqual(answer, { error: 'Reference SVG has no image dimensions.' });
  });
});

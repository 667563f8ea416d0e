// The built boot page in headless Chromium: the card, its style sheet and
// fonts under the content security policy, the lazily loaded icon module, and
// the start-up handlers writing the failure sentence. The interface replaces
// the card as soon as it renders, so these pages are served with the root
// element renamed: the script then leaves the card up, as it does while
// start-up has not finished.
import assert from 'node:assert/strict';
import { mkdirSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { dist, launchChromium, requireBuild, results } from './browser.mjs';
import { serveDist } from './server.mjs';

const FAILURE_RED = 'rgb(255, 180, 171)';

requireBuild();

// Stands in for the bridge the desktop host injects; records every call.
function fakeBridge() {
  window.__calls = [];
  window.__CORVI_BRIDGE__ = {
    label: 'main',
    invoke: (command, args) => {
      window.__calls.push({ command, args });
      return Promise.resolve(null);
    },
    listen: () => Promise.resolve(() => {}),
    emit: () => Promise.resolve(),
    emitTo: () => Promise.resolve(),
  };
}

let browser;
let server;

before(async () => {
  server = await serveDist(dist);
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  await server?.close();
});

// A fresh page with the fake bridge and, when given, a stored language; it
// collects console errors, page errors and failed requests.
async function openBootPage(storedLanguage) {
  const context = await browser.newContext({
    viewport: { width: 1280, height: 860 },
    locale: 'en-US',
    colorScheme: 'light',
  });
  const page = await context.newPage();
  const problems = [];
  page.on('console', (message) => message.type() === 'error' && problems.push(`console: ${message.text()}`));
  page.on('pageerror', (error) => problems.push(`page: ${error.message}`));
  page.on('requestfailed', (request) => problems.push(`request: ${request.url()}`));
  page.on('response', (response) => response.status() >= 400 && problems.push(`${response.status()}: ${response.url()}`));
  await page.addInitScript(fakeBridge);
  if (storedLanguage) {
    await page.addInitScript((value) => localStorage.setItem('corvi.desktop.language.v1', value), storedLanguage);
  }
  await page.route(server.url, async (route) => {
    const response = await route.fetch();
    const body = (await response.text()).replace('<div id="root">', '<div id="root-held">');
    await route.fulfill({ response, body });
  });
  await page.goto(server.url, { waitUntil: 'load' });
  return { page, problems, close: () => context.close() };
}

async function statusOf(page) {
  return page.$eval('#corvi-boot-status', (status) => ({
    text: status.textContent,
    color: getComputedStyle(status).color,
  }));
}

describe('boot page', () => {
  it('shows the boot card with its style sheet, fonts and icon module under the policy', async () => {
    const { page, problems, close } = await openBootPage();
    try {
      assert.equal(await page.title(), 'Corvi After Effects Agent');
      // No appearance is stored, so the page follows the system's, light here.
      assert.deepEqual(
        await page.evaluate(() => [document.documentElement.className, document.documentElement.lang]),
        ['', 'en'],
      );
      assert.match(await page.textContent('#corvi-boot-fallback'), /Starting Corvi\s*Loading the desktop workspace\.\.\./);
      assert.deepEqual(await statusOf(page), {
        text: 'Loading the desktop workspace...',
        color: 'rgb(196, 197, 214)',
      });

      // The style sheet follows the system's light appearance until the root
      // forces a theme, and the fonts resolve from it.
      const loaded = await page.evaluate(async () => {
        const primary = () => getComputedStyle(document.documentElement).getPropertyValue('--corvi-primary').trim();
        const system = primary();
        document.documentElement.dataset.theme = 'dark';
        const forced = primary();
        delete document.documentElement.dataset.theme;
        const fonts = {};
        for (const family of ['Geist', 'JetBrains Mono', 'Material Symbols Outlined']) {
          fonts[family] = (await document.fonts.load(`400 16px "${family}"`, 'a')).length;
        }
        return { system, forced, fonts };
      });
      assert.deepEqual(loaded, {
        system: '44 84 206',
        forced: '183 196 255',
        fonts: { Geist: 1, 'JetBrains Mono': 1, 'Material Symbols Outlined': 1 },
      });

      const iconModule = readdirSync(join(dist, 'assets')).find((name) => /^lucide-.*\.js$/.test(name));
      assert.ok(iconModule, 'the icon collection has a module of its own');
      const icons = await page.evaluate(async (path) => {
        const collection = (await import(path)).default;
        return { prefix: collection.prefix, count: Object.keys(collection.icons).length, house: collection.icons.house?.body };
      }, `./assets/${iconModule}`);
      assert.equal(icons.prefix, 'lucide');
      assert.ok(icons.count > 1000, `${icons.count} icons`);
      assert.match(icons.house, /<path d="/);

      mkdirSync(results, { recursive: true });
      await page.screenshot({ path: join(results, 'boot-card.png') });
      assert.deepEqual(problems, []);
      assert.deepEqual(await page.evaluate(() => window.__calls), []);
    } finally {
      await close();
    }
  });

  it('reports an uncaught error and writes the failure sentence into the card', async () => {
    const { page, close } = await openBootPage();
    try {
      await page.evaluate(() => setTimeout(() => null.missing));
      await page.waitForFunction(() => document.getElementById('corvi-boot-status').style.color !== '');
      const status = await statusOf(page);
      assert.match(status.text, /^Corvi could not start: Uncaught TypeError: Cannot read properties of null/);
      assert.equal(status.color, FAILURE_RED);

      const calls = await page.evaluate(() => window.__calls);
      assert.equal(calls.length, 1);
      assert.equal(calls[0].command, 'renderer_log_error');
      const line = calls[0].args.line;
      assert.match(line, /^CORVI_RENDERER_ERROR \{"source":"window","name":"TypeError","kind":"missing-property",/);
      assert.doesNotMatch(line, /Cannot read|reading/);
    } finally {
      await close();
    }
  });

  it('words a rejection without a reason in Chinese when Chinese is stored', async () => {
    const { page, close } = await openBootPage('zh-CN');
    try {
      await page.evaluate(() => {
        Promise.reject();
      });
      await page.waitForFunction(() => document.getElementById('corvi-boot-status').style.color !== '');
      assert.deepEqual(await statusOf(page), {
        text: 'Corvi 无法启动：启动时出现未处理的异常。',
        color: FAILURE_RED,
      });
    } finally {
      await close();
    }
  });
});

// Shared by the Chromium suites: the browser, the built interface on a local
// server, and the fake host bundled as an init script.
import { existsSync, mkdirSync, readdirSync, readFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before } from 'node:test';
import { build } from 'esbuild';
import { chromium } from 'playwright-core';
import { serveDist } from './server.mjs';

export const uiRoot = resolve(dirname(fileURLToPath(import.meta.url)), '..');
// The build under test: the one CTest names, else `npm run build`'s own.
export const dist = process.env.CORVI_UI_DIST ? resolve(process.env.CORVI_UI_DIST) : join(uiRoot, 'dist');
export const results = join(uiRoot, 'test-results');

// The build's style sheets as a page that shows every view has them, in
// order: the boot page's (the sign-in screen's), then the views' (which comes
// with their chunk), as paths under the build.
export function styleSheets() {
  const first = /href="\.?\/?(assets\/[^"]+\.css)"/.exec(readFileSync(join(dist, 'index.html'), 'utf8'))[1];
  const rest = readdirSync(join(dist, 'assets')).filter((name) => name.endsWith('.css') && `assets/${name}` !== first);
  return [first, ...rest.map((name) => `assets/${name}`)];
}

export function requireBuild() {
  if (!existsSync(join(dist, 'index.html'))) throw new Error(`no build in ${dist}: run "npm run build" first`);
}

export function launchChromium() {
  return chromium.launch({
    executablePath: process.env.CORVI_CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    chromiumSandbox: false,
    // No name is looked up: the pages are served on 127.0.0.1, and the
    // browser's own services (updates, accounts) must not reach past it.
    args: [
      '--disable-gpu',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1',
    ],
  });
}

export { serveDist };

// The application command names, from the list the native side registers.
export function appCommands() {
  const list = JSON.parse(readFileSync(join(uiRoot, '../src/shell/app_commands.json'), 'utf8'));
  return list.permissions.flatMap((permission) => permission.commands);
}

export async function fakeHostScript() {
  const bundle = await build({
    entryPoints: [join(uiRoot, 'e2e/fakeHostPage.ts')],
    bundle: true,
    format: 'iife',
    write: false,
    target: 'es2022',
    logLevel: 'silent',
  });
  return bundle.outputFiles[0].text;
}

// The browser, the built interface and the fake host's script for one suite,
// started before its tests and closed after them.
export function fakeHostSuite() {
  const suite = {};
  before(async () => {
    [suite.browser, suite.server, suite.hostScript] = await Promise.all([launchChromium(), serveDist(dist), fakeHostScript()]);
    mkdirSync(results, { recursive: true });
  });
  after(async () => {
    await suite.browser?.close();
    await suite.server?.close();
  });
  return suite;
}

const axeSource = () => readFileSync(join(uiRoot, 'node_modules/axe-core/axe.min.js'), 'utf8');

// A page of the interface against the fake host set up with `setup`, in the
// given language and theme, with axe-core loaded; page and console errors
// are collected in `problems`. `initScript` (with `initArgument`) runs first.
// The fake account has passed the first-run guide unless `firstRun` says
// the suite is about the guide itself.
export async function openFakeHostPage(suite, { setup = {}, language, colorScheme = 'dark', theme, initScript, initArgument, firstRun = false } = {}) {
  const context = await suite.browser.newContext({ viewport: { width: 1280, height: 860 }, locale: 'en-US', colorScheme });
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (error) => problems.push(`page: ${error.message}`));
  page.on('console', (message) => message.type() === 'error' && problems.push(`console: ${message.text()}`));
  if (initScript) await page.addInitScript(initScript, initArgument);
  await page.addInitScript(
    ({ commands, setup, language, theme, firstRun }) => {
      window.__fakeHostSetup = { commands, ...setup };
      if (language) localStorage.setItem('corvi.desktop.language.v1', language);
      const guide = 'corvi.desktop.onboarding.aeSetup.user.user-7';
      if (!firstRun && localStorage.getItem(guide) === null) {
        localStorage.setItem(guide, JSON.stringify({ phase: 'dismissed', flow: { version: 1, status: 'skipped', at: new Date().toISOString() } }));
      }
      if (theme) document.addEventListener('DOMContentLoaded', () => (document.documentElement.dataset.theme = theme));
    },
    { commands: appCommands(), setup, language, theme, firstRun },
  );
  await page.addInitScript(suite.hostScript);
  // Init scripts run outside the page's content security policy.
  await page.addInitScript(axeSource());
  await page.goto(suite.server.url);
  return { page, problems, close: () => context.close() };
}

// Serious and critical axe-core findings on the page (or the part of it
// `selector` names), once the finite animations and transitions (views
// fading in, colours following a theme change) have ended, so nothing is
// measured half way.
export async function seriousViolations(page, selector) {
  await page.evaluate(() =>
    Promise.all(document.getAnimations().filter((animation) => animation.effect?.getComputedTiming().iterations !== Infinity).map((animation) => animation.finished.catch(() => {}))),
  );
  const found = await page.evaluate(
    async (selector) => (await window.axe.run(selector ? document.querySelector(selector) : document, { resultTypes: ['violations'] })).violations,
    selector,
  );
  return found
    .filter((violation) => violation.impact === 'serious' || violation.impact === 'critical')
    .map((violation) => `${violation.id}: ${violation.nodes.map((node) => node.target.join(' ')).join(', ')}`);
}

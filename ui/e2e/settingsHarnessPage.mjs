// The settings dialog alone on a page (e2e/settingsHarness.tsx, bundled once
// per suite) over the fake host, with the build's style sheets and axe-core.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { build } from 'esbuild';
import { appCommands, styleSheets, uiRoot } from './browser.mjs';

// The product version the build carries, from its one source.
export const CMAKE_VERSION = /^project\([^)]*\bVERSION\s+([0-9.]+)/m.exec(readFileSync(join(uiRoot, '../CMakeLists.txt'), 'utf8'))[1];

let harness;
const harnessScript = () =>
  (harness ??= build({
    entryPoints: [join(uiRoot, 'e2e/settingsHarness.tsx')],
    bundle: true,
    format: 'esm',
    write: false,
    target: 'es2022',
    jsx: 'automatic',
    logLevel: 'silent',
    define: { 'import.meta.env': JSON.stringify({ DEV: false, VITE_CORVI_APP_VERSION: CMAKE_VERSION }) },
  }).then((bundle) => bundle.outputFiles[0].text));

// `answers` runs in the page after the fake host is installed and before the
// dialog starts; `harness` is the dialog's `window.__settingsHarness`;
// `policy` is the page's content security policy, if it has one; `prepare`
// gets the page before it loads (routes of its own).
export async function openSettingsHarness(
  suite,
  { language = 'en', colorScheme = 'dark', width = 1280, height = 860, harness: options = { signedIn: true }, answers, policy, prepare },
) {
  const context = await suite.browser.newContext({ viewport: { width, height }, locale: 'en-US', colorScheme });
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (error) => problems.push(`page: ${error.message}`));
  page.on('console', (message) => message.type() === 'error' && problems.push(`console: ${message.text()}`));
  await page.addInitScript(
    ({ commands, language, options }) => {
      window.__fakeHostSetup = { commands, scenario: {} };
      window.__settingsHarness = options;
      localStorage.setItem('corvi.desktop.language.v1', language);
    },
    { commands: appCommands(), language, options },
  );
  await page.addInitScript(suite.hostScript);
  await page.addInitScript(answers);
  await page.addInitScript(readFileSync(join(uiRoot, 'node_modules/axe-core/axe.min.js'), 'utf8'));
  await prepare?.(page);
  const script = await harnessScript();
  await page.route('**/settings-harness.html', (route) =>
    route.fulfill({
      contentType: 'text/html; charset=utf-8',
      headers: policy ? { 'content-security-policy': policy } : {},
      body: `<!doctype html><html><head><meta charset="utf-8"><title>Settings</title>${styleSheets().map((sheet) => `<link rel="stylesheet" href="/${sheet}">`).join('')}</head><body><div id="root"></div><script type="module" src="/settings-harness.js"></script></body></html>`,
    }),
  );
  await page.route('**/settings-harness.js', (route) => route.fulfill({ contentType: 'text/javascript; charset=utf-8', body: script }));
  await page.goto(`${suite.server.url}settings-harness.html`);
  await page.getByTestId('settings-dialog').waitFor();
  return { page, problems, close: () => context.close() };
}

export const hostCalls = (page, command) =>
  page.evaluate((name) => window.__fakeHost.calls.filter((call) => call.command === name).map((call) => call.args), command);

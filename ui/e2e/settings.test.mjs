// The settings dialog in Chromium against the fake host: the frame wide and
// narrow with its three pages, the theme following the system live, the
// keyboard through navigation and controls, axe-core, and screenshots in both
// languages and both themes (kept in test-results). The dialog runs alone on
// a harness page that uses the build's style sheet.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { describe, it } from 'node:test';
import { fakeHostSuite, requireBuild, results, seriousViolations } from './browser.mjs';
import { CMAKE_VERSION, openSettingsHarness } from './settingsHarnessPage.mjs';

requireBuild();
const suite = fakeHostSuite();

// Native answers of the pages, installed after the fake host.
function settingsAnswers() {
  const host = window.__fakeHost;
  host.handle('attachment_cache_stats', () => ({ sizeBytes: 3 * 1024 * 1024, fileCount: 12 }));
  host.handle('corvi_files_paths', () => ({ projectFilesEnabled: true }));
  host.handle('get_ae_cep_extension_status', () => ({
    installed: true,
    installedHealthy: false,
    installedVersion: '1.2.0',
    bundledVersion: '1.3.0',
    installedTargets: [],
  }));
  host.handle('backend_get_app_config', () => ({ features: { releaseCheck: true } }));
  host.handle('backend_image_library_settings', () => ({ contribute: true, scope: 'shared' }));
  host.handle('check_corvi_update', () => ({ updateAvailable: false, currentVersion: '0.10.0' }));
  host.handle('list_mcp_agent_tools', () => ({ tools: [{ name: 'run_script', displayName: 'Run script' }] }));
}

const openSettings = ({ language = 'en', colorScheme = 'dark', width = 1280, height = 860, signedIn = true } = {}) =>
  openSettingsHarness(suite, {
    language,
    colorScheme,
    width,
    height,
    harness: { signedIn },
    answers: settingsAnswers,
    policy: "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self' data:; img-src 'self' data:",
  });

const TEXTS = {
  en: { general: 'General', ae: 'After Effects', advanced: 'Advanced', appearance: 'Appearance', language: 'Language' },
  'zh-CN': { general: '通用', ae: 'After Effects', advanced: '高级', appearance: '外观', language: '语言' },
};

describe('settings dialog', () => {
  for (const language of ['en', 'zh-CN']) {
    for (const colorScheme of ['dark', 'light']) {
      it(`shows General, After Effects and Advanced in ${language}, ${colorScheme}, without serious violations`, async () => {
        const { page, problems, close } = await openSettings({ language, colorScheme });
        const texts = TEXTS[language];
        try {
          await page.getByRole('heading', { name: texts.general, level: 2 }).waitFor();
          await page.getByRole('radiogroup', { name: texts.appearance }).waitFor();
          await page.getByText(`Corvi ${CMAKE_VERSION}`).first().waitFor();
          assert.equal(await page.evaluate(() => document.documentElement.classList.contains('dark')), colorScheme === 'dark');
          await page.screenshot({ path: join(results, `settings-general-${language}-${colorScheme}.png`) });
          assert.deepEqual(await seriousViolations(page), []);
          for (const tab of ['ae', 'advanced']) {
            await page.getByTestId(`settings-tab-${tab}`).click();
            await page.getByTestId(`settings-page-${tab}`).waitFor();
            await page.getByRole('heading', { name: texts[tab], level: 2 }).waitFor();
            await page.screenshot({ path: join(results, `settings-${tab}-${language}-${colorScheme}.png`) });
            assert.deepEqual(await seriousViolations(page), []);
          }
          assert.deepEqual(problems, []);
        } finally {
          await close();
        }
      });
    }
  }

  it('keeps the navigation column wide and becomes a strip above the page when narrow', async () => {
    for (const [width, column] of [
      [1280, true],
      [640, false],
    ]) {
      const { page, problems, close } = await openSettings({ width, height: 720 });
      try {
        const frame = await page.locator('.corvi-settings-frame').boundingBox();
        const nav = await page.locator('.corvi-settings-sidebar').boundingBox();
        assert.ok(frame.width <= 1000 && frame.height <= 720, `frame ${frame.width}x${frame.height}`);
        if (column) {
          assert.equal(Math.round(nav.width), 200);
          assert.ok(await page.locator('.corvi-settings-nav-footer').isVisible());
        } else {
          assert.ok(nav.width > 500 && nav.height < 100, `strip ${nav.width}x${nav.height}`);
          assert.equal(await page.locator('.corvi-settings-nav-footer').isVisible(), false);
          await page.screenshot({ path: join(results, 'settings-narrow.png') });
        }
        assert.deepEqual(problems, []);
      } finally {
        await close();
      }
    }
  });

  it('follows the system appearance live while "System" is chosen, and not once "Light" is', async () => {
    const { page, problems, close } = await openSettings({ colorScheme: 'dark' });
    const dark = () => page.evaluate(() => document.documentElement.classList.contains('dark'));
    try {
      assert.equal(await dark(), true);
      await page.emulateMedia({ colorScheme: 'light' });
      await page.waitForFunction(() => !document.documentElement.classList.contains('dark'));
      await page.emulateMedia({ colorScheme: 'dark' });
      await page.waitForFunction(() => document.documentElement.classList.contains('dark'));
      await page.getByRole('radio', { name: 'Light' }).click();
      assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'light');
      assert.equal(await dark(), false);
      assert.equal(await page.evaluate(() => localStorage.getItem('corvi.desktop.theme.v1')), 'light');
      assert.deepEqual(problems, []);
    } finally {
      await close();
    }
  });

  it('switches every text to Chinese and tells the host', async () => {
    const { page, problems, close } = await openSettings();
    try {
      await page.getByTestId('settings-language').getByRole('radio', { name: '简体中文' }).click();
      await page.getByRole('heading', { name: '通用', level: 2 }).waitFor();
      const locales = await page.evaluate(() =>
        window.__fakeHost.calls.filter((call) => call.command === 'set_ui_locale').map((call) => call.args.locale),
      );
      assert.deepEqual(locales, ['en', 'zh-CN']);
      const english = await page.$$eval('.corvi-settings-row-name, .corvi-settings-group-title, .corvi-settings-tab', (nodes) =>
        nodes.map((node) => node.textContent.trim()).filter((text) => /^[A-Za-z ]+$/.test(text) && !['After Effects', 'Quick Corvi'].includes(text)),
      );
      assert.deepEqual(english, []);
      assert.deepEqual(problems, []);
    } finally {
      await close();
    }
  });

  it('goes through the navigation and the controls by keyboard, and Escape in a confirmation keeps the dialog', async () => {
    const { page, problems, close } = await openSettings();
    const focused = () => page.evaluate(() => document.activeElement?.getAttribute('data-testid') ?? document.activeElement?.textContent);
    try {
      await page.getByTestId('settings-tab-general').focus();
      await page.keyboard.press('Tab');
      assert.equal(await focused(), 'settings-tab-ae');
      await page.keyboard.press('Enter');
      await page.getByTestId('settings-page-ae').waitFor();
      await page.getByTestId('settings-tab-advanced').focus();
      await page.keyboard.press('Space');
      await page.getByTestId('settings-page-advanced').waitFor();
      // The reset confirmation: Escape closes it, not the dialog, and the focus goes back.
      await page.getByTestId('settings-reset').focus();
      await page.keyboard.press('Enter');
      await page.getByRole('group', { name: 'Are you sure?' }).waitFor();
      await page.keyboard.press('Escape');
      await page.getByTestId('settings-reset').waitFor();
      assert.equal(await focused(), 'settings-reset');
      assert.equal(await page.getByTestId('settings-dialog').isVisible(), true);
      // The appearance by arrow keys on the General page.
      await page.getByTestId('settings-tab-general').click();
      await page.getByTestId('settings-appearance').getByRole('radio', { name: 'System' }).focus();
      await page.keyboard.press('ArrowRight');
      await page.waitForFunction(() => document.documentElement.dataset.theme === 'light');
      // Escape outside a confirmation asks the dialog to close.
      await page.keyboard.press('Escape');
      await page.getByTestId('settings-dialog').waitFor({ state: 'detached' });
      assert.deepEqual(problems, []);
    } finally {
      await close();
    }
  });
});

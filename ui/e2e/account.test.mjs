// The Account and Usage pages of the settings dialog in Chromium against the
// fake host: both languages and both themes as screenshots (kept in
// test-results) with axe-core, the avatar size limit with a real file chooser,
// and the pages' controls by keyboard.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { describe, it } from 'node:test';
import { fakeHostSuite, openFakeHostPage, requireBuild, results, seriousViolations } from './browser.mjs';
import { hostCalls, openSettingsHarness } from './settingsHarnessPage.mjs';

requireBuild();
const suite = fakeHostSuite();

// A profile, a ledger of two pages within 30 days and orders of every kind.
function accountAnswers() {
  const host = window.__fakeHost;
  const ago = (hours) => new Date(Date.now() - hours * 3_600_000).toISOString();
  let profile = { id: 'user-7', nickname: 'Ada', email: 'ada@example.com' };
  host.handle('get_ae_cep_extension_status', () => ({ installed: true, installedHealthy: true, installedVersion: '1.3.0', bundledVersion: '1.3.0' }));
  host.handle('backend_get_app_config', () => ({ features: {} }));
  host.handle('backend_get_profile', () => profile);
  host.handle('backend_patch_profile', (args) => (profile = { ...profile, ...args.request }));
  host.handle('backend_upload_profile_avatar', (args) => {
    profile = { ...profile, avatarUrl: `data:${args.request.mimeType};base64,${btoa(String.fromCharCode(...args.request.bytes))}` };
    return profile;
  });
  const pages = {
    '': {
      ledger: [
        { id: 'l1', createdAt: ago(1), delta: -44, reason: 'response_completed' },
        { id: 'l2', createdAt: ago(2), delta: -12, reason: 'image_generation' },
        { id: 'l3', createdAt: ago(26), delta: 5000, reason: 'billing_top-up' },
      ],
      next: 'p2',
    },
    p2: { ledger: [{ id: 'l4', createdAt: ago(24 * 35), delta: 500, reason: 'alpha_grant' }], next: 'p3' },
    p3: { ledger: [{ id: 'l5', createdAt: ago(24 * 45), delta: -3, reason: 'response_failed' }] },
  };
  host.handle('backend_get_credits', (args) => {
    const page = pages[args.request.cursor ?? ''];
    return { account: { balance: 150 }, ledger: page.ledger, pagination: { nextCursor: page.next ?? null } };
  });
  host.handle('backend_list_billing_orders', () => ({
    orders: [
      { id: 'o1', credits: 5000, amountMinor: 5000, status: 'paid', createdAt: ago(26) },
      { id: 'o2', credits: 22000, amountMinor: 15048, listCurrency: 'USD', listAmountMinor: 2090, status: 'pending', createdAt: ago(3) },
      { id: 'o3', credits: 1000, amountMinor: 1000, status: 'refunded', createdAt: ago(50) },
    ],
  }));
}

const TEXTS = {
  en: { nickname: 'Nickname', usage: 'Usage history', orders: 'Top-up orders', unknown: 'Unknown status', signIn: 'Sign in with Olvane' },
  'zh-CN': { nickname: '昵称', usage: '用量记录', orders: '充值订单', unknown: '未知状态', signIn: '使用 Olvane 登录' },
};

const open = (options) => openSettingsHarness(suite, { answers: accountAnswers, ...options });

describe('account and usage settings pages', () => {
  for (const language of ['en', 'zh-CN']) {
    for (const colorScheme of ['dark', 'light']) {
      it(`shows Account, Usage and the orders in ${language}, ${colorScheme}, without serious violations`, async () => {
        const texts = TEXTS[language];
        const { page, problems, close } = await open({ language, colorScheme });
        try {
          await page.getByTestId('settings-account-entry').click();
          await page.getByRole('textbox', { name: texts.nickname }).waitFor();
          await page.waitForFunction(() => document.querySelector('[data-testid="settings-nickname"]')?.value === 'Ada');
          await page.screenshot({ path: join(results, `settings-account-${language}-${colorScheme}.png`) });
          assert.deepEqual(await seriousViolations(page), []);
          await page.getByTestId('settings-tab-usage').click();
          await page.getByTestId('usage-low').waitFor();
          await page.getByTestId('usage-load-more').waitFor();
          await page.screenshot({ path: join(results, `settings-usage-${language}-${colorScheme}.png`), fullPage: true });
          assert.deepEqual(await seriousViolations(page), []);
          await page.getByRole('radio', { name: texts.orders }).click();
          await page.getByTestId('usage-orders').getByText(texts.unknown).waitFor();
          await page.screenshot({ path: join(results, `settings-usage-orders-${language}-${colorScheme}.png`) });
          assert.deepEqual(await seriousViolations(page), []);
          assert.deepEqual(problems, []);
        } finally {
          await close();
        }
        const signedOut = await open({ language, colorScheme, harness: { signedIn: false } });
        try {
          await signedOut.page.getByTestId('settings-account-entry').click();
          await signedOut.page.getByRole('button', { name: texts.signIn }).waitFor();
          await signedOut.page.screenshot({ path: join(results, `settings-account-signed-out-${language}-${colorScheme}.png`) });
          assert.deepEqual(await seriousViolations(signedOut.page), []);
          assert.deepEqual(signedOut.problems, []);
        } finally {
          await signedOut.close();
        }
      });
    }
  }

  it('reads the ledger back 30 days, then loads the rest and switches to the orders by keyboard', async () => {
    const { page, problems, close } = await open({});
    try {
      await page.getByTestId('settings-tab-usage').click();
      await page.getByText('Alpha Grant').waitFor();
      const ledgerReads = async () => (await hostCalls(page, 'backend_get_credits')).map((args) => args.request).filter((request) => request.limit === 100);
      assert.deepEqual(await ledgerReads(), [
        { limit: 100 },
        { limit: 100, cursor: 'p2' },
      ]);
      assert.equal(await page.getByTestId('usage-summary').textContent(), 'Last 30 days: 56 Credits used · 2 charges');
      assert.equal(await page.getByText('Billing Top Up').count(), 1);
      await page.getByTestId('usage-load-more').focus();
      await page.keyboard.press('Enter');
      await page.getByText('Response Failed').waitFor();
      await page.getByTestId('usage-load-more').waitFor({ state: 'detached' });
      assert.deepEqual((await ledgerReads()).at(-1), { limit: 100, cursor: 'p3' });
      await page.getByRole('radio', { name: 'Usage history' }).focus();
      await page.keyboard.press('ArrowRight');
      await page.getByRole('radio', { name: 'Top-up orders', checked: true }).waitFor();
      await page.getByText('$20.90 (¥150.48) · 22,000 Credits').waitFor();
      await page.getByTestId('usage-top-up').focus();
      await page.keyboard.press('Enter');
      assert.deepEqual(problems, []);
    } finally {
      await close();
    }
  });

  it('saves the nickname on leaving the field, and refuses an avatar one byte over 10 MiB before sending', async () => {
    const { page, problems, close } = await open({});
    try {
      await page.getByTestId('settings-account-entry').click();
      const field = page.getByRole('textbox', { name: 'Nickname' });
      await page.waitForFunction(() => document.querySelector('[data-testid="settings-nickname"]')?.value === 'Ada');
      await field.focus();
      await page.keyboard.press('End');
      await page.keyboard.type(' L.  ');
      await page.keyboard.press('Tab');
      await page.getByText('Saved', { exact: true }).waitFor();
      assert.deepEqual((await hostCalls(page, 'backend_patch_profile')).map((args) => args.request), [{ nickname: 'Ada L.' }]);
      await page.getByTestId('settings-account-name').getByText('Ada L.').waitFor();

      const chooser = page.getByTestId('settings-avatar-file');
      await chooser.setInputFiles({ name: 'big.png', mimeType: 'image/png', buffer: Buffer.alloc(10 * 1024 * 1024 + 1) });
      await page.getByText('Avatar image must be 10 MB or smaller.').waitFor();
      assert.equal((await hostCalls(page, 'backend_upload_profile_avatar')).length, 0);
      const pixel = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==', 'base64');
      await chooser.setInputFiles({ name: 'me.png', mimeType: 'image/png', buffer: pixel });
      await page.waitForFunction(() => document.querySelector('[data-testid="settings-avatar-button"] img')?.src.startsWith('data:image/png'));
      const [upload] = await hostCalls(page, 'backend_upload_profile_avatar');
      assert.deepEqual(upload.request, { filename: 'me.png', mimeType: 'image/png', bytes: [...pixel] });
      assert.deepEqual(problems, []);
    } finally {
      await close();
    }
  });

  it('opens the sign-out question by keyboard, and Escape gives the focus back without signing out', async () => {
    const { page, problems, close } = await open({});
    try {
      await page.getByTestId('settings-account-entry').click();
      const signOut = page.getByTestId('settings-sign-out');
      await signOut.focus();
      await page.keyboard.press('Enter');
      await page.getByRole('group', { name: 'Are you sure?' }).waitFor();
      await page.keyboard.press('Escape');
      await signOut.waitFor();
      await page.waitForFunction((node) => node === document.activeElement, await signOut.elementHandle());
      assert.equal(await page.getByTestId('settings-dialog').isVisible(), true);
      assert.deepEqual(await hostCalls(page, 'clear_corvi_session'), []);
      await page.getByTestId('settings-olvane-manage').focus();
      await page.keyboard.press('Enter');
      await page.waitForFunction(() => window.__fakeHost.calls.some((call) => call.command === 'opener:open_url'));
      assert.deepEqual(await hostCalls(page, 'opener:open_url'), [{ url: 'https://account.olvane.com/realms/olvane/account' }]);
      assert.deepEqual(problems, []);
    } finally {
      await close();
    }
  });

  it('signs out from the Account page once confirmed: the sign-in screen shows and the session file is cleared', async () => {
    const { page, problems, close } = await openFakeHostPage(suite, { setup: { scenario: {} } });
    try {
      await page.getByTestId('sign-in-screen').waitFor();
      const disclosure = page.locator('[data-testid=sign-in-screen] button[aria-expanded]');
      if ((await disclosure.getAttribute('aria-expanded')) === 'false') await disclosure.click();
      await page.locator('input[name=email]').fill('ada@example.com');
      await page.locator('input[name=password]').fill('correct horse');
      await page.locator('form button[type=submit]').click();
      await page.getByTestId('signed-in').waitFor();
      await page.getByTestId('open-settings').click();
      await page.getByTestId('settings-account-entry').click();
      await page.getByTestId('settings-sign-out').click();
      await page.getByRole('group', { name: 'Are you sure?' }).getByRole('button', { name: 'Sign Out' }).click();
      await page.getByTestId('sign-in-screen').waitFor();
      assert.deepEqual(await hostCalls(page, 'clear_corvi_session'), [{ expectedNativeSessionGeneration: 2, forLogout: true }]);
      assert.deepEqual((await hostCalls(page, 'backend_auth_logout')).map((args) => args.request), [{ refreshToken: 'refresh-1' }]);
      assert.deepEqual(problems, []);
    } finally {
      await close();
    }
  });
});

// The sign-in screen in Chromium against the fake host: both languages and
// both themes (screenshots kept in test-results), e-mail sign-in and its
// failures, readiness failures, and the browser hand-off.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { describe, it } from 'node:test';
import { fakeHostSuite, openFakeHostPage, requireBuild, results } from './browser.mjs';

requireBuild();
const suite = fakeHostSuite();

async function openSignIn({ scenario = {}, language, colorScheme = 'dark', theme } = {}) {
  const opened = await openFakeHostPage(suite, { setup: { scenario }, language, colorScheme, theme });
  await opened.page.getByTestId('sign-in-screen').waitFor();
  return opened;
}

const calls = (page, command) =>
  page.evaluate((name) => window.__fakeHost.calls.filter((call) => call.command === name).map((call) => call.args), command);

async function axeViolations(page) {
  const found = await page.evaluate(async () => (await window.axe.run(document, { resultTypes: ['violations'] })).violations);
  return found.map((violation) => `${violation.id}: ${violation.nodes.map((node) => node.target.join(' ')).join(', ')}`);
}

// Opens the e-mail form unless it already is (it leads, open, when the browser sign-in is unavailable).
async function passwordSignIn(page, email, password) {
  const disclosure = page.locator('[data-testid=sign-in-screen] button[aria-expanded]');
  if ((await disclosure.getAttribute('aria-expanded')) === 'false') await disclosure.click();
  await page.locator('input[name=email]').fill(email);
  await page.locator('input[name=password]').fill(password);
  await page.locator('form button[type=submit]').click();
}

describe('sign-in screen', () => {
  for (const [language, colorScheme, title, button] of [
    ['en', 'dark', 'Sign in to Corvi', 'Continue with Olvane'],
    ['en', 'light', 'Sign in to Corvi', 'Continue with Olvane'],
    ['zh-CN', 'dark', '登录 Corvi', '通过 Olvane 继续'],
    ['zh-CN', 'light', '登录 Corvi', '通过 Olvane 继续'],
  ]) {
    it(`renders in ${language}, ${colorScheme}, without accessibility violations`, async () => {
      const { page, problems, close } = await openSignIn({ language, colorScheme });
      try {
        await page.getByRole('heading', { name: title }).waitFor();
        await page.getByRole('button', { name: button }).waitFor();
        assert.equal(await page.evaluate(() => document.documentElement.lang), language);
        const background = await page.$eval('[data-testid=sign-in-screen]', (node) => getComputedStyle(node).backgroundColor);
        assert.equal(background, colorScheme === 'dark' ? 'rgb(19, 19, 19)' : 'rgb(249, 249, 251)');
        assert.deepEqual(await calls(page, 'set_ui_locale'), [{ locale: language }]);
        await page.screenshot({ path: join(results, `sign-in-${language}-${colorScheme}.png`) });
        assert.deepEqual(await axeViolations(page), []);
        assert.deepEqual(problems, []);
      } finally {
        await close();
      }
    });
  }

  it('is styled by the first style sheet alone, in both themes: the views\' sheet, loaded after it, changes nothing on it', async () => {
    for (const colorScheme of ['dark', 'light']) {
      const { page, problems, close } = await openSignIn({ colorScheme });
      try {
        const disclosure = page.locator('[data-testid=sign-in-screen] button[aria-expanded]');
        if ((await disclosure.getAttribute('aria-expanded')) === 'false') await disclosure.click();
        // The views' sheet comes with the workspace's chunk, once the screen has painted.
        await page.waitForFunction(() => document.styleSheets.length >= 2 && [...document.styleSheets].every((sheet) => sheet.cssRules.length > 0));
        // Nothing half way through its transition (the disclosure's chevron).
        await page.evaluate(() => Promise.all(document.getAnimations().map((animation) => animation.finished)));
        const styles = (without) =>
          page.evaluate((without) => {
            const sheets = [...document.styleSheets].slice(1);
            for (const sheet of sheets) sheet.disabled = without;
            const screen = document.querySelector('[data-testid=sign-in-screen]');
            const found = [screen, ...screen.querySelectorAll('*')].map((node) => {
              const style = getComputedStyle(node);
              // The properties themselves; custom ones (the views' variables) only matter through them.
              const shown = [...style].filter((name) => !name.startsWith('--'));
              return `${node.tagName}.${node.className}: ${shown.map((name) => `${name}=${style.getPropertyValue(name)}`).join('; ')}`;
            });
            for (const sheet of sheets) sheet.disabled = false;
            return found;
          }, without);
        const withViews = await styles(false);
        const firstAlone = await styles(true);
        assert.ok(withViews.length > 20);
        assert.deepEqual(firstAlone.filter((style, index) => style !== withViews[index]), []);
        assert.deepEqual(problems, []);
      } finally {
        await close();
      }
    }
  });

  it('signs in by e-mail, keeps the session in the native file and shows the signed-in view', async () => {
    const { page, close } = await openSignIn();
    try {
      await passwordSignIn(page, ' ada@example.com ', 'correct horse');
      await page.getByTestId('signed-in').waitFor();
      await page.getByTestId('sidebar-account').filter({ hasText: /^A$/ }).waitFor();
      const [login] = await calls(page, 'backend_auth_email_login');
      assert.deepEqual(login.request.email, 'ada@example.com');
      assert.equal(login.config.authorizationToken, undefined);
      const saves = await calls(page, 'save_corvi_session');
      assert.equal(saves.length, 1);
      assert.equal(saves[0].request.newLogin, true);
      assert.equal(saves[0].request.session.accessToken, 'access-1');
    } finally {
      await close();
    }
  });

  it('says sign-in failed on a wrong password and keeps the e-mail', async () => {
    const { page, close } = await openSignIn();
    try {
      await passwordSignIn(page, 'ada@example.com', 'wrong');
      await page.getByRole('alert').getByText('Sign-in failed. Check your account details and try again.').waitFor();
      assert.equal(await page.inputValue('input[name=email]'), 'ada@example.com');
      assert.equal(await page.inputValue('input[name=password]'), 'wrong');
    } finally {
      await close();
    }
  });

  for (const [name, scenario, shown] of [
    ['server down', { readiness: 'down' }, 'Corvi-Server is unavailable. Check your network connection and try again.'],
    ['no Olvane', { readiness: 'legacy' }, 'Olvane sign-in is temporarily unavailable. Please try again later.'],
  ]) {
    it(`shows the readiness warning when the ${name} and keeps the e-mail form`, async () => {
      const { page, close } = await openSignIn({ scenario });
      try {
        await page.getByTestId('sign-in-readiness').getByText(shown).waitFor();
        assert.equal(await page.getByRole('button', { name: 'Continue with Olvane' }).isDisabled(), true);
        // The form that works leads, open, above the disabled browser sign-in.
        const order = await page.$$eval('[data-testid=sign-in-screen] button[aria-expanded], .button-primary-large', (nodes) =>
          nodes.map((node) => node.getAttribute('aria-expanded') ?? 'olvane'),
        );
        assert.deepEqual(order, ['true', 'olvane']);
        assert.equal(await page.getByRole('button', { name: 'Forgot password?' }).count(), 0);
        await passwordSignIn(page, 'ada@example.com', 'correct horse');
        await page.getByTestId('signed-in').waitFor();
      } finally {
        await close();
      }
    });
  }

  it('signs in through the browser hand-off', async () => {
    const { page, close } = await openSignIn();
    try {
      await page.getByRole('button', { name: 'Continue with Olvane' }).click();
      await page.getByTestId('signed-in').waitFor();
      const [start] = await calls(page, 'backend_desktop_olvane_start');
      assert.equal(start.request.handoffChallengeMethod, 'S256');
      assert.match(start.request.handoffChallenge, /^[A-Za-z0-9_-]{43}$/);
      const [opened] = await calls(page, 'opener:open_url');
      assert.match(opened.url, /^https:\/\/account\.olvane\.com\/realms\/olvane\//);
      const [exchange] = await calls(page, 'backend_desktop_olvane_exchange');
      assert.equal(exchange.request.ticket, 'ticket-1');
      assert.match(exchange.handoffVerifier, /^[A-Za-z0-9_-]{43}$/);
      assert.equal((await calls(page, 'save_corvi_session'))[0].request.expectedNativeSessionGeneration, 1);
    } finally {
      await close();
    }
  });

  for (const [name, handoff, intent, shown] of [
    [
      'an identity conflict',
      { kind: 'statusError', code: 'olvane_identity_conflict' },
      'Continue with Olvane',
      'This Olvane identity is already connected to another Corvi account. No Corvi data was changed.',
    ],
    [
      'a registration that is not open',
      { kind: 'statusError', code: 'olvane_registration_disabled' },
      'Create a Corvi account',
      'New Corvi account registration is temporarily unavailable. Please try again later.',
    ],
    [
      'a server outage at the start',
      { kind: 'startFailure', message: 'backend returned 503 Service Unavailable' },
      'Continue with Olvane',
      'Corvi-Server is temporarily unavailable. Please try again in a moment.',
    ],
  ]) {
    it(`shows the hand-off failure for ${name}`, async () => {
      const { page, close } = await openSignIn({ scenario: { handoff } });
      try {
        await page.getByRole('button', { name: intent }).click();
        await page.getByRole('alert').getByText(shown).waitFor();
        assert.equal(await page.getByTestId('signed-in').count(), 0);
      } finally {
        await close();
      }
    });
  }
});

// The top-up dialog, the first-run guide and the feedback dialog in Chromium
// over the built interface, against the fake host with a scriptable server:
// the purchase paths with the QR code read back, the guide opening by itself,
// installing the panel and staying skipped after a reload, a feedback send,
// keyboard use, axe-core, and every phase in both languages and themes as
// screenshots in test-results.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { before, describe, it } from 'node:test';
import { build } from 'esbuild';
import { fakeHostSuite, openFakeHostPage, requireBuild, results, seriousViolations, uiRoot } from './browser.mjs';

requireBuild();
const suite = fakeHostSuite();
let dialogsScript;
before(async () => {
  const bundle = await build({
    entryPoints: [join(uiRoot, 'e2e/dialogsPage.tsx')],
    bundle: true,
    format: 'iife',
    write: false,
    target: 'es2022',
    jsx: 'automatic',
    loader: { '.svg': 'dataurl' },
    define: { 'import.meta.env': '{}' },
    logLevel: 'silent',
  });
  dialogsScript = bundle.outputFiles[0].text;
});

// The dialogs' script runs before the page's own, on every load of the page.
async function mount(page, which, script = {}) {
  await page.evaluate(
    ({ which, script }) => {
      Object.assign(window.__dialogs.script, script);
      window.__dialogs.mount(which);
    },
    { which, script },
  );
  await page.getByTestId('dialogs-frame').waitFor({ state: 'attached' });
  // The frame's effects run after it is drawn.
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0))));
}

async function openDialogs(which, { script = {}, language, colorScheme = 'dark' } = {}) {
  const opened = await openFakeHostPage(suite, { language, colorScheme, initScript: dialogsScript, firstRun: true });
  await mount(opened.page, which, script);
  return opened;
}

const setScript = (page, script) => page.evaluate((values) => Object.assign(window.__dialogs.script, values), script);
const calls = (page, command) =>
  page.evaluate((name) => window.__fakeHost.calls.filter((call) => call.command === name).map((call) => call.args), command);

async function shoot(page, name) {
  // Nothing is measured in its hover colours.
  await page.mouse.move(0, 0);
  await page.evaluate(() => Promise.all(document.getAnimations().filter((a) => a.effect?.getComputedTiming().iterations !== Infinity).map((a) => a.finished.catch(() => {}))));
  await page.screenshot({ path: join(results, `${name}.png`) });
  assert.deepEqual(await seriousViolations(page), [], name);
}

describe('top-up dialog', () => {
  it('buys a package: the code reads back as the order content, the order turns paid and the balance shows', async () => {
    const { page, problems, close } = await openDialogs('topup', { script: { balance: 3100 } });
    try {
      await page.getByTestId('billing-select').waitFor();
      await page.getByText('Your balance is not enough for this task. Top up to continue.').waitFor();
      await page.getByTestId('billing-package-plus').click();
      assert.equal(await page.getByTestId('billing-pay').textContent(), 'Pay $19 (¥136.80) with Alipay');
      await page.getByTestId('billing-pay').click();
      await page.getByTestId('billing-qr').waitFor();
      assert.equal(await page.evaluate(() => window.__dialogs.decodeQr()), 'https://qr.alipay.example/ord_1');
      assert.equal(await page.getByTestId('billing-qr').evaluate((node) => getComputedStyle(node).imageRendering), 'pixelated');
      const [create] = await calls(page, 'backend_create_billing_order');
      assert.equal(create.request.packageKey, 'plus');
      assert.equal(create.request.paymentType, 'alipay');
      assert.match(create.request.clientRequestId, /^desk-[0-9a-f-]{36}$/);

      await page.getByTestId('billing-open-alipay').click();
      await page.waitForFunction(() => window.__fakeHost.calls.some((call) => call.command === 'opener:open_url'));
      assert.deepEqual((await calls(page, 'opener:open_url'))[0], { url: 'https://pay.alipay.example/checkout/ord_1' });

      await setScript(page, { orderStatus: 'paid' });
      await page.getByTestId('billing-paid').waitFor();
      await page.getByText('Balance: 3,100 Credits').waitFor();
      // The dialog's own read, and the credit cache warmed again for the other views.
      const reads = await calls(page, 'backend_get_credits');
      assert.ok(reads.length >= 1 && reads.every((args) => args.request.limit === 1));
      await page.getByRole('button', { name: 'Done' }).click();
      await page.getByTestId('billing-dialog').waitFor({ state: 'detached' });
      assert.deepEqual(problems, []);
    } finally {
      await close();
    }
  });

  it('turns expired and gateway errors into their cards, and chooses again with a custom amount kept', async () => {
    const { page, problems, close } = await openDialogs('topup');
    try {
      const custom = page.getByLabel('Custom amount');
      await custom.fill('12a345678');
      assert.equal(await custom.inputValue(), '123456');
      await page.getByText('Use steps of 1,000 Credits.').waitFor();
      await custom.fill('46000');
      await page.getByTestId('billing-pay').click();
      await page.getByTestId('billing-awaiting').waitFor();
      await setScript(page, { orderStatus: 'expired' });
      await page.getByTestId('billing-expired').waitFor();
      await page.getByRole('button', { name: 'Try again' }).click();
      assert.equal(await page.getByLabel('Custom amount').inputValue(), '46000');

      await setScript(page, { createStatus: 'gateway_error' });
      await page.getByTestId('billing-pay').click();
      await page.getByTestId('billing-gateway-error').waitFor();
      await page.getByText('The payment service is unavailable').waitFor();
      const requests = (await calls(page, 'backend_create_billing_order')).map((args) => args.request);
      assert.deepEqual(
        requests.map((request) => request.customCredits),
        [46000, 46000],
      );
      assert.notEqual(requests[0].clientRequestId, requests[1].clientRequestId);
      assert.deepEqual(problems, []);
    } finally {
      await close();
    }
  });

  it('is used by keyboard: choose, type, pay, and Escape closes', async () => {
    const { page, close } = await openDialogs('topup');
    try {
      await page.getByTestId('billing-select').waitFor();
      await page.getByTestId('billing-package-starter').focus();
      await page.keyboard.press('Tab');
      await page.keyboard.press('Space');
      assert.equal(await page.getByTestId('billing-package-plus').getAttribute('aria-pressed'), 'true');
      await page.keyboard.press('Tab');
      await page.keyboard.type('5000');
      assert.match(await page.getByTestId('billing-summary').textContent(), /get 5,000 Credits/);
      await page.getByTestId('billing-pay').focus();
      await page.keyboard.press('Enter');
      await page.getByTestId('billing-awaiting').waitFor();
      await page.keyboard.press('Escape');
      await page.getByTestId('billing-dialog').waitFor({ state: 'detached' });
    } finally {
      await close();
    }
  });
});

describe('first-run guide', () => {
  it('opens by itself, installs the panel once, and stays closed after a skip and a reload', async () => {
    const { page, problems, close } = await openDialogs('workspace');
    try {
      await page.getByTestId('onboarding-flow').waitFor();
      await page.getByTestId('onboarding-step-welcome').waitFor();
      await page.getByTestId('onboarding-next').click();
      await page.getByTestId('onboarding-balance').getByText('1,200 Credits').waitFor();
      await page.getByTestId('onboarding-next').click();
      await page.locator('[data-testid=onboarding-check-panelInstalled][data-state=ok]').waitFor();
      assert.equal((await calls(page, 'install_ae_cep_extension')).length, 1);
      await page.getByText('Panel installed. Restart After Effects if it was already open.').waitFor();
      await page.locator('[data-testid=onboarding-check-aeRunning][data-state=missing]').waitFor();
      await page.getByTestId('onboarding-skip').click();
      await page.getByTestId('onboarding-flow').waitFor({ state: 'detached' });
      const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('corvi.desktop.onboarding.aeSetup.user.user-7')));
      assert.deepEqual([stored.phase, stored.flow.status, stored.flow.lastStep], ['dismissed', 'skipped', 'ae']);

      await page.reload();
      await mount(page, 'workspace');
      assert.equal(await page.evaluate(() => window.__dialogs.onboardingOpen()), false);
      assert.equal(await page.getByTestId('onboarding-flow').count(), 0);
      assert.deepEqual(problems, []);
    } finally {
      await close();
    }
  });

  it('opens after a registration through the sign-in screen, even for a user who skipped it before', async () => {
    // The page's own frame signs in; the fake account starts with the guide skipped.
    const { page, close } = await openFakeHostPage(suite);
    try {
      assert.match(await page.evaluate(() => localStorage.getItem('corvi.desktop.onboarding.aeSetup.user.user-7')), /"skipped"/);
      await page.getByRole('button', { name: 'Create a Corvi account' }).click();
      await page.getByTestId('signed-in').waitFor();
      await page.getByTestId('onboarding-flow').waitFor();
      assert.equal(await page.evaluate(() => localStorage.getItem('corvi.desktop.onboarding.aeSetup.pending.v1')), null);
    } finally {
      await close();
    }
  });

  it('opens the top-up dialog above itself from the credits step', async () => {
    const { page, close } = await openDialogs('workspace');
    try {
      await page.getByTestId('onboarding-next').click();
      await page.getByTestId('onboarding-top-up').click();
      await page.getByTestId('billing-select').waitFor();
      await page.getByTestId('billing-package-starter').click();
      await page.keyboard.press('Escape');
      await page.getByTestId('billing-dialog').waitFor({ state: 'detached' });
      await page.getByTestId('onboarding-step-account').waitFor();
    } finally {
      await close();
    }
  });
});

describe('feedback dialog', () => {
  it('sends a bug report and thanks the user', async () => {
    const { page, problems, close } = await openDialogs('feedback');
    try {
      await page.getByTestId('feedback-kind-bug').click();
      await page.getByLabel("Tell us what's on your mind...").fill('The panel\nloses its connection.');
      await page.getByTestId('feedback-submit').click();
      await page.getByText('Received, thank you').waitFor();
      const [sent] = await calls(page, 'backend_submit_feedback');
      assert.equal(sent.request.type, 'bug');
      assert.equal(sent.request.title, 'The panel loses its connection.');
      assert.equal(sent.request.context.surface, 'feedback-modal');
      await page.getByTestId('feedback-dialog').waitFor({ state: 'detached' });
      assert.deepEqual(problems, []);
    } finally {
      await close();
    }
  });
});

describe('every phase in both languages and themes', () => {
  for (const language of ['en', 'zh-CN']) {
    for (const colorScheme of ['light', 'dark']) {
      const tag = `${language}-${colorScheme}`;
      it(`top-up ${tag}`, async () => {
        const { page, problems, close } = await openDialogs('topup', { language, colorScheme });
        try {
          await page.getByTestId('billing-select').waitFor();
          await shoot(page, `billing-select-${tag}`);
          await page.getByLabel(language === 'en' ? 'Custom amount' : '自定义数量').fill('4000');
          await shoot(page, `billing-custom-invalid-${tag}`);
          await page.getByTestId('billing-package-plus').click();
          await page.getByTestId('billing-pay').click();
          await page.getByTestId('billing-qr').waitFor();
          await shoot(page, `billing-awaiting-${tag}`);
          for (const [status, testId] of [
            ['expired', 'billing-expired'],
            ['gateway_error', 'billing-gateway-error'],
            ['paid', 'billing-paid'],
          ]) {
            if (status !== 'expired') {
              await page.getByTestId(status === 'paid' ? 'billing-gateway-error' : 'billing-expired').getByRole('button').click();
              await setScript(page, { createStatus: status });
              await page.getByTestId('billing-pay').click();
            } else {
              await setScript(page, { orderStatus: 'expired' });
            }
            await page.getByTestId(testId).waitFor();
            await shoot(page, `${testId}-${tag}`);
          }
          assert.deepEqual(problems, []);
        } finally {
          await close();
        }
      });

      it(`guide steps, disabled top-up and feedback ${tag}`, async () => {
        const { page, problems, close } = await openDialogs('workspace', { language, colorScheme, script: { enabled: false, panelConnected: true, aeRunning: true } });
        try {
          await page.getByTestId('onboarding-flow').waitFor();
          for (const step of ['welcome', 'account', 'ae', 'firstTask', 'quickCorvi']) {
            await page.getByTestId(`onboarding-step-${step}`).waitFor();
            if (step === 'ae') await page.getByTestId('onboarding-ae-ready').waitFor();
            await shoot(page, `onboarding-${step}-${tag}`);
            await page.getByTestId('onboarding-next').click();
          }
          await page.getByTestId('onboarding-flow').waitFor({ state: 'detached' });
          await page.evaluate(() => window.__dialogs.openBilling());
          await page.getByTestId('billing-disabled').waitFor();
          await shoot(page, `billing-disabled-${tag}`);
          await page.getByTestId('billing-disabled').getByRole('button').click();
          await page.getByTestId('billing-dialog').waitFor({ state: 'detached' });
          await page.evaluate(() => window.__dialogs.openFeedback());
          await page.getByTestId('feedback-dialog').waitFor();
          await shoot(page, `feedback-compose-${tag}`);
          await page.getByTestId('feedback-message').fill('Looks good');
          await page.getByTestId('feedback-submit').click();
          await page.getByTestId('feedback-success').waitFor();
          await shoot(page, `feedback-success-${tag}`);
          assert.deepEqual(problems, []);
        } finally {
          await close();
        }
      });
    }
  }
});

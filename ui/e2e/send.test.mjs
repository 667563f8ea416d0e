// Sending a task in Chromium against the fake host and a scripted harness:
// a turn end to end by keyboard only (Enter, the answer streaming, the tool
// row, the answer's footer) with axe-core while it runs, and the composer's
// states in both languages and themes (screenshots kept in test-results).
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { describe, it } from 'node:test';
import { fakeHostSuite, openFakeHostPage, requireBuild, results, seriousViolations } from './browser.mjs';

requireBuild();
const suite = fakeHostSuite();

const REPLY = 'Let me look at your project before I answer. The open project is Untitled Project, with one comp.';

async function openWorkspace({ language, harness = {} } = {}) {
  const setup = { scenario: { signedIn: true }, composer: {}, harness: { reply: REPLY, toolSummary: 'The open project is Untitled Project.', ...harness } };
  const opened = await openFakeHostPage(suite, { setup, language });
  await opened.page.getByTestId('composer-editor').waitFor();
  return opened;
}

// The streamed text's length at each paint, until the answer stops streaming
// or `limitMs` passes (a hung turn then fails on what was seen, not by hanging).
async function streamedLengths(page, limitMs = 60_000) {
  return page.evaluate(
    (limitMs) =>
      new Promise((resolve) => {
        const seen = [];
        const end = performance.now() + limitMs;
        const tick = () => {
          const answer = document.querySelector('[data-testid=final-answer], [data-testid=assistant-message]');
          const length = answer?.textContent?.length ?? 0;
          if (length && seen.at(-1) !== length) seen.push(length);
          const settled = answer && !document.querySelector('[data-streaming]');
          if (settled || performance.now() > end) resolve(seen);
          else requestAnimationFrame(tick);
        };
        tick();
      }),
    limitMs,
  );
}

describe('sending a task', () => {
  it('runs a turn from the keyboard: the message, the streamed answer, the tool row and the footer', async () => {
    const { page, problems, close } = await openWorkspace({ harness: { stepMs: 80 } });
    try {
      await page.waitForFunction(() => document.activeElement?.closest('[data-testid=composer-editor]'));
      await page.keyboard.type('What is in my project?');
      await page.keyboard.press('Enter');
      await page.getByTestId('user-message').filter({ hasText: 'What is in my project?' }).waitFor();
      await page.getByTestId('composer-stop').waitFor();
      const growing = streamedLengths(page);
      assert.deepEqual(await seriousViolations(page), [], 'while running');
      const lengths = await growing;
      assert.ok(lengths.length >= 2, `the answer grew over ${lengths.length} paints`);
      await page.getByTestId('final-answer').filter({ hasText: 'Let me look at your project before I answer.' }).waitFor();
      // A finished turn folds its tools into a group; it opens by keyboard.
      const group = page.getByTestId('tool-call-group').first();
      if (await group.count()) {
        const head = group.getByRole('button').first();
        if ((await head.getAttribute('aria-expanded')) === 'false') {
          await head.focus();
          await page.keyboard.press('Enter');
        }
      }
      await page.locator('[data-testid=tool-call-row][data-status=completed]').first().waitFor();
      await page.getByTestId('answer-time').waitFor({ state: 'attached' });
      await page.locator('[data-testid=composer-send][data-action=send]').waitFor();
      assert.deepEqual(problems, []);
    } finally {
      await close();
    }
  });

  for (const language of ['en', 'zh-CN']) {
    it(`shows the composer's states in ${language}, dark and light, without serious accessibility violations`, async () => {
      const { page, problems, close } = await openWorkspace({ language, harness: { hang: true, plan: true } });
      const shoot = async (name) => {
        for (const theme of ['dark', 'light']) {
          await page.evaluate((theme) => (document.documentElement.dataset.theme = theme), theme);
          assert.deepEqual(await seriousViolations(page), [], `${name} ${theme}`);
          await page.screenshot({ path: join(results, `send-${name}-${language}-${theme}.png`) });
        }
      };
      try {
        await page.waitForFunction(() => document.activeElement?.closest('[data-testid=composer-editor]'));
        await page.keyboard.type('Build the intro');
        await shoot('idle');
        await page.keyboard.press('Enter');
        await page.getByTestId('composer-stop').waitFor();
        await page.getByTestId('docked-plan').waitFor();
        await shoot('running');
        await page.getByTestId('docked-plan').getByRole('button').click();
        await shoot('docked-plan');
        await page.getByTestId('composer-editor').click();
        await page.keyboard.type('Then the credits');
        await page.keyboard.press('Enter');
        await page.getByTestId('queued-message').waitFor();
        await shoot('queue');
        await page.getByTestId('composer-input').evaluate((card) => {
          const data = new DataTransfer();
          data.items.add(new File(['x'], 'brief.txt', { type: 'text/plain' }));
          card.dispatchEvent(new DragEvent('dragenter', { dataTransfer: data, bubbles: true, cancelable: true }));
        });
        await page.getByTestId('composer-drop-overlay').waitFor();
        await shoot('drop');
        await page.getByTestId('composer-input').evaluate((card) => card.dispatchEvent(new DragEvent('dragleave', { bubbles: true, relatedTarget: null })));
        await page.getByTestId('model-picker').click();
        await page.getByRole('menuitemradio').nth(1).waitFor();
        await shoot('model-picker');
        await page.keyboard.press('Escape');
        // Stopping would send the queued message next; it leaves the queue first.
        await page.getByTestId('queued-message').getByRole('button').nth(2).click();
        await page.getByTestId('queued-message').waitFor({ state: 'detached' });
        await page.getByTestId('composer-stop').click();
        await page.getByTestId('failure-card').waitFor();
        assert.equal(await page.getByTestId('failure-card').count(), 1);
        assert.deepEqual(problems, []);
      } finally {
        await close();
      }
    });
  }
});

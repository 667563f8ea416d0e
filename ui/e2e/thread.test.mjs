// The conversation thread in Chromium against the fake host, signed in, with
// fixture conversations in its revisioned store: scroll-follow and "New
// messages ↓", links through the system opener, no remote image, keyboard
// through tool groups and a failure card, and every block kind and failure
// category in both languages and themes with axe-core (screenshots kept in
// test-results).
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { describe, it } from 'node:test';
import { fakeHostSuite, openFakeHostPage, requireBuild, results, seriousViolations } from './browser.mjs';

requireBuild();
const suite = fakeHostSuite();
const TIMEOUT = { timeout: 120_000 };

// A reply the scripted harness streams for a turn sent from the composer:
// long enough to grow the thread well past the scroll-follow's distance.
const LONG_REPLY = 'More, and then some more. '.repeat(60);

async function openThread({ active = 'c-blocks', language, harness } = {}) {
  const setup = { scenario: { signedIn: true }, thread: { active }, ...(harness ? { harness } : {}) };
  const opened = await openFakeHostPage(suite, { setup, language });
  await opened.page.getByTestId('conversation-thread').getByTestId('thread-turn').first().waitFor();
  return opened;
}

const openConversation = (page, title) => page.getByTestId('sidebar-session').filter({ hasText: title }).click();

const scrollFacts = (page) =>
  page.getByTestId('workspace-scroll').evaluate((element) => ({
    distance: element.scrollHeight - element.clientHeight - element.scrollTop,
    top: element.scrollTop,
  }));
const atBottom = (page) =>
  page.waitForFunction(() => {
    const element = document.querySelector('[data-testid="workspace-scroll"]');
    return element && element.scrollHeight - element.clientHeight - element.scrollTop < 80 && element.scrollHeight > element.clientHeight;
  });


// What a prompt-injected model can write to make the parser's cost grow
// with the square of the text, or the page's memory with a table's cells.
const wideTable = (columns, rows) =>
  [`|${'a|'.repeat(columns)}`, `|${'-|'.repeat(columns)}`, ...Array.from({ length: rows }, () => `|${'b|'.repeat(columns)}`)].join('\n');
const HOSTILE_ANSWERS = {
  emphasis: '*a'.repeat(50_000),
  'link labels': `${'['.repeat(50_000)}x${']'.repeat(50_000)}`,
  strike: `${'~a'.repeat(10_000)}${'~~b'.repeat(5_000)}`.repeat(10),
  'nested lists': Array.from({ length: 1000 }, (_, level) => `${'  '.repeat(level)}- a`).join('\n'),
  quotes: '>'.repeat(10_000),
  table: wideTable(3000, 150),
};

// Polls the page until its answer shows `length` characters; each poll is
// a trivial script and the next frame, and must come back within 5 s. An
// unbounded render blocked the page for 7 s (the quotes) to minutes (the
// emphasis); a bounded one answers at once, and the margin keeps a busy
// machine's slow frames from counting as a block.
async function answersWhileShowing(page, length, what) {
  for (;;) {
    const poll = page.evaluate(
      () =>
        new Promise((resolve) =>
          requestAnimationFrame(() => resolve(document.querySelector('[data-testid=final-answer], [data-testid=assistant-message]')?.textContent?.length ?? 0)),
        ),
    );
    let timer;
    const shown = await Promise.race([poll, new Promise((resolve) => (timer = setTimeout(() => resolve('blocked'), 5000)))]);
    clearTimeout(timer);
    assert.notEqual(shown, 'blocked', `${what}: the page did not answer within 5 s`);
    if (shown >= length) return;
  }
}

describe('conversation thread', () => {
  it('follows new content, offers "New messages ↓" when scrolled away, and opens every conversation at its bottom', TIMEOUT, async () => {
    const { page, problems, close } = await openThread({ active: 'c-long', harness: { reply: LONG_REPLY, stepMs: 20 } });
    try {
      await atBottom(page);
      // The newest message ends at the composer's edge, with no blank strip between.
      const measure = () => {
        const turns = document.querySelectorAll('[data-testid="thread-turn"]');
        const dock = document.querySelector('[data-corvi-composer-dock="true"]');
        return { last: turns[turns.length - 1].getBoundingClientRect().bottom, dock: dock.getBoundingClientRect().top };
      };
      // The layout settles once the dock's height is known: read until it has, not after a fixed time.
      let edges = await page.evaluate(measure);
      for (const until = Date.now() + 10_000; Math.abs(edges.dock - edges.last) > 2 && Date.now() < until; ) edges = await page.evaluate(measure);
      assert.ok(Math.abs(edges.dock - edges.last) <= 2, `newest message ends at ${edges.last}, the composer starts at ${edges.dock}`);
      const button = page.getByRole('button', { name: 'New messages ↓' });
      // 81 px up stops the follow; the button waits for content.
      await page.getByTestId('workspace-scroll').evaluate((element) => (element.scrollTop -= 81));
      await page.waitForFunction(() => document.querySelector('[data-testid="workspace-scroll"]').scrollTop > 0);
      await page.waitForTimeout(200);
      assert.equal(await button.count(), 0);
      // A turn sent from the composer streams its answer while the thread is scrolled away.
      await page.getByTestId('composer-editor').click();
      await page.keyboard.type('Tell me more');
      await page.keyboard.press('Enter');
      await button.waitFor();
      assert.ok((await scrollFacts(page)).distance > 80);
      // Back within 80 px of the bottom hides it.
      await page.getByTestId('workspace-scroll').evaluate((element) => (element.scrollTop = element.scrollHeight));
      await button.waitFor({ state: 'detached' });

      await page.getByTestId('final-answer').filter({ hasText: 'More, and then some more.' }).waitFor();
      await openConversation(page, 'Every block');
      await page.getByTestId('context-card').waitFor();
      await atBottom(page);
      await openConversation(page, 'A long one');
      await page.getByTestId('final-answer').filter({ hasText: 'More, and then some more.' }).waitFor();
      await atBottom(page);
      assert.deepEqual(problems, []);
    } finally {
      await close();
    }
  });

  it('hands web links to the system opener, keeps the page, and never loads a remote image', TIMEOUT, async () => {
    const { page, close } = await openThread();
    try {
      const answer = page.getByTestId('final-answer').first();
      await answer.scrollIntoViewIfNeeded();
      const url = page.url();
      await answer.getByRole('link', { name: 'the guide' }).click();
      await page.waitForFunction(() => window.__fakeHost.calls.some((call) => call.command === 'open_external_url'));
      const opened = await page.evaluate(() => window.__fakeHost.calls.filter((call) => call.command === 'open_external_url').map((call) => call.args.url));
      assert.deepEqual(opened, ['https://example.com/guide']);
      assert.equal(page.url(), url);
      assert.equal(page.context().pages().length, 1);
      const sources = await page.evaluate(() => [...document.querySelectorAll('img')].map((image) => image.getAttribute('src') ?? ''));
      assert.deepEqual(sources.filter((source) => /^(https?:)?\/\//i.test(source)), []);
      await answer.getByRole('link', { name: 'a chart' }).waitFor();
      assert.equal(await answer.locator('b').count(), 0);
    } finally {
      await close();
    }
  });

  it('opens tool groups, rows and a failure card action by keyboard', TIMEOUT, async () => {
    const { page, close } = await openThread();
    try {
      const group = page.getByTestId('tool-call-group').first();
      await group.scrollIntoViewIfNeeded();
      const head = group.getByRole('button').first();
      await head.focus();
      const open = await head.getAttribute('aria-expanded');
      await page.keyboard.press('Enter');
      assert.notEqual(await head.getAttribute('aria-expanded'), open);
      if ((await head.getAttribute('aria-expanded')) === 'false') await page.keyboard.press('Enter');
      const shell = group.getByTestId('tool-call-row').filter({ hasText: 'Run Command' });
      await shell.getByRole('button').first().focus();
      await page.keyboard.press('Space');
      const details = shell.getByTestId('tool-call-details');
      await details.waitFor();
      assert.match(await details.innerText(), /Exit code: 2/);
      assert.doesNotMatch(await details.innerText(), /sk-secret/);

      await page.evaluate(() => window.__fakeHost.calls.splice(0));
      const { page: failures, close: closeFailures } = await openThread({ active: 'c-failures' });
      try {
        const card = failures.locator('[data-testid="failure-card"][data-category="retryable"]');
        await card.scrollIntoViewIfNeeded();
        const retry = card.getByRole('button', { name: 'Retry' });
        await retry.focus();
        await failures.keyboard.press('Tab');
        assert.equal(await failures.evaluate(() => document.activeElement?.textContent), 'Check AE connection');
        await failures.keyboard.press('Shift+Tab');
        const turns = failures.getByTestId('conversation-thread').getByTestId('thread-turn');
        const before = await turns.count();
        await failures.keyboard.press('Enter');
        // Retry runs the failed request again as a new turn.
        await failures.waitForFunction(
          (before) => document.querySelectorAll('[data-testid="conversation-thread"] [data-testid="thread-turn"]').length > before,
          before,
        );
        assert.match(await turns.last().innerText(), /Failure case retry/);
      } finally {
        await closeFailures();
      }
    } finally {
      await close();
    }
  });

  it('stays responsive while a hostile answer shows, and after a reload restores it from the store', { timeout: 600_000 }, async () => {
    for (const [name, answer] of Object.entries(HOSTILE_ANSWERS)) {
      const id = 'c-hostile';
      const conversation = {
        meta: { id, title: 'Hostile', modelId: 'corvi-lite', corviAvatar: 'corvi', status: 'done', createdAt: '2026-01-01T09:00:00.000Z', updatedAt: '2026-01-01T10:00:00.000Z' },
        events: [
          { type: 'conversation.message', role: 'user', text: 'Read the file', createdAt: '2026-01-01T09:59:00.000Z' },
          { type: 'conversation.message', role: 'assistant', text: answer, createdAt: '2026-01-01T09:59:30.000Z' },
        ],
      };
      const setup = { scenario: { signedIn: true }, thread: { active: id }, conversations: [conversation] };
      const { page, problems, close } = await openFakeHostPage(suite, { setup });
      try {
        await answersWhileShowing(page, 1000, name);
        await page.reload();
        await answersWhileShowing(page, 1000, `${name} after a reload`);
        assert.deepEqual(problems, [], name);
      } finally {
        await close();
      }
    }
  });

  for (const language of ['en', 'zh-CN']) {
    it(`draws every block kind and failure category in ${language}, both themes, without serious axe violations`, TIMEOUT, async () => {
      for (const [active, turnCount] of [['c-blocks', 3], ['c-failures', 7]]) {
        const { page, problems, close } = await openThread({ active, language });
        try {
          await page.addStyleTag({ content: '*, *::before, *::after { animation-duration: 0s !important; transition-duration: 0s !important; }' });
          // A window tall enough for every turn, so one picture shows them all.
          await page.setViewportSize({ width: 1280, height: 3600 });
          await page.waitForFunction((count) => document.querySelectorAll('[data-testid="thread-turn"]').length === count, turnCount);
          if (active === 'c-failures') {
            assert.deepEqual(
              await page.locator('[data-testid="failure-card"]').evaluateAll((cards) => cards.map((card) => card.dataset.category)),
              ['provider_capacity', 'credits', 'cancelled', 'unknown_outcome', 'needs_user', 'retryable', 'fatal'],
            );
          } else {
            for (const id of ['context-card', 'understanding-card', 'skill-card', 'learned-skill-result', 'reasoning-trace', 'tool-call-group', 'subagent-row', 'final-answer', 'result-card', 'delivery-sheet', 'suggestion-chips', 'skill-chip', 'ae-reference-chip']) {
              assert.ok((await page.getByTestId(id).count()) > 0, id);
            }
          }
          for (const theme of ['dark', 'light']) {
            await page.evaluate((theme) => (document.documentElement.dataset.theme = theme), theme);
            assert.deepEqual(await seriousViolations(page, '[data-testid="workspace-scroll"]'), [], `${active} ${theme}`);
            await page.getByTestId('workspace-scroll').screenshot({ path: join(results, `thread-${active}-${language}-${theme}.png`) });
          }
          assert.deepEqual(problems, []);
        } finally {
          await close();
        }
      }
    });
  }
});

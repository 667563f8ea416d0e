// The signed-in workspace in Chromium against the fake host: the sidebar and
// its context menu, rename and export toast, the start card, the notices, the
// background-task tray, wheel routing over the composer, and the quick
// window's page with its attachment strip; keyboard use, axe-core in both
// languages and themes, and screenshots in test-results.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { describe, it } from 'node:test';
import { fakeHostSuite, openFakeHostPage, requireBuild, results, seriousViolations } from './browser.mjs';

requireBuild();
const suite = fakeHostSuite();

const when = '2026-01-01T00:00:00.000Z';
const meta = (id, title, extra = {}) => ({ id, title, modelId: 'corvi-lite', corviAvatar: 'corvi', status: 'done', updatedAt: when, ...extra });
const said = (text) => [
  { type: 'conversation.message', role: 'user', text, createdAt: when },
  { type: 'conversation.message', role: 'assistant', text: `Done: ${text}`, createdAt: when },
];
const BACKGROUND = [
  { id: 'bg-1', agentType: 'corvi:reader', task: 'Read every layer', startedAt: when, status: 'completed', background: true, seen: false, name: 'Iris' },
  { id: 'bg-2', agentType: 'corvi:editor', task: 'Fix the expressions', startedAt: when, status: 'failed', background: true, seen: false, name: 'Otto', reason: 'The comp closed.' },
];
const CONVERSATIONS = [
  { meta: meta('c-fade', 'Fade the title in', { backgroundAgents: BACKGROUND }), events: said('Fade the title in') },
  { meta: meta('c-bounce', 'Bounce the logo', { status: 'warning' }), events: said('Bounce the logo') },
  { meta: meta('c-new', 'New Conversation'), events: [] },
];

async function openWorkspace({ language, colorScheme, theme, connected = true } = {}) {
  const setup = { scenario: { signedIn: true }, composer: { connected }, conversations: CONVERSATIONS };
  const opened = await openFakeHostPage(suite, { setup, language, colorScheme, theme });
  await opened.page.getByTestId('sidebar').waitFor();
  await opened.page.getByTestId('sidebar-session').first().waitFor();
  return opened;
}

const rowTitles = (page) => page.getByTestId('sidebar-session').evaluateAll((rows) => rows.map((row) => row.textContent.trim()));

describe('the workspace', () => {
  it('lists the conversations, searches them and opens one by click', async () => {
    const { page, problems, close } = await openWorkspace();
    try {
      assert.ok((await rowTitles(page)).includes('Bounce the logo'));
      await page.getByTestId('sidebar-search').fill('new');
      assert.deepEqual(await rowTitles(page), ['New conversation']);
      await page.getByTestId('sidebar-search').fill('');
      await page.getByTestId('sidebar-session').filter({ hasText: 'Bounce the logo' }).click();
      await page.getByTestId('conversation-thread').waitFor();
      assert.equal(await page.getByTestId('top-bar-title').textContent(), 'Bounce the logo');
      assert.deepEqual(problems, []);
    } finally {
      await close();
    }
  });

  it("keeps the open conversation's avatar moving, and stills it while the page is hidden", async () => {
    const { page, close } = await openWorkspace();
    try {
      await page.getByTestId('sidebar-session').filter({ hasText: 'Bounce the logo' }).click();
      await page.getByTestId('conversation-thread').waitFor();
      const avatar = page.locator(".sidebar-session-row[data-current='true'] .corvi-avatar");
      const motion = () =>
        avatar.evaluate((svg) => [...new Set(svg.getAnimations({ subtree: true }).map((animation) => animation.playState))]);
      const setHidden = (hidden) =>
        page.evaluate((hidden) => {
          Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (hidden ? 'hidden' : 'visible') });
          document.dispatchEvent(new Event('visibilitychange'));
        }, hidden);
      assert.deepEqual(await motion(), ['running']);
      await setHidden(true);
      assert.deepEqual(await motion(), ['paused']);
      await setHidden(false);
      assert.deepEqual(await motion(), ['running']);
    } finally {
      await close();
    }
  });

  it('shows the start card of an empty conversation, whose examples fill the draft', async () => {
    const { page, close } = await openWorkspace();
    try {
      await page.getByTestId('new-conversation').click();
      const hub = page.getByTestId('empty-hub');
      await hub.waitFor();
      await page.waitForFunction(() => document.querySelector('[data-testid=empty-hub]')?.dataset.hubMode !== 'checking');
      await page.getByTestId('empty-hub-example-lowerThird').click();
      const draft = await page.getByTestId('composer-editor').textContent();
      assert.match(draft, /Create a lower-third title/);
      assert.equal(await page.getByTestId('user-message').count(), 0);
    } finally {
      await close();
    }
  });

  it('opens the context menu inside the window at the bottom-right, and renames by keyboard', async () => {
    const { page, close } = await openWorkspace();
    try {
      const row = page.getByTestId('sidebar-session').filter({ hasText: 'Bounce the logo' });
      await row.click({ button: 'right', position: { x: 5, y: 5 } });
      await page.mouse.click(1279, 859, { button: 'right' }).catch(() => {});
      await row.dispatchEvent('contextmenu', { clientX: 1279, clientY: 859, button: 2 });
      const menu = page.getByRole('menu');
      await menu.waitFor();
      const box = await menu.boundingBox();
      assert.ok(box.x + box.width <= 1280 && box.y + box.height <= 860, JSON.stringify(box));
      await page.screenshot({ path: join(results, 'workspace-context-menu.png') });
      await page.keyboard.press('ArrowDown');
      await page.getByRole('menuitem', { name: 'Rename' }).focus();
      await page.keyboard.press('Enter');
      const field = page.getByTestId('sidebar-rename');
      await field.waitFor();
      await page.keyboard.type('Bounce harder');
      await page.keyboard.press('Enter');
      await page.getByTestId('sidebar-session').filter({ hasText: 'Bounce harder' }).waitFor();
    } finally {
      await close();
    }
  });

  it('exports a conversation and shows where it went', async () => {
    const { page, close } = await openWorkspace();
    try {
      await page.evaluate(() => window.__fakeHost.handle('export_conversation_session', () => ({ path: '/home/ada/Corvi/fade.md' })));
      await page.getByTestId('sidebar-session').filter({ hasText: 'Fade the title in' }).click({ button: 'right' });
      await page.getByRole('menuitem', { name: 'Export conversation' }).click();
      const toast = page.getByTestId('export-toast');
      await page.waitForFunction(() => document.querySelector('[data-testid=export-toast]')?.dataset.status === 'done');
      assert.match(await toast.textContent(), /fade\.md/);
      assert.match(await toast.textContent(), /Show in folder/);
      await page.screenshot({ path: join(results, 'workspace-export-toast.png') });
      await toast.getByRole('button', { name: 'Dismiss' }).click();
      assert.equal(await toast.count(), 0);
    } finally {
      await close();
    }
  });

  it('lists unread background results in the tray; Escape closes it and returns focus', async () => {
    const { page, close } = await openWorkspace();
    try {
      await page.getByTestId('sidebar-session').filter({ hasText: 'Fade the title in' }).click();
      const button = page.getByTestId('background-tray-button');
      await button.waitFor();
      await button.focus();
      await page.keyboard.press('Enter');
      const tray = page.getByTestId('background-agent-tray');
      await tray.waitFor();
      assert.equal(await tray.getByTestId('background-tray-row').count(), 2);
      assert.match(await tray.textContent(), /The comp closed\./);
      await page.screenshot({ path: join(results, 'workspace-tray.png') });
      await page.keyboard.press('Tab');
      await page.keyboard.press('Escape');
      assert.equal(await tray.count(), 0);
      assert.equal(await page.evaluate(() => document.activeElement?.dataset.testid), 'background-tray-button');
    } finally {
      await close();
    }
  });

  it('scrolls the thread when the wheel turns over the composer dock', async () => {
    const many = Array.from({ length: 30 }, (_, i) => said(`Step ${i} of a long task with enough words to fill the line`)).flat();
    const setup = { scenario: { signedIn: true }, composer: {}, conversations: [{ meta: meta('c-long', 'Long'), events: many }] };
    const { page, close } = await openFakeHostPage(suite, { setup });
    try {
      await page.getByTestId('conversation-thread').waitFor();
      const scroll = page.getByTestId('workspace-scroll');
      await page.waitForFunction(() => {
        const area = document.querySelector('[data-testid=workspace-scroll]');
        return area && area.scrollHeight > area.clientHeight + 200 && area.scrollTop > 0;
      });
      const before = await scroll.evaluate((area) => area.scrollTop);
      const dock = await page.locator('[data-corvi-composer-dock="true"]').boundingBox();
      await page.mouse.move(dock.x + dock.width - 12, dock.y + 8);
      await page.mouse.wheel(0, -300);
      await page.waitForFunction((start) => document.querySelector('[data-testid=workspace-scroll]').scrollTop < start, before);

      // Over a long draft that can still scroll that way, the wheel scrolls the draft.
      const editor = page.getByTestId('composer-editor');
      await editor.click();
      for (let line = 0; line < 20; line += 1) {
        await page.keyboard.type(`Draft line ${line}`);
        await page.keyboard.press('Shift+Enter');
      }
      await page.waitForFunction(() => {
        const area = document.querySelector('[data-testid=composer-editor]');
        return area.scrollHeight > area.clientHeight + 100 && area.scrollTop > 0;
      });
      const [draftBefore, threadBefore] = await page.evaluate(() => [
        document.querySelector('[data-testid=composer-editor]').scrollTop,
        document.querySelector('[data-testid=workspace-scroll]').scrollTop,
      ]);
      const box = await editor.boundingBox();
      await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      await page.mouse.wheel(0, -60);
      await page.waitForFunction((start) => document.querySelector('[data-testid=composer-editor]').scrollTop < start, draftBefore);
      assert.equal(await scroll.evaluate((area) => area.scrollTop), threadBefore);
    } finally {
      await close();
    }
  });

  for (const language of ['en', 'zh-CN']) {
    for (const colorScheme of ['light', 'dark']) {
      it(`has no serious accessibility finding (${language}, ${colorScheme})`, async () => {
        const { page, problems, close } = await openWorkspace({ language, colorScheme, theme: colorScheme });
        try {
          await page.getByTestId('sidebar-session').nth(1).hover();
          assert.deepEqual(await seriousViolations(page), []);
          await page.screenshot({ path: join(results, `workspace-${language}-${colorScheme}.png`) });
          assert.deepEqual(problems, []);
        } finally {
          await close();
        }
      });
    }
  }
});

// The conversation store and the window events are the host's, shared by
// both windows: the quick page's storage commands and events go to the live
// page's fake host.
const STORAGE = [
  'initialize_conversation_store',
  'import_local_workspace_snapshot',
  'list_conversations',
  'load_conversation',
  'save_conversation',
  'archive_conversation',
  'list_archived_conversation_recoveries',
  'load_conversation_workspace_state',
  'save_conversation_workspace_state',
];

async function openQuickBeside(live) {
  const setup = { scenario: { signedIn: true }, composer: { connected: true }, harness: { reply: 'The logo fades in over one second.', stepMs: 40 } };
  const opened = await openFakeHostPage(suite, { setup });
  const { page } = opened;
  await page.exposeBinding('__toLive', (_, command, args) => live.evaluate(([c, a]) => window.__fakeHost.bridge.invoke(c, a), [command, args]));
  await page.exposeBinding('__emitToLive', (_, event, payload) => live.evaluate(([e, p]) => window.__fakeHost.deliver(e, p), [event, payload]));
  await page.addInitScript((commands) => {
    const host = window.__fakeHost;
    for (const command of commands) host.handle(command, (args) => window.__toLive(command, args));
    const emit = host.bridge.emit;
    host.bridge.emit = async (event, payload) => {
      await emit(event, payload);
      await window.__emitToLive(event, payload ?? null);
    };
  }, STORAGE);
  await page.goto(`${suite.server.url}?mode=quick-corvi`);
  return opened;
}

describe('the live and quick pages on one bus', () => {
  it('lists the quick request in the live page while it runs, then opens it there after "Back to Corvi"', async () => {
    const live = await openWorkspace();
    const quick = await openQuickBeside(live.page);
    try {
      await live.page.evaluate(() => {
        window.heldRows = [];
        new MutationObserver(() => {
          for (const row of document.querySelectorAll('[data-testid=sidebar-session][data-held]'))
            if (!window.heldRows.includes(row.textContent)) window.heldRows.push(row.textContent);
        }).observe(document.body, { childList: true, subtree: true, attributes: true });
      });
      const editor = quick.page.getByTestId('quick-editor');
      await editor.waitFor();
      await editor.fill('Fade in the logo');
      await editor.press('Enter');
      await quick.page.getByTestId('quick-result').waitFor();
      // Listed, held, in the live page while the quick page runs it.
      await live.page.locator('[data-testid=sidebar-session][data-held]').first().waitFor();
      await quick.page.getByTestId('quick-back').click();
      const current = live.page.locator('[data-testid=sidebar-session][aria-current=page]');
      await live.page.waitForFunction(() =>
        document.querySelector('[data-testid=sidebar-session][aria-current=page]')?.textContent.startsWith('Fade in'),
      );
      await live.page.getByText('The logo fades in over one second.').first().waitFor();
      assert.deepEqual(await live.page.getByTestId('user-message').allTextContents(), ['Fade in the logo']);
      assert.deepEqual(await live.page.evaluate(() => window.heldRows), [await current.textContent()]);
      assert.equal(await live.page.locator('[data-testid=sidebar-session][data-held]').count(), 0);
      await live.page.screenshot({ path: join(results, 'workspace-quick-handoff.png') });
      assert.deepEqual([...live.problems, ...quick.problems], []);
    } finally {
      await quick.close();
      await live.close();
    }
  });
});

describe('the quick window page', () => {
  it('asks a signed-out user to open Corvi, and shows the editor when signed in', async () => {
    for (const signedIn of [false, true]) {
      const setup = { scenario: { signedIn }, composer: {} };
      const opened = await openFakeHostPage(suite, { setup });
      const { page, close } = opened;
      try {
        await page.goto(`${suite.server.url}?mode=quick-corvi`);
        await page.getByTestId('quick-corvi').waitFor();
        if (!signedIn) {
          await page.getByTestId('quick-sign-in').waitFor();
          assert.deepEqual(await seriousViolations(page), []);
          continue;
        }
        const editor = page.getByTestId('quick-editor');
        await editor.waitFor();
        await page.waitForFunction(() => document.activeElement?.dataset.testid === 'quick-editor');
        // "@" opens the reference panel with the keys left in the editor; "@t" makes it a time and closes it.
        await page.keyboard.type('move it @');
        const panel = page.getByTestId('reference-panel');
        await panel.waitFor();
        await page.keyboard.type('t');
        await panel.waitFor({ state: 'detached' });
        // A time still to be written holds the request back.
        await page.keyboard.press('Enter');
        assert.equal(await page.getByTestId('quick-submit').isDisabled(), true);
        assert.equal(await page.getByTestId('quick-result').count(), 0);
        assert.equal(await editor.textContent(), 'move it @t');
        // A chosen file shows in the attachment strip, which stays within 60 px and scrolls.
        await page.locator('[data-testid=quick-corvi] input[type=file]').setInputFiles({ name: 'notes.txt', mimeType: 'text/plain', buffer: Buffer.from('fade in') });
        const strip = page.getByTestId('attachment-strip');
        await strip.locator('[data-attachment-id][data-status=available]').waitFor();
        const fit = await strip.evaluate((element) => ({ height: element.getBoundingClientRect().height, overflow: getComputedStyle(element).overflowY }));
        assert.ok(fit.height > 0 && fit.height <= 60, `strip height ${fit.height}`);
        assert.equal(fit.overflow, 'auto');
        await page.getByText('1 file').waitFor();
        await page.screenshot({ path: join(results, 'quick-corvi-composer.png') });
        assert.deepEqual(await seriousViolations(page), []);
        await strip.getByRole('button', { name: 'Remove notes.txt' }).click();
        await strip.waitFor({ state: 'detached' });
        assert.equal(await page.getByText('1 file').count(), 0);
      } finally {
        await close();
      }
    }
  });
});

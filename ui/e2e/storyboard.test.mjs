// Collaborators and storyboards in Chromium against the fake host, signed in
// with one stored conversation: subagent pills and the record dialog, the
// storyboard card and its viewer by keyboard (the staged page in its
// sandboxed frame with inlined images and styles), axe-core on each, and
// screenshots in both languages and themes (kept in test-results).
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { describe, it } from 'node:test';
import { fakeHostSuite, openFakeHostPage, requireBuild, results, seriousViolations } from './browser.mjs';

requireBuild();
const suite = fakeHostSuite();
const TIMEOUT = { timeout: 180_000 };

const at = (minute, second = 0) => new Date(Date.UTC(2026, 0, 1, 9, minute, second)).toISOString();
const SHOT_SVG = '<svg xmlns="http://www.w3.org/2000/svg" width="160" height="90"><rect width="160" height="90" fill="#3355ff"/></svg>';
const PREVIEW_SVG = '<svg xmlns="http://www.w3.org/2000/svg" width="320" height="180"><rect width="320" height="180" fill="#112233"/><circle cx="160" cy="90" r="50" fill="#ffaa33"/></svg>';
const DIRECTORY = '/home/ada/teaser/.corvi-files/storyboard';

const board = (fields) => ({
  directory: DIRECTORY,
  title: 'Launch teaser',
  planHash: 'a'.repeat(64),
  image: PREVIEW_SVG,
  format: 'svg',
  comp: { width: 1920, height: 1080, fps: 24, durationFrames: 149 },
  palette: ['#112233', '#ffaa33', '#3355ff'],
  beats: [
    { start: 0, end: 48, action: 'Logo lands' },
    { start: 48, end: 149, action: 'Tagline types on' },
  ],
  elements: [
    { role: 'TITLE', name: 'TITLE_Tagline' },
    { role: 'MEDIA', name: 'MEDIA_Logo' },
    { role: 'RIG', name: 'RIG_Controls' },
  ],
  ...fields,
});

const agent = (fields) => ({ agentType: 'corvi:reader', task: 'Read the project', startedAt: at(1, 0), estimatedCostUsd: null, ...fields });
const steps = (count) => Array.from({ length: count }, (_, index) => ({ id: `st${index}`, toolName: 'get_project_info', status: 'completed', arguments: '{}', output: 'ok' }));
const reader = agent({ id: 'sa-reader', displayName: 'Noor', status: 'completed', model: 'corvi-pro', durationMs: 42_000, completedAt: at(1, 42), steps: steps(13), summary: '{"layers": 12, "comps": 2}' });
const editor = agent({ id: 'sa-editor', agentType: 'editor', displayName: 'Mia', status: 'failed', reason: 'Could not write /home/ada/teaser/a.aep because it is locked. Close it first.', completedAt: at(1, 50) });
const maker = agent({ id: 'sa-maker', agentType: 'maker', displayName: 'Lu', status: 'completed', background: true, task: 'Render the style frames', completedAt: at(3, 10), model: 'corvi-lite' });

const CONVERSATION = {
  meta: { id: 'c-storyboard', title: 'Teaser', modelId: 'corvi-lite', corviAvatar: 'corvi', status: 'done', createdAt: at(0), updatedAt: at(5) },
  events: [
    { type: 'conversation.message', role: 'user', text: 'Plan the teaser', createdAt: at(1) },
    { type: 'subagent.started', subagent: { ...reader, status: 'running', steps: [], summary: undefined, durationMs: undefined, completedAt: undefined } },
    { type: 'subagent.completed', subagent: reader },
    { type: 'subagent.failed', subagent: editor },
    { type: 'subagent.started', subagent: { ...maker, status: 'running', completedAt: undefined } },
    { type: 'user_input.requested', request: { id: 'q1', title: 'Storyboard', questions: [], storyboard: board({}) } },
    { type: 'user_input.resolved', requestId: 'q1', answer: 'Revise storyboard: Slower logo. Do not build. build-plan: x' },
    { type: 'task.completed', result: { title: 'AgentLoop Completed', summary: '', kind: 'turn', affectedItems: [], stats: [], followUps: [], completedAt: at(2, 40) } },
    { type: 'turn.notification', agents: [maker], createdAt: at(3, 20) },
    {
      type: 'user_input.requested',
      request: {
        id: 'q2',
        title: 'Storyboard',
        questions: [],
        storyboard: board({ stage: 'line-art', detailLevel: 'standard', keyShots: [{ imagePath: 'shots/open.svg', description: 'Logo lands' }] }),
      },
    },
  ],
};

// Installed before the page's scripts: the host reads the staged page.
function stagePage({ shot }) {
  let host;
  Object.defineProperty(window, '__fakeHost', {
    configurable: true,
    get: () => host,
    set(value) {
      host = value;
      value.handle('read_storyboard', () => ({
        html:
          '<html lang="zh-CN"><head><style>h1 { color: rgb(200, 40, 40); } .shot { width: 160px; height: 90px; }</style><script>document.title = "ran"</script></head>' +
          '<body style="margin: 0; background: rgb(250, 250, 250)"><h1 onclick="alert(1)">分镜</h1><img class="shot" src="shots/open.svg" alt="open">' +
          '<img class="remote" src="https://example.com/x.png" alt="remote"><p style="background: url(https://example.com/y.png)">节拍</p></body></html>',
        images: { 'shots/open.svg': `data:image/svg+xml;base64,${btoa(shot)}` },
      }));
    },
  });
}

async function openConversation(language) {
  const setup = { scenario: { signedIn: true }, thread: { active: 'c-storyboard' }, conversations: [CONVERSATION] };
  const opened = await openFakeHostPage(suite, { setup, language, initScript: stagePage, initArgument: { shot: SHOT_SVG } });
  await opened.page.getByTestId('storyboard-card').nth(1).waitFor();
  await opened.page.addStyleTag({ content: '*, *::before, *::after { animation-duration: 0s !important; transition-duration: 0s !important; }' });
  return opened;
}

// Two expected reports: the page's own inline handler refused by the
// application's policy while the page is parsed, and the test's init scripts
// (which the browser runs in every frame) finding the storyboard frame
// sandboxed without storage.
const unexpected = (problems) => problems.filter((problem) => !/Executing inline event handler|The document is sandboxed/.test(problem));

async function shoot(page, locator, name) {
  for (const theme of ['dark', 'light']) {
    await page.evaluate((value) => (document.documentElement.dataset.theme = value), theme);
    assert.deepEqual(await seriousViolations(page), [], `${name} ${theme}`);
    await locator.screenshot({ path: join(results, `${name}-${theme}.png`) });
  }
}

describe('collaborators and storyboards', () => {
  for (const language of ['en', 'zh-CN']) {
    it(`shows pills and the record dialog in ${language}`, TIMEOUT, async () => {
      const { page, problems, close } = await openConversation(language);
      try {
        const row = page.getByTestId('subagent-row');
        await row.scrollIntoViewIfNeeded();
        assert.deepEqual(await row.getByTestId('subagent-pill').evaluateAll((pills) => pills.map((pill) => pill.dataset.status)), ['completed', 'failed', 'stopped']);
        const readerPill = row.getByTestId('subagent-pill').first();
        await readerPill.locator('[data-subagent-origin]').focus();
        await page.keyboard.press('Enter');
        assert.equal(await readerPill.getByTestId('subagent-step').count(), 12);
        assert.doesNotMatch(await readerPill.innerText(), /layers/);
        if (language === 'en') {
          await readerPill.getByRole('button', { name: 'Show all 13 steps' }).waitFor();
          assert.match(await row.getByTestId('subagent-pill').nth(1).innerText(), /Mia the Editor/);
        }
        const notice = page.getByTestId('background-agent-notice');
        assert.equal(await notice.getAttribute('data-subagent-notification'), 'sa-maker');
        await shoot(page, page.getByTestId('workspace-scroll'), `subagents-${language}`);

        // The avatar opens the record by keyboard; its close button has the focus; Escape closes it.
        await readerPill.getByRole('button', { name: language === 'en' ? 'Open Noor’s record' : '打开 Noor 的记录' }).focus();
        await page.keyboard.press('Enter');
        const record = page.getByTestId('subagent-record');
        await record.waitFor();
        assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), language === 'en' ? 'Close' : '关闭');
        assert.match(await record.innerText(), /"layers": 12/);
        assert.equal(await record.getByTestId('subagent-step').count(), 13);
        await shoot(page, page.locator('.corvi-subagent-record'), `subagent-record-${language}`);
        await page.keyboard.press('Escape');
        await record.waitFor({ state: 'detached' });
        assert.deepEqual(unexpected(problems), []);
      } finally {
        await close();
      }
    });

    it(`shows storyboard cards and the viewer by keyboard in ${language}`, TIMEOUT, async () => {
      const { page, problems, close } = await openConversation(language);
      try {
        const cards = page.getByTestId('storyboard-card');
        assert.deepEqual(await cards.evaluateAll((all) => all.map((card) => card.dataset.status)), ['superseded', 'pending']);
        assert.match(await cards.first().innerText(), /已被新版本替代[\s\S]*你的回答 · Slower logo/);
        const staged = cards.nth(1);
        await staged.scrollIntoViewIfNeeded();
        assert.match(await staged.innerText(), /6\.2 秒 · 1920×1080 · 24fps · 2 个节拍/);
        // The thumbnail is the page's first key shot.
        await page.waitForFunction(() => document.querySelectorAll('[data-testid="storyboard-card"] img[alt="分镜预览"]')[1]?.naturalWidth === 160);
        await shoot(page, staged, `storyboard-card-${language}`);

        const head = staged.getByRole('button', { name: '打开分镜: Launch teaser' });
        await head.focus();
        await page.keyboard.press('Enter');
        const viewer = page.getByTestId('storyboard-viewer');
        await viewer.waitFor();
        assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), '关闭');

        const frame = viewer.locator('iframe[title="分镜板"]');
        assert.equal(await frame.getAttribute('sandbox'), '');
        const inside = page.frameLocator('iframe[title="分镜板"]');
        await inside.locator('h1').waitFor();
        assert.equal(await inside.locator('h1').evaluate((heading) => getComputedStyle(heading).color), 'rgb(200, 40, 40)');
        await inside.locator('img.shot').evaluate((image) => (image.complete ? null : new Promise((done) => image.addEventListener('load', done))));
        assert.equal(await inside.locator('img.shot').evaluate((image) => image.naturalWidth), 160);
        assert.equal(await inside.locator('img.remote').evaluate((image) => image.hasAttribute('src')), false);
        assert.equal(await inside.locator('h1').evaluate((heading) => heading.hasAttribute('onclick')), false);
        assert.equal(await inside.locator('script').count(), 0);

        // Tab to "+" and zoom in; Shift+Tab wraps from the close button to the last control.
        const zoom = viewer.getByTestId('storyboard-zoom');
        const before = await zoom.innerText();
        for (let step = 0; step < 3; step += 1) await page.keyboard.press('Tab');
        assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), '缩小');
        await page.keyboard.press('Tab');
        await page.keyboard.press('Enter');
        assert.notEqual(await zoom.innerText(), before);
        await viewer.getByRole('button', { name: '关闭' }).focus();
        await page.keyboard.press('Shift+Tab');
        assert.equal(await page.evaluate(() => document.activeElement?.textContent), '在浏览器中打开');
        await page.keyboard.press('Enter');
        await page.waitForFunction(() => window.__fakeHost.calls.some((call) => call.command === 'open_storyboard'));
        await viewer.getByRole('button', { name: '适应' }).click();
        await shoot(page, page.locator('.corvi-storyboard-viewer'), `storyboard-viewer-${language}`);

        await page.keyboard.press('Escape');
        await viewer.waitFor({ state: 'detached' });
        await page.waitForFunction(() => document.activeElement?.getAttribute('aria-label') === '打开分镜: Launch teaser');
        assert.deepEqual(unexpected(problems), []);
      } finally {
        await close();
      }
    });
  }
});

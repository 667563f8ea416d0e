// The thread's cards in Chromium against the fake host, signed in, with
// fixture conversations in its store: a question answered by its letter key,
// a plan approved by Ctrl+Enter after its countdown paused, and every card
// (images, generated image with its reuse strip, the generating dots, viewed
// frames, delivered files, memory notes, questions, answers and approvals) in
// both languages and themes with axe-core (screenshots kept in test-results).
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { describe, it } from 'node:test';
import { fakeHostSuite, openFakeHostPage, requireBuild, results, seriousViolations } from './browser.mjs';

requireBuild();
const suite = fakeHostSuite();
const TIMEOUT = { timeout: 120_000 };

const at = (minute, second = 0) => new Date(Date.UTC(2026, 0, 1, 9, minute, second)).toISOString();
const user = (text, minute) => ({ type: 'conversation.message', role: 'user', text, createdAt: at(minute) });
const agent = (text, minute) => ({ type: 'conversation.message', role: 'assistant', text, createdAt: at(minute, 30) });
const started = (id, name, args, minute) => ({ type: 'tool.started', call: { id, name, arguments: args, startedAt: at(minute, 5) } });
const completed = (callId, minute, output) => ({ type: 'tool.completed', callId, result: { summary: 'Done', output, completedAt: at(minute, 8) } });
const finished = (minute) => ({
  type: 'task.completed',
  result: { title: 'AgentLoop Completed', summary: '', kind: 'turn', affectedItems: [], stats: [], followUps: [], completedAt: at(minute, 40) },
});

const mediaEvents = [
  user('Make a title card and check it', 0),
  started('g1', 'generate_image', { prompt: 'A paper-cut fox in a misty forest, warm morning light', size: 'landscape' }, 0),
  completed('g1', 0, {
    ok: true,
    data: { path: '/work/out/fox.png', source: 'reused', reuse: { itemId: 'lib-4', fit: 0.93 }, creditsSaved: 12, clientJobId: 'job-1', width: 1536, height: 1024, quality: 'high', credits: 0 },
  }),
  started('v1', 'view_frames', { target: { comp: { id: 2, name: 'Title' } } }, 0),
  completed('v1', 0, { ok: true, data: { review: { sheetPath: '/work/out/sheet.png', frames: [{ time: 1.5 }] } } }),
  started('s1', 'snapshot_frame', {}, 0),
  completed('s1', 0, { ok: true, data: { pngPath: '/work/out/frame-2s.png', time: 2, comp: { id: 2, name: 'Title' } } }),
  started('m1', 'remember', { text: 'Titles use Geist' }, 0),
  completed('m1', 0, { ok: true, data: { action: 'append', scope: 'project', text: 'Titles use Geist, 96 px' } }),
  started('d1', 'deliver_files', { paths: ['/work/out/title.jsx', '/work/out/gone.mov'] }, 0),
  completed('d1', 0, { ok: true, data: { projectDirectory: '/work', files: [{ path: '/work/out/title.jsx' }, { path: '/work/out/gone.mov' }] } }),
  agent('The title card is ready and checked at 1.5 s and 2 s.', 0),
  finished(0),
  user('Package it as a Skill', 1),
  started('d2', 'deliver_files', { paths: ['/work/skills/title-card'] }, 1),
  completed('d2', 1, { ok: true, data: { files: [{ path: '/work/skills/title-card' }] } }),
  agent('Here is the Skill.', 1),
  finished(1),
  user('And a background, please', 2),
  started('g2', 'generate_image', { prompt: 'Soft gradient background' }, 2),
  { type: 'tool.progress', callId: 'g2', progress: 0.55, phase: 'generating', meta: { width: 1536, height: 1024 } },
];

const questionEvents = [
  user('Restyle the lower third', 0),
  {
    type: 'user_input.requested',
    request: { id: 'q-old', title: 'Corvi needs more input.', questions: ['Keep the font', 'Revise the font'] },
    createdAt: at(0, 10),
  },
  { type: 'user_input.resolved', requestId: 'q-old', answer: 'Revise the font', createdAt: at(0, 20) },
  agent('Understood.', 0),
  finished(0),
  user('Now the colours', 1),
  {
    type: 'user_input.requested',
    request: { id: 'q1', title: 'Which palette?', questions: ['Soft pastels', 'Bold primaries', 'Neon on black'], images: ['/work/out/palette.png'] },
    createdAt: at(1, 10),
  },
];

const approvalEvents = [
  user('Build the intro', 0),
  {
    type: 'user_input.requested',
    request: {
      id: 'a1',
      title: 'Intro build',
      questions: [],
      planApproval: {
        planId: 'plan-1',
        title: 'Build the intro',
        explanation: 'Three steps; nothing changes until you approve.',
        status: 'active',
        updatedAt: at(0, 5),
        approval: 'pending',
        steps: [
          { id: 's1', title: 'Read the comp', step: 'Read the Intro comp\nand its layers', kind: 'read', status: 'pending' },
          { id: 's2', step: 'Animate the logo', kind: 'edit', status: 'pending' },
          { id: 's3', step: 'Check three frames', kind: 'verify', status: 'pending' },
        ],
      },
    },
    createdAt: at(0, 10),
  },
];

const conversation = (id, title, events, minute) => ({
  meta: { id, title, modelId: 'corvi-lite', corviAvatar: 'corvi', status: 'done', createdAt: at(0), updatedAt: at(40 + minute) },
  events,
});

// Runs before the page: answers the commands the cards call (descriptions,
// thumbnails, a Skill cover) as soon as the fake host exists.
function cardCommands() {
  const picture = (hue) =>
    `data:image/svg+xml;base64,${btoa(
      `<svg xmlns="http://www.w3.org/2000/svg" width="192" height="128"><defs><linearGradient id="g"><stop offset="0" stop-color="hsl(${hue},70%,55%)"/><stop offset="1" stop-color="hsl(${hue + 60},70%,35%)"/></linearGradient></defs><rect width="192" height="128" fill="url(#g)"/><circle cx="120" cy="60" r="28" fill="hsl(${hue + 180},60%,80%)"/></svg>`,
    )}`;
  const described = {
    '/work/out/title.jsx': { exists: true, kind: 'script', size: 4812 },
    '/work/skills/title-card': { exists: true, kind: 'skill', displayName: 'Title card', summary: 'Builds an animated title card from a text layer.', coverPath: '/work/skills/title-card/cover.png', hasReport: true },
  };
  let host;
  Object.defineProperty(window, '__fakeHost', {
    configurable: true,
    get: () => host,
    set(value) {
      host = value;
      host.handle('describe_local_files', (args) => args.paths.map((path) => ({ path, exists: false, ...described[path] })));
      host.handle('read_local_image_thumbnail', (args) => ({ ok: true, dataUrl: picture(args.request.path.length * 37), width: 192, height: 128 }));
      host.handle('read_local_image_reference', () => ({
        mimeType: 'image/png',
        bytes: Array.from(atob('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkaPj/HwAFBQIAX8jx0gAAAABJRU5ErkJggg=='), (c) => c.charCodeAt(0)),
      }));
    },
  });
  localStorage.setItem('corvi.desktop.settings.v1', JSON.stringify({ planAutoApproveSeconds: 10 }));
}

async function openCards(active, { language } = {}) {
  const setup = {
    scenario: { signedIn: true },
    thread: { active },
    conversations: [conversation('c-media', 'Media', mediaEvents, 3), conversation('c-question', 'Question', questionEvents, 2), conversation('c-approval', 'Approval', approvalEvents, 1)],
  };
  const opened = await openFakeHostPage(suite, { setup, language, initScript: cardCommands });
  await opened.page.getByTestId('conversation-thread').getByTestId('thread-turn').first().waitFor();
  return opened;
}


// Checks a view in both themes and keeps a picture of each.
async function checkThemes(page, name, selector = '[data-testid="workspace-scroll"]') {
  for (const theme of ['dark', 'light']) {
    await page.evaluate((theme) => (document.documentElement.dataset.theme = theme), theme);
    assert.deepEqual(await seriousViolations(page, selector), [], `${name} ${theme}`);
    await page.locator(selector).screenshot({ path: join(results, `cards-${name}-${theme}.png`) });
  }
}

const calmed = (page) => page.addStyleTag({ content: '*, *::before, *::after { animation-duration: 0s !important; transition-duration: 0s !important; }' });

describe('thread cards', () => {
  it('answers a question by its letter key and shows the answer row', TIMEOUT, async () => {
    const { page, problems, close } = await openCards('c-question');
    try {
      const card = page.getByTestId('user-input-card');
      await card.waitFor();
      // Keys typed into the composer stay the composer's; these go to the page.
      await card.getByRole('heading').click();
      await page.keyboard.press('ArrowDown');
      assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'ASoft pastels');
      await page.keyboard.press('ArrowUp');
      assert.match(await page.evaluate(() => document.activeElement?.textContent ?? ''), /Other…$/);
      await page.keyboard.press('d');
      await page.getByRole('textbox', { name: 'Your answer' }).waitFor();
      await page.keyboard.press('Escape');
      await page.getByRole('button', { name: /Other…/ }).waitFor();
      await page.keyboard.press('b');
      const resolved = page.getByTestId('user-input-resolved').last();
      await resolved.getByText('Bold primaries').waitFor();
      await card.waitFor({ state: 'detached' });
      await resolved.getByRole('button').click();
      await resolved.getByTestId('user-input-resolved-detail').waitFor();
      assert.deepEqual(problems, []);
    } finally {
      await close();
    }
  });

  it('pauses the approval countdown on a key and approves with Ctrl+Enter', TIMEOUT, async () => {
    const { page, problems, close } = await openCards('c-approval');
    try {
      const countdown = page.getByTestId('plan-countdown');
      await countdown.getByText(/Starting in \d+ seconds/).waitFor();
      await page.keyboard.press('Shift');
      await countdown.getByText('Auto-approval paused').waitFor();
      assert.equal(await page.getByTestId('failure-card').count(), 0);
      await page.keyboard.press('Control+Enter');
      // No run waits for this approval here, so the store reports the answer detached.
      await page.getByTestId('failure-card').waitFor();
      await page.getByTestId('plan-approval-card').getByRole('button', { name: /Approve/ }).and(page.locator(':disabled')).waitFor();
      assert.deepEqual(problems, []);
    } finally {
      await close();
    }
  });

  for (const language of ['en', 'zh-CN']) {
    it(`draws every card in ${language}, both themes, without serious axe violations`, TIMEOUT, async () => {
      const { page, problems, close } = await openCards('c-media', { language });
      try {
        await calmed(page);
        await page.setViewportSize({ width: 1280, height: 3200 });
        await page.getByTestId('tool-call-group').last().getByTestId('tool-call-row').getByRole('button').first().click();
        await page.getByTestId('generating-image-card').waitFor();
        for (const id of ['frame-strip', 'memory-feedback', 'deliverable-card']) await page.getByTestId(id).first().waitFor();
        assert.equal(await page.getByTestId('deliverable-card').count(), 2);
        // The first turn's tool group opened, with the generated image and the reuse strip.
        await page.getByTestId('tool-call-group').first().getByRole('button').first().click();
        await page.getByTestId('reuse-strip').waitFor();
        await page.getByTestId('tool-call-row').filter({ has: page.getByTestId('reuse-strip') }).getByRole('button').first().click();
        await page.getByTestId('generated-asset-card').waitFor();
        await page.getByTestId('image-card').first().hover();
        await checkThemes(page, `media-${language}`);

        assert.deepEqual(problems, []);
      } finally {
        await close();
      }
      const question = await openCards('c-question', { language });
      try {
        await calmed(question.page);
        await question.page.getByTestId('user-input-card').waitFor();
        await question.page.getByTestId('user-input-resolved').first().getByRole('button').click();
        await checkThemes(question.page, `question-${language}`);
        await question.page.getByTestId('user-input-card').getByRole('button', { name: /Other…|其他…/ }).click();
        await checkThemes(question.page, `question-typing-${language}`, '[data-testid="user-input-card"]');
        assert.deepEqual(question.problems, []);
      } finally {
        await question.close();
      }
      const approval = await openCards('c-approval', { language });
      try {
        await calmed(approval.page);
        const card = approval.page.getByTestId('plan-approval-card');
        await card.waitFor();
        await card.screenshot({ path: join(results, `cards-approval-countdown-${language}.png`) });
        await approval.page.keyboard.press('Shift');
        await approval.page.getByText(/Auto-approval paused|自动批准已暂停/).waitFor();
        await checkThemes(approval.page, `approval-${language}`, '[data-testid="plan-approval-card"]');
        assert.deepEqual(approval.problems, []);
      } finally {
        await approval.close();
      }
    });
  }
});

// Sending with a 10,000-event conversation open, in Chromium against the fake
// host and a scripted harness: the time from Enter to the user's message
// painted, and from a harness delta's arrival to the streamed text painted
// (p50 and p99; the answer's reveal paces the text, so this includes its
// catching up), each against a bare page in the same browser that appends
// the same text to one element on the same event.
// Prints "<case>: ours/peer = X.XX (ours …, peer …)".
//
//   node bench/ui/send.mjs [sends]      (after "npm run build" in ui/)
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { report } from './ratio.mjs';

const uiRoot = resolve(dirname(fileURLToPath(import.meta.url)), '../../ui');
const browserKit = await import(pathToFileURL(join(uiRoot, 'e2e/browser.mjs')).href);
browserKit.requireBuild();
const sends = Number(process.argv[2] ?? 20);

// A long finished conversation: prompts, tool calls, streamed and final answers.
function longConversation(size) {
  const events = [];
  for (let n = 0; events.length < size; n += 1) {
    const at = new Date(Date.UTC(2026, 0, 1, 0, 0, n)).toISOString();
    events.push({ type: 'conversation.message', role: 'user', text: `Prompt ${n}`, createdAt: at });
    events.push({ type: 'tool.started', call: { id: `c${n}`, name: 'get_project_info', arguments: {} }, createdAt: at });
    events.push({ type: 'tool.completed', callId: `c${n}`, result: { summary: 'Read.' }, createdAt: at });
    events.push({ type: 'conversation.message', role: 'assistant', text: 'word '.repeat(16), messageId: `m${n}`, createdAt: at });
    events.push({ type: 'task.completed', result: { title: 'Done', summary: 'Done.', affectedItems: [], stats: [], followUps: [], kind: 'turn' }, createdAt: at });
  }
  return events.slice(0, size);
}

const REPLY = Array.from({ length: 40 }, (_, n) => `word${n} `).join('');
const [browser, server, hostScript] = await Promise.all([browserKit.launchChromium(), browserKit.serveDist(browserKit.dist), browserKit.fakeHostScript()]);

// The page's clock of the next paint, and the deliveries of harness deltas.
const measuring = () => {
  window.__painted = () => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => done(performance.now()))));
  window.__enter = [];
  window.__deltas = [];
};

async function ours() {
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  const page = await context.newPage();
  const conversation = { meta: { id: 'long', title: 'Long', modelId: 'corvi-lite', corviAvatar: 'corvi', status: 'done', updatedAt: '2026-02-01T00:00:00.000Z' }, events: longConversation(10_000) };
  await page.addInitScript(
    ({ commands, conversation, reply }) =>
      (window.__fakeHostSetup = { commands, scenario: { signedIn: true }, composer: {}, conversations: [conversation], harness: { reply, stepMs: 50 } }),
    { commands: browserKit.appCommands(), conversation, reply: REPLY },
  );
  await page.addInitScript(hostScript);
  // The desktop host answers a command as a task of its own, not at once.
  await page.addInitScript(() => {
    const bridge = window.__CORVI_BRIDGE__;
    const invoke = bridge.invoke;
    bridge.invoke = (command, args) => new Promise((next) => setTimeout(next, 0)).then(() => invoke(command, args));
  });
  await page.addInitScript(measuring);
  await page.goto(server.url);
  await page.getByTestId('composer-editor').waitFor();
  // A new account meets the first-run guide over the workspace: skip it as a
  // user does, so the measured keys reach the composer.
  await page.getByTestId('onboarding-skip').click();
  await page.getByTestId('onboarding-flow').waitFor({ state: 'detached' });
  await page.getByTestId('thread-turn').first().waitFor({ timeout: 120_000 });
  // Each delivered delta: when it arrived and how long the streamed text is with it.
  await page.evaluate(() => {
    const deliver = window.__fakeHost.deliver;
    window.__pending = 0;
    // The answer of the newest prompt's turn, streaming or finished: the
    // reveal may still be catching up after the turn has ended.
    const answer = (prompt) => {
      const turn = [...document.querySelectorAll('[data-testid=thread-turn]')].findLast((item) =>
        [...item.querySelectorAll('[data-testid=user-message]')].some((message) => message.textContent?.includes(prompt)),
      );
      return [...(turn?.querySelectorAll('[data-testid=assistant-message], [data-testid=final-answer]') ?? [])].at(-1)?.textContent ?? '';
    };
    let streamed = '';
    window.__fakeHost.deliver = (event, payload) => {
      const start = performance.now();
      if (payload?.type === 'assistant.delta') streamed += String(payload.payload.delta);
      else if (payload?.type === 'session.ready' || payload?.type === 'turn.completed') streamed = '';
      deliver(event, payload);
      if (payload?.type !== 'assistant.delta') return;
      // Markdown drops the trailing blank of the text so far.
      const wanted = streamed.trimEnd().length;
      const prompt = window.__prompt;
      const check = () => {
        if (answer(prompt).length < wanted) return requestAnimationFrame(check);
        window.__painted().then((end) => {
          window.__deltas.push(end - start);
          window.__pending -= 1;
        });
      };
      window.__pending += 1;
      queueMicrotask(check);
    };
  });
  const editor = page.getByTestId('composer-editor');
  for (let n = 0; n < sends; n += 1) {
    await editor.click();
    const prompt = `Measure ${n}`;
    await page.keyboard.type(prompt);
    await page.evaluate((prompt) => {
      window.__prompt = prompt;
      document.addEventListener(
        'keydown',
        (event) => {
          const start = event.timeStamp;
          const seen = () => [...document.querySelectorAll('[data-testid=user-message]')].some((item) => item.textContent?.includes(prompt));
          const wait = () => (seen() ? window.__painted().then((end) => window.__enter.push(end - start)) : requestAnimationFrame(wait));
          wait();
        },
        { capture: true, once: true },
      );
    }, prompt);
    await page.keyboard.press('Enter');
    await page.waitForFunction((n) => window.__enter.length > n, n);
    await page.locator('[data-testid=composer-send][data-action=send]').waitFor({ timeout: 60_000 });
  }
  // The last answer's reveal may still be catching up.
  await page.waitForFunction(() => window.__pending === 0);
  const result = await page.evaluate(() => ({ enter: window.__enter, deltas: window.__deltas }));
  await context.close();
  return result;
}

// The peer: a bare page that appends the typed text to one element on Enter,
// and each delta's text to one element on the same window event.
async function peer() {
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  const page = await context.newPage();
  await page.setContent('<input id="input"><div id="thread"></div><div id="stream"></div>');
  await page.evaluate(measuring);
  await page.evaluate(() => {
    const input = document.getElementById('input');
    input.addEventListener('keydown', (event) => {
      if (event.key !== 'Enter') return;
      const start = event.timeStamp;
      const line = document.createElement('p');
      line.textContent = input.value;
      document.getElementById('thread').append(line);
      input.value = '';
      window.__painted().then((end) => window.__enter.push(end - start));
    });
    window.addEventListener('corvi-harness-event', (event) => {
      const start = performance.now();
      document.getElementById('stream').append(event.detail.delta);
      window.__painted().then((end) => window.__deltas.push(end - start));
    });
  });
  for (let n = 0; n < sends; n += 1) {
    await page.locator('#input').click();
    await page.keyboard.type(`Measure ${n}`);
    await page.keyboard.press('Enter');
    await page.waitForFunction((n) => window.__enter.length > n, n);
    for (const delta of REPLY.split(/(?<= )/)) {
      await page.evaluate((delta) => window.dispatchEvent(new CustomEvent('corvi-harness-event', { detail: { delta } })), delta);
    }
  }
  const result = await page.evaluate(async () => {
    await window.__painted();
    return { enter: window.__enter, deltas: window.__deltas };
  });
  await context.close();
  return result;
}

const percentile = (samples, share) => {
  const sorted = [...samples].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * share))];
};

const mine = await ours();
const theirs = await peer();
console.log(`with a 10,000-event conversation open; ${sends} sends, ${mine.deltas.length} deltas (peer ${theirs.deltas.length})`);
for (const [name, key] of [
  ['Enter to user message painted', 'enter'],
  ['harness delta to paint', 'deltas'],
]) {
  report(`${name}, p50`, percentile(mine[key], 0.5), percentile(theirs[key], 0.5));
  report(`${name}, p99`, percentile(mine[key], 0.99), percentile(theirs[key], 0.99));
}
await browser.close();
await server.close();

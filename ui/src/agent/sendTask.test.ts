// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { ConversationEvent } from '../conversation/model';
import type { FakeHost } from '../fake-bridge/fakeHost';
import { type HarnessScript, scriptHarness } from '../fake-bridge/harnessScript';
import { installRevisionedStore, type RevisionedStore } from '../fake-bridge/revisionedStore';
import { useAuthStore } from '../session/store';
import { waitForPendingSaves } from '../stores/conversationStorage';
import { queuedMessages, resetSendFlags } from '../stores/sendQueue';
import { PERF_TURN_PREFIX } from '../stores/turnPerf';
import { applyConversationEvent, useWorkspaceStore } from '../stores/workspace';
import { initialMembers } from '../stores/workspaceState';
import { removeFakeBridge } from '../test/fakeBridge';
import { callsOf, signedInHost, TEST_USER } from '../test/signedIn';
import { askPlanApproval } from '../conversation/plan';
import { HIDDEN_FRAME_MS } from './liveEventQueue';
import { installSending, RUNNING_SAVE_MS } from './sendTask';
import { newRecord, resetSessionTable, sessions } from './sessionTable';

vi.mock('../session/store', async (original) => ({
  ...(await original<typeof import('../session/store')>()),
  isAuthGenerationCurrent: () => true,
}));

const members = () => useWorkspaceStore.getState();
const conversation = (id: string) => members().sessions.find((item) => item.id === id)!;
const typesOf = (id: string) => conversation(id).events.map((event) => event.type);
const settle = () => vi.advanceTimersByTimeAsync(0);
const sentTurns = () => callsOf(host, 'harness_send_turn').map((call) => [call.args.sessionId, call.args.prompt]);

let host: FakeHost;
let store: RevisionedStore;
// The turns each conversation's scripted harness received, by run id.
const runs = new Map<string, { runId: string; script: HarnessScript }>();

function storeConversation(id: string, extra: Record<string, unknown> = {}) {
  store.account('user-7').conversations.set(id, {
    meta: { id, title: id, modelId: 'corvi-lite', corviAvatar: 'corvi', status: 'done', updatedAt: `2026-01-0${id === 'a' ? 2 : 1}T00:00:00.000Z`, ...extra },
    revision: 1,
    events: [{ type: 'conversation.message', role: 'user', text: `hello ${id}` }],
    archived: false,
  });
}

async function hydrate() {
  useWorkspaceStore.setState(initialMembers());
  await members().hydrate({ force: true });
  await waitForPendingSaves();
  for (const id of ['a', 'b']) {
    scriptHarness(host, { sessionId: id, onTurn: ({ runId }, script) => runs.set(id, { runId, script }) });
  }
}

const emit = (id: string, type: string, payload: Record<string, unknown> = {}) => runs.get(id)!.script.emit(type, payload, runs.get(id)!.runId);
const complete = async (id: string, text = 'Done.') => {
  emit(id, 'assistant.message', { messageId: 'm', text });
  emit(id, 'turn.completed', { stopReason: 'end_turn', summary: text });
  await settle();
};

// Sends from conversation `id` and waits until the harness got the turn (or 50 settles).
async function send(id: string, text: string) {
  if (members().activeSessionId !== id) await members().selectSession(id);
  const before = runs.get(id)?.runId;
  const done = members().runTask(text);
  for (let step = 0; step < 50 && runs.get(id)?.runId === before; step += 1) await settle();
  return { done };
}

beforeEach(async () => {
  localStorage.clear();
  runs.clear();
  resetSendFlags();
  host = signedInHost();
  store = installRevisionedStore(host);
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  installSending();
  storeConversation('a');
  storeConversation('b');
  await hydrate();
  vi.useFakeTimers();
});

afterEach(async () => {
  resetSessionTable();
  vi.useRealTimers();
  removeFakeBridge();
});

describe('sending and the queue', () => {
  it('marks the turn wrapper\'s phases in the developer performance log, in order', async () => {
    useWorkspaceStore.setState({ settings: { ...members().settings, developerMode: true } });
    const info = vi.spyOn(console, 'info').mockImplementation(() => {});
    const { done } = await send('a', 'Fix the title');
    await complete('a');
    await done;
    const phases = info.mock.calls
      .map(([line]) => String(line))
      .filter((line) => line.startsWith(PERF_TURN_PREFIX))
      .map((line) => JSON.parse(line.slice(PERF_TURN_PREFIX.length)).phase as string);
    const order = ['send', 'composer.persisted', 'run.begin', 'state.persisted', 'harness.enter', 'harness.send', 'turn.started'];
    expect(phases.filter((phase) => order.includes(phase))).toEqual(order);
  });

  it('queues a send while another conversation runs and sends it when that turn ends', async () => {
    const { done: first } = await send('a', 'Fix the title');
    expect(members().isRunning).toBe(true);
    await members().selectSession('b');
    members().setDraft('Then the credits');
    await members().runTask();
    expect(queuedMessages(conversation('b')).map((message) => message.draft)).toEqual(['Then the credits']);
    expect(members().draft).toBe('');
    expect(sentTurns().map(([id, prompt]) => [id, String(prompt).split('\n')[0]])).toEqual([['a', 'Fix the title']]);
    await complete('a');
    await first;
    for (let step = 0; step < 50 && !runs.has('b'); step += 1) await settle();
    expect(sentTurns().map(([id]) => id)).toEqual(['a', 'b']);
    expect(sentTurns()[1]![1]).toContain('Then the credits');
    expect(queuedMessages(conversation('b'))).toEqual([]);
  });

  it('sends nothing queued after a reload until the user sends once', async () => {
    storeConversation('b', { queuedMessages: [{ id: 'q-1', draft: 'Left over', attachments: [], selectedReferences: [], selectedSkills: [] }] });
    vi.useRealTimers();
    await hydrate();
    vi.useFakeTimers();
    await settle();
    expect(sentTurns()).toEqual([]);
    await members().selectSession('b');
    void members().runTask('And this');
    for (let step = 0; step < 50 && !runs.has('b'); step += 1) await settle();
    expect(sentTurns().map(([, prompt]) => String(prompt).split('\n')[0])).toEqual(['Left over']);
    expect(queuedMessages(conversation('b')).map((message) => message.draft)).toEqual(['And this']);
  });

  it('edit swaps the queued message with a non-blank composer, and fills a blank one', async () => {
    await send('a', 'Running');
    members().setDraft('queued one');
    await members().runTask();
    const [queued] = queuedMessages(conversation('a'));
    members().setDraft('in the composer');
    members().editQueuedMessage(queued!.id);
    expect(members().draft).toBe('queued one');
    expect(queuedMessages(conversation('a')).map((message) => message.draft)).toEqual(['in the composer']);
    members().setDraft('');
    members().editQueuedMessage(queuedMessages(conversation('a'))[0]!.id);
    expect(members().draft).toBe('in the composer');
    expect(queuedMessages(conversation('a'))).toEqual([]);
  });
});

describe('the queue and a conversation whose history cannot be loaded', () => {
  it.each([
    ['loads', true],
    ['cannot be loaded', false],
  ])('a listed conversation with a queue that %s holds no other queue', async (_name, loads) => {
    const queued = [{ id: 'q-c', draft: 'Third task', attachments: [], selectedReferences: [], selectedSkills: [] }];
    storeConversation('c', { queuedMessages: queued, queuedMessageCount: 1 });
    host.handle('load_conversation', (args) => {
      const stored = store.account('user-7').conversations.get(String(args.id));
      if (!stored || (args.id === 'c' && !loads)) throw 'conversation_damaged';
      return { meta: stored.meta, revision: stored.revision, events: stored.events };
    });
    vi.useRealTimers();
    await hydrate();
    vi.useFakeTimers();
    expect(conversation('c').historyLoaded).toBe(false);
    const { done } = await send('a', 'First task');
    members().setDraft('Second task');
    await members().runTask();
    const first = runs.get('a')!.runId;
    await complete('a');
    await done;
    for (let step = 0; step < 50 && runs.get('a')!.runId === first; step += 1) await settle();
    expect(sentTurns().map(([id, prompt]) => [id, String(prompt).split('\n')[0]])).toEqual([
      ['a', 'First task'],
      ['a', 'Second task'],
    ]);
    expect(conversation('c').historyLoaded !== false).toBe(loads);
    expect(queuedMessages(conversation('a'))).toEqual([]);
  });
});

describe('steering and stopping', () => {
  it.each([
    ['accepted', true],
    ['refused', false],
  ])('a %s steer', async (_name, accepted) => {
    host.handle('harness_inject', (args) => {
      queueMicrotask(() => emit('a', 'input.injected', { messageId: args.messageId, accepted }));
      return null;
    });
    await send('a', 'Running');
    members().setDraft('Make it blue');
    await members().runTask();
    const [queued] = queuedMessages(conversation('a'));
    await members().steerQueuedMessage(queued!.id);
    const steered = conversation('a').events.filter((event) => event.steer === true);
    if (accepted) {
      expect(steered).toMatchObject([{ role: 'user', text: 'Make it blue', messageId: queued!.id }]);
      expect(queuedMessages(conversation('a'))).toEqual([]);
    } else {
      expect(steered).toEqual([]);
      expect(queuedMessages(conversation('a')).map((message) => message.id)).toEqual([queued!.id]);
    }
  });

  it('stop records "Task Cancelled" once and tells the sidecar', async () => {
    const { done: turn } = await send('a', 'Never ends');
    await members().cancelRun();
    await members().cancelRun();
    await turn;
    await settle();
    const failures = conversation('a').events.filter((event) => event.type === 'task.failed');
    expect(failures).toMatchObject([{ error: { title: 'Task Cancelled', code: 'client_cancelled', kind: 'cancelled' } }]);
    expect(members().isRunning).toBe(false);
    expect(callsOf(host, 'harness_cancel')).toHaveLength(1);
    expect(callsOf(host, 'cancel_agent_run')).toHaveLength(1);
  });

  it('a retry during the live turn becomes a steer; during another conversation it heads the queue', async () => {
    host.handle('harness_inject', (args) => {
      queueMicrotask(() => emit('a', 'input.injected', { messageId: args.messageId, accepted: true }));
      return null;
    });
    await send('a', 'Running');
    await members().runTask('Try again', { recovery: true });
    expect(conversation('a').events.filter((event) => event.steer === true)).toMatchObject([{ text: 'Try again' }]);
    expect(sentTurns()).toHaveLength(1);
    await members().selectSession('b');
    members().setDraft('queued first');
    await members().runTask();
    await members().runTask('Retry here', { recovery: true });
    expect(queuedMessages(conversation('b')).map((message) => message.draft)).toEqual(['Retry here', 'queued first']);
  });
});

describe('live events', () => {
  const progress = (seen: number) => ({ event: { type: 'tool.progress', callId: 'call-1', progress: seen / 10 } });

  it('passes the latest progress event per call and second, and a completion resets the limit', async () => {
    await send('a', 'Look');
    emit('a', 'tool.started', { toolCallId: 'call-1', toolName: 'get_project_info' });
    emit('a', 'client_tool.progress', progress(1));
    emit('a', 'client_tool.progress', progress(2));
    await vi.advanceTimersByTimeAsync(HIDDEN_FRAME_MS + 1000);
    emit('a', 'client_tool.progress', progress(3));
    emit('a', 'tool.completed', { toolCallId: 'call-1', toolName: 'get_project_info', output: { ok: true, data: {} } });
    emit('a', 'tool.started', { toolCallId: 'call-1', toolName: 'get_project_info' });
    emit('a', 'client_tool.progress', progress(4));
    await vi.advanceTimersByTimeAsync(HIDDEN_FRAME_MS);
    const shown = members().state.events.filter((event) => event.type === 'tool.progress');
    expect(shown.map((event: ConversationEvent) => event.progress)).toEqual([0.2, 0.3, 0.4]);
  });

  it('merges the final list without adding a live event twice', async () => {
    const { done: turn } = await send('a', 'Look');
    emit('a', 'tool.started', { toolCallId: 'call-1', toolName: 'get_project_info' });
    emit('a', 'tool.completed', { toolCallId: 'call-1', toolName: 'get_project_info', output: { ok: true, summary: 'Read.', data: {} } });
    await complete('a', 'All read.');
    await turn;
    const types = typesOf('a').slice(1);
    expect(types).toEqual(['conversation.message', 'tool.started', 'tool.completed', 'conversation.message', 'task.completed']);
    expect(members().isRunning).toBe(false);
  });

  it('stops the title polls when the account changes', async () => {
    useWorkspaceStore.setState({ settings: { ...members().settings, autoRenameSessions: true } });
    const { done: turn } = await send('a', 'Look');
    await complete('a');
    await turn;
    const refreshes = () => callsOf(host, 'backend_list_conversations').length;
    await vi.advanceTimersByTimeAsync(1000);
    const afterFirstPoll = refreshes();
    expect(afterFirstPoll).toBeGreaterThan(0);
    useAuthStore.setState({ status: 'signedIn', session: { accessToken: 'access-2', refreshToken: 'refresh-2' }, user: { ...TEST_USER, id: 'someone-else' } });
    await vi.advanceTimersByTimeAsync(40_000);
    expect(refreshes()).toBe(afterFirstPoll);
  });

  it('puts the composer content back after a credit failure', async () => {
    host.handle('backend_get_credits', () => {
      throw JSON.stringify({ code: 'insufficient_credits', marker: 'corvi_backend_command_error_v1', message: 'Not enough credits', retryable: false, status: 402 });
    });
    await members().selectSession('a');
    members().setDraft('Costly work');
    await members().runTask();
    await settle();
    expect(members().draft).toBe('Costly work');
    expect(conversation('a').events.at(-1)).toMatchObject({ type: 'task.failed', error: { code: 'insufficient_credits' } });
    expect(conversation('a').status).toBe('warning');
  });
});

describe('what a live turn saves', () => {
  const stored = (id: string) => store.account('user-7').conversations.get(id)!;

  it('saves streamed answer text with the debounced save, before the answer ends', async () => {
    await send('a', 'Write a long answer');
    for (const delta of ['The title ', 'moves in ', 'from the left']) emit('a', 'assistant.delta', { messageId: 'm-1', delta });
    await vi.advanceTimersByTimeAsync(5000);
    await waitForPendingSaves();
    const deltas = stored('a').events.filter((event) => (event as ConversationEvent).type === 'conversation.message.delta') as ConversationEvent[];
    expect(deltas.map((event) => event.delta).join('')).toBe('The title moves in from the left');
  });

  it('saves an answer that streams without a pause every few seconds', async () => {
    await send('a', 'Write a long answer');
    const savedText = () =>
      (stored('a').events as ConversationEvent[])
        .filter((event) => event.type === 'conversation.message.delta')
        .map((event) => event.delta)
        .join('');
    let sent = '';
    for (let piece = 0; piece < 100; piece += 1) {
      emit('a', 'assistant.delta', { messageId: 'm-1', delta: `${piece} ` });
      sent += `${piece} `;
      await vi.advanceTimersByTimeAsync(50);
    }
    await waitForPendingSaves();
    // Five seconds of a stream that never stops: what streamed until a save at most RUNNING_SAVE_MS ago is kept.
    expect(sent.startsWith(savedText())).toBe(true);
    expect(savedText().split(' ').length - 1).toBeGreaterThanOrEqual(100 - RUNNING_SAVE_MS / 50 - 2);
  });

  it('records and saves the waiting run while a question waits', async () => {
    await send('a', 'Ask me first');
    const { runId } = runs.get('a')!;
    emit('a', 'request_user_input', { requestId: 'q-2', title: 'Which comp?', questions: [{ question: 'Which comp?', options: [{ label: 'Main' }] }] });
    await settle();
    await waitForPendingSaves();
    expect(members().state.pendingUserInput?.id).toBe('q-2');
    expect(members().pendingRun).toMatchObject({ prompt: 'Ask me first', localRunId: runId, heldToolResults: [] });
    expect(conversation('a').pendingRun).toEqual(members().pendingRun);
    expect(JSON.stringify(stored('a').meta.pendingRun)).toBe(JSON.stringify(members().pendingRun));
  });
});

describe('answers to questions', () => {
  const ask = (planApproval?: boolean) =>
    applyConversationEvent(
      {
        type: 'user_input.requested',
        request: { id: 'q-1', title: 'Which comp?', questions: ['Which comp?'], ...(planApproval ? { planApproval: { planId: 'p', title: 'P', steps: [], status: 'active', updatedAt: '' } } : {}) },
      },
      'a',
      'none',
    );
  const lastFailure = () => conversation('a').events.findLast((event) => event.type === 'task.failed')?.error as { recoveryActions?: string[] } | undefined;

  beforeEach(async () => {
    await members().selectSession('a');
    host.handle('harness_claim_client_tool', (args) => ({ requestId: args.requestId, phase: 'answer', claimEpoch: 1 }));
  });

  const plan = { planId: 'p', title: 'P', steps: [], status: 'active' as const, updatedAt: '' };
  // Each case arranges the question it answers and names its id.
  const question = (planApproval = false) => () => (ask(planApproval), 'q-1');
  it.each([
    ['a restored question goes to the harness', () => (sessions.set('a', newRecord({ restoredQuestions: new Set(['q-1']) })), question()()), 'harness_client_tool_result', undefined],
    [
      'a waiting plan approval takes the answer',
      () => {
        let id = '';
        void askPlanApproval(plan, (event) => {
          id = String((event.request as { id: string }).id);
          applyConversationEvent(event, 'a', 'none');
        });
        return id;
      },
      undefined,
      undefined,
    ],
    ['a plan approval nobody waits for fails', question(true), undefined, ['Run again']],
    ["the conversation's own session gets the answer", () => (sessions.set('a', newRecord({ notificationRun: 'n-1' })), question()()), 'harness_answer', undefined],
    ['an answer with nowhere to go fails', question(), undefined, ['Run again', 'Open Settings']],
  ])('%s', async (_name, arrange, command, failed) => {
    const id = arrange();
    await members().resolveUserInput(id, 'Main comp');
    expect(conversation('a').events.some((event) => event.type === 'user_input.resolved')).toBe(failed?.length !== 1);
    if (command) expect(callsOf(host, command)).toHaveLength(1);
    expect(lastFailure()?.recoveryActions).toEqual(failed);
  });

  it.each([
    ['a blank answer', 'q-1', '   '],
    ["another request's id", 'q-2', 'Main comp'],
  ])('does nothing for %s', async (_name, id, answer) => {
    sessions.set('a', newRecord({ notificationRun: 'n-1' }));
    ask();
    const before = conversation('a').events.length;
    await members().resolveUserInput(id, answer);
    expect(conversation('a').events).toHaveLength(before);
    expect(callsOf(host, 'harness_answer')).toHaveLength(0);
  });
});

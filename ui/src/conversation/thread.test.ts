import { describe, expect, it } from 'vitest';
import type { ConversationEvent } from './model';
import { applyThreadEvent, conversationStatus, deriveThreadState, emptyThreadState } from './thread';

const at = (second: number) => new Date(Date.UTC(2025, 0, 1, 0, 0, second)).toISOString();
const user = (text: string, extra: object = {}): ConversationEvent => ({
  type: 'conversation.message',
  role: 'user',
  text,
  createdAt: at(0),
  ...extra,
});
const assistant = (text: string, messageId?: string): ConversationEvent => ({
  type: 'conversation.message',
  role: 'assistant',
  text,
  createdAt: at(5),
  ...(messageId ? { messageId } : {}),
});
const delta = (text: string, messageId?: string): ConversationEvent => ({
  type: 'conversation.message.delta',
  role: 'assistant',
  delta: text,
  createdAt: at(3),
  ...(messageId ? { messageId } : {}),
});
const completed = (runId = 'run-1', extra: object = {}): ConversationEvent => ({
  type: 'task.completed',
  result: {
    title: 'Done',
    summary: 'ok',
    affectedItems: [],
    stats: [],
    followUps: [],
    kind: 'turn',
    runId,
    completedAt: at(20),
    ...extra,
  },
});
const failed = (extra: object = {}): ConversationEvent => ({
  type: 'task.failed',
  error: { title: 'Turn failed', message: 'boom', recoveryActions: ['Retry'], completedAt: at(20), ...extra },
});
const subagent = (type: string, id: string, extra: object = {}): ConversationEvent => ({
  type,
  subagent: { id, agentType: 'corvi:maker', task: 'Build', startedAt: at(1), status: 'running', ...extra },
});
const toolStarted = (id: string, extra: object = {}): ConversationEvent => ({
  type: 'tool.started',
  call: { id, name: 'ae_set_property', startedAt: at(2), ...extra },
});

describe('messages', () => {
  it('a repeated assistant message id replaces the earlier text without a second message', () => {
    const state = deriveThreadState([
      user('hi'),
      delta('He', 'm1'),
      assistant('Hello', 'm1'),
      assistant('Hello there', 'm1'),
    ]);
    expect(state.messages.map((message) => message.text)).toEqual(['hi', 'Hello there']);
    expect(state.events.filter((event) => event.type === 'conversation.message').map((event) => event.text)).toEqual([
      'hi',
      'Hello there',
    ]);
    expect(state.streamingAssistantMessage).toBeUndefined();
    expect(state.messages[1]!.id).toBe(`${at(5)}-assistant-1`);
  });

  it.each<[string, ConversationEvent[]]>([
    ['a delta after the task completed', [user('go'), completed(), delta('late')]],
    ['a delta after the task failed', [user('go'), failed(), delta('late')]],
    ['a delta for a message that already completed', [user('go'), assistant('Final', 'm1'), delta('more', 'm1')]],
  ])('%s opens no streaming message and is not kept', (_, events) => {
    const state = deriveThreadState(events);
    expect(state.streamingAssistantMessage).toBeUndefined();
    expect(state.events.some((event) => event.type === 'conversation.message.delta')).toBe(false);
  });

  it('deltas stream into one message per id and a new user message reopens the run', () => {
    let state = deriveThreadState([
      user('go'),
      { type: 'agent.thinking', label: 'Working…', phase: 'executing' },
      delta('Hel'),
      delta('lo'),
    ]);
    expect(state.streamingAssistantMessage).toMatchObject({
      id: 'streaming-assistant-message',
      text: 'Hello',
      createdAt: at(3),
    });
    expect(state.thinkingLabel).toBeUndefined();
    state = [completed(), user('again'), delta('x')].reduce(applyThreadEvent, state);
    expect(state.runTerminal).toBe(false);
    expect(state.taskResult).toBeUndefined();
    expect(state.streamingAssistantMessage?.text).toBe('x');
  });

  it('a steer message leaves the run as it is', () => {
    const state = deriveThreadState([user('go'), delta('Hel'), user('faster', { steer: true })]);
    expect(state.streamingAssistantMessage?.text).toBe('Hel');
    expect(state.messages).toHaveLength(2);
  });
});

describe('terminal events', () => {
  it('an inactivity failure after the same run completed leaves the thread unchanged', () => {
    const before = deriveThreadState([user('go'), completed('run-7')]);
    const after = applyThreadEvent(before, failed({ code: 'HARNESS_INACTIVITY_TIMEOUT', runId: 'run-7' }));
    expect(after).toBe(before);
    expect(
      applyThreadEvent(before, failed({ code: 'HARNESS_INACTIVITY_TIMEOUT', runId: 'run-8' })).taskFailure,
    ).toBeDefined();
  });

  it('ending a turn interrupts running tools and subagents and ends the plan', () => {
    const plan: ConversationEvent = {
      type: 'plan.updated',
      steps: [
        { id: 's1', label: 'Read', status: 'done' },
        { id: 's2', label: 'Edit', status: 'running' },
      ],
    };
    const events = [
      user('go'),
      plan,
      toolStarted('c1'),
      toolStarted('c2'),
      subagent('subagent.started', 'a1'),
      subagent('subagent.started', 'b1', { background: true }),
    ];
    const onFailure = deriveThreadState([
      ...events,
      { type: 'tool.completed', callId: 'c2', result: { summary: 'ok' } },
      failed(),
    ]);
    expect(onFailure.tools[0]).toMatchObject({
      status: 'failed',
      awaiting: false,
      error: {
        code: 'TOOL_RESULT_INTERRUPTED',
        title: 'Tool result interrupted',
        hint: 'boom',
        classification: 'unknown_outcome',
      },
    });
    expect(onFailure.tools[1]!.status).toBe('completed');
    expect(onFailure.subagents.map((agent) => [agent.status, agent.durationMs])).toEqual([
      ['failed', 19000],
      ['running', undefined],
    ]);
    expect(onFailure.plan?.steps.map((step) => step.state)).toEqual([undefined, 'paused']);
    expect(conversationStatus(onFailure, false)).toBe('warning');

    const onSuccess = deriveThreadState([...events, completed()]);
    expect(onSuccess.plan).toMatchObject({ planStatus: 'completed' });
    expect(onSuccess.plan?.steps.every((step) => step.state === 'completed' && step.status === 'done')).toBe(true);
    const partial = deriveThreadState([...events, completed('run-1', { terminalStatus: 'partial' })]);
    expect(partial.plan?.planStatus).toBeUndefined();
  });

  it('a turn notification starts a fresh section but keeps the messages', () => {
    const state = deriveThreadState([
      user('go'),
      assistant('done', 'm1'),
      completed(),
      { type: 'turn.notification', runId: 'r2', createdAt: at(30) },
    ]);
    expect(state.runTerminal).toBeUndefined();
    expect(state.taskResult).toBeUndefined();
    expect(state.messages).toHaveLength(2);
    expect(state.completedAssistantMessageIds).toEqual(['m1']);
  });
});

describe('subagents', () => {
  it('five progress events between two boundaries leave one, placed before the next boundary', () => {
    const progress = (n: number) => subagent('subagent.progress', 'a1', { currentTool: `t${n}` });
    const events = [
      user('go'),
      subagent('subagent.started', 'a1'),
      ...[1, 2, 3, 4, 5].map(progress),
      subagent('subagent.started', 'b1'),
      progress(6),
    ];
    const state = deriveThreadState(events.slice(0, -1));
    const types = state.events.map(
      (event) => `${event.type}:${(event.subagent as { currentTool?: string })?.currentTool ?? ''}`,
    );
    expect(types).toEqual(['conversation.message:', 'subagent.started:', 'subagent.progress:t5', 'subagent.started:']);
    // Appending one more progress folds it into the same single event.
    const appended = applyThreadEvent(state, progress(6));
    expect(appended.events.filter((event) => event.type === 'subagent.progress')).toHaveLength(1);
    expect(appended.subagents.find((agent) => agent.id === 'a1')?.currentTool).toBe('t6');
  });

  it('names subagents from the pool in order of first appearance, keeping their own names', () => {
    const state = deriveThreadState([
      user('go'),
      subagent('subagent.started', 'a'),
      subagent('subagent.started', 'b', { displayName: 'Scout' }),
      subagent('subagent.started', 'c'),
      subagent('subagent.completed', 'a', { status: 'completed' }),
    ]);
    expect(state.subagents.map((agent) => agent.displayName)).toEqual(['Ava', 'Scout', 'Cleo']);
    expect(state.subagents[0]!.status).toBe('completed');
  });

  it('a finished subagent is not reopened, except when resumed, which keeps its earlier steps', () => {
    const step = (id: string) => ({ id, toolName: 'read', status: 'completed' });
    const base = [
      user('go'),
      subagent('subagent.started', 'a', { steps: [step('x')] }),
      subagent('subagent.completed', 'a', { status: 'completed', steps: [step('x')], brief: 'Look' }),
    ];
    expect(deriveThreadState([...base, subagent('subagent.progress', 'a')]).subagents[0]!.status).toBe('completed');
    const resumed = deriveThreadState([
      ...base,
      subagent('subagent.started', 'a', { resumed: true, steps: [step('y')] }),
    ]).subagents[0]!;
    expect(resumed).toMatchObject({ status: 'running', brief: 'Look', displayName: 'Ava' });
    expect(resumed.steps?.map((item) => item.id)).toEqual(['x', 'y']);
  });
});

describe('plans and tools', () => {
  const plan = (source: string | undefined, status: string): ConversationEvent => ({
    type: 'plan.updated',
    ...(source ? { source } : {}),
    steps: [{ id: 's1', label: 'Read', status }],
  });

  it.each<[string, string | undefined, string]>([
    ['evidence moving a step backwards is ignored', 'evidence', 'done'],
    ['the same update from the model is applied', undefined, 'todo'],
  ])('%s', (_, source, expected) => {
    const state = deriveThreadState([user('go'), plan(undefined, 'done'), plan(source, 'todo')]);
    expect(state.plan?.steps[0]!.status).toBe(expected);
    expect(state.events).toHaveLength(3);
  });

  it('tracks one record per call through arguments, progress and the result', () => {
    const state = deriveThreadState([
      user('go'),
      toolStarted('c1', { arguments: { a: 1 }, preparing: true }),
      { type: 'tool.arguments.delta', callId: 'c1', delta: '{"a"' },
      { type: 'tool.arguments.delta', callId: 'c1', delta: ':2}' },
      { type: 'tool.arguments', callId: 'c1', arguments: { a: 2 } },
      { type: 'tool.awaiting', callIds: ['c1'] },
      { type: 'tool.progress', callId: 'c1', progress: 0.5, phase: 'render' },
      toolStarted('c1', { displayName: 'Set Property' }),
    ]);
    expect(state.tools).toHaveLength(1);
    expect(state.tools[0]).toMatchObject({
      status: 'running',
      awaiting: true,
      argumentsText: '{"a":2}',
      call: { arguments: { a: 2 }, preparing: false, displayName: 'Set Property' },
      'tool.progress': { progress: 0.5, phase: 'render' },
    });
    const done = applyThreadEvent(state, { type: 'tool.completed', callId: 'c1', result: { summary: 'ok' } });
    expect(done.tools[0]).toMatchObject({ status: 'completed', awaiting: false, result: { summary: 'ok' } });
    expect(done.tools[0]!['tool.progress']).toBeUndefined();
  });

  it('a question with a storyboard is not pending; an answer clears the pending one', () => {
    const ask = (extra: object): ConversationEvent => ({
      type: 'user_input.requested',
      request: { id: 'q', title: 'Pick', questions: ['?'], ...extra },
    });
    expect(deriveThreadState([user('go'), ask({})]).pendingUserInput?.id).toBe('q');
    expect(deriveThreadState([user('go'), ask({ storyboard: { title: 'x' } })]).pendingUserInput).toBeUndefined();
    expect(
      deriveThreadState([user('go'), ask({}), { type: 'user_input.resolved', requestId: 'q', answer: 'A' }])
        .pendingUserInput,
    ).toBeUndefined();
  });
});

it('appending events one by one gives the same thread as deriving the whole list', () => {
  const events = [
    user('go'),
    { type: 'agent.reasoning.delta', delta: 'think', createdAt: at(1) },
    toolStarted('c1'),
    subagent('subagent.started', 'a1'),
    subagent('subagent.progress', 'a1', { currentTool: 'x' }),
    delta('Hi'),
    assistant('Hi!', 'm1'),
    { type: 'usage.reported', usage: { scope: 'turn', credits: 2 } },
    completed(),
  ];
  const incremental = events.reduce(applyThreadEvent, emptyThreadState());
  expect(incremental).toEqual(deriveThreadState(events));
  expect(incremental.reasoning).toMatchObject({ text: 'think', streaming: false, completedAt: at(2) });
  expect(conversationStatus(incremental, true)).toBe('running');
  expect(conversationStatus(incremental, false)).toBe('done');
  expect(conversationStatus(emptyThreadState(), false)).toBe('idle');
});

it('over many turns, deriving the whole list finds calls, message ids and running tools as appending does', () => {
  const turn = (n: number): ConversationEvent[] => [
    user(`go ${n}`),
    toolStarted(`a${n}`),
    toolStarted(`b${n}`),
    // An earlier call finishes after a later one started, and an old call starts again.
    { type: 'tool.completed', callId: `a${n}`, result: { summary: `a${n}` } },
    ...(n > 1 ? [toolStarted(`b${n - 2}`), { type: 'tool.completed', callId: `b${n - 2}`, result: { summary: 'again' } }] : []),
    assistant(`answer ${n}`, `m${n}`),
    // Every third turn repeats the first answer's id, replacing its text.
    ...(n % 3 === 0 ? [assistant(`first answer, revised in turn ${n}`, 'm0')] : []),
    // b stays running and is interrupted by the turn's end.
    completed(`run-${n}`),
  ];
  const events = Array.from({ length: 8 }, (_, n) => turn(n)).flat();
  const derived = deriveThreadState(events);
  expect(events.reduce(applyThreadEvent, emptyThreadState())).toEqual(derived);
  expect(derived.tools.filter((tool) => tool.status === 'running')).toEqual([]);
  expect(derived.tools.filter((tool) => tool.status === 'failed').map((tool) => tool.call.id)).toEqual(['b6', 'b7']);
  expect(derived.messages.filter((message) => message.role === 'assistant')).toHaveLength(8);
  expect(derived.messages.find((message) => message.messageId === 'm0')?.text).toBe('first answer, revised in turn 6');
});

// @vitest-environment node
import { describe, expect, it } from 'vitest';
import type { JsonObject } from '../conversation/values';
import { initialTurnState, isAlive, reduceTurn, type TurnEffect, type TurnFacts, type TurnInput, type TurnState } from './turnState';

const FACTS: TurnFacts = { now: 5_000, aborted: false, disposed: false, current: true, mode: 'host', backgroundAgents: 0 };

const running = (extra: Partial<TurnState> = {}): TurnState => ({
  ...initialTurnState('conv-1', 'run-1', undefined, 0),
  phase: 'running',
  ...extra,
});

const event = (type: string, payload: JsonObject = {}, runId: string | undefined = 'run-1'): TurnInput => ({
  kind: 'event',
  event: { sessionId: 'conv-1', type, payload, ...(runId ? { runId } : {}) },
});

const agent = (id: string, extra: JsonObject = {}): JsonObject => ({
  id,
  agentType: 'corvi:maker',
  task: 'Build',
  startedAt: '2025-01-01T00:00:00.000Z',
  status: 'running',
  ...extra,
});

// An effect in a few words, so a row reads as the list of what the driver does.
function brief(effect: TurnEffect): string {
  switch (effect.kind) {
    case 'handOn':
      return `handOn ${effect.event.type} to ${effect.to} ${effect.runId}`;
    case 'watchdog':
      return effect.ms === undefined ? 'watchdog off' : `watchdog ${effect.ms}`;
    case 'rejectEnd':
      return `rejectEnd ${effect.error.message}`;
    case 'deactivate':
    case 'checkDone':
    case 'checkPending':
    case 'beginNotification':
    case 'registerNotification':
    case 'endNotification':
      return `${effect.kind} ${effect.runId}`;
    case 'question':
      return `question ${effect.requestId} ${effect.phase}`;
    case 'clientRequest':
      return `clientRequest ${effect.requestId}`;
    case 'backgroundAgent':
      return `backgroundAgent ${effect.agentId} ${effect.running ? 'running' : 'done'}`;
    case 'mode':
      return `mode ${effect.toolExecution}`;
    case 'sdkSession':
      return `sdkSession ${effect.sdkSessionId}`;
    default:
      return effect.kind;
  }
}

interface Row {
  name: string;
  given?: Partial<TurnState>;
  facts?: Partial<TurnFacts>;
  input: TurnInput;
  effects: string[];
  state?: Partial<TurnState>;
}

function check({ given, facts, input, effects, state }: Row) {
  const step = reduceTurn(running(given), input, { ...FACTS, ...facts });
  expect(step.effects.map(brief)).toEqual(effects);
  if (state) expect(step.state).toMatchObject(state);
}

const notification = { audience: 'notification' as const, runId: 'run-2' };
const silence = (seconds: number) =>
  `rejectEnd No SDK activity for ${seconds} seconds. Retry to resume; read the current project state before repeating edits.`;

describe('harness events of a running turn', () => {
  it.each<Row>([
    {
      name: 'an answer delta restarts the silence count and reaches the caller',
      input: event('assistant.delta', { delta: 'Hi' }),
      effects: ['watchdog 90000', 'handOn assistant.delta to caller run-1'],
      state: { lastActivity: 5_000 },
    },
    {
      name: 'a started tool holds the watchdog off',
      given: { limit: 150_000 },
      input: event('tool.started', { toolCallId: 'c' }),
      effects: ['watchdog off', 'handOn tool.started to caller run-1'],
      state: { running: new Set(['tool:c']), startedHere: new Set(['tool:c']), limit: 90_000 },
    },
    {
      name: "a successful tool this turn started allows 150 s of silence",
      given: { running: new Set(['tool:c']), startedHere: new Set(['tool:c']) },
      input: event('tool.completed', { toolCallId: 'c', output: { ok: true } }),
      effects: ['watchdog 150000', 'handOn tool.completed to caller run-1'],
      state: { running: new Set(), limit: 150_000 },
    },
    {
      name: 'a successful tool started elsewhere leaves the limit',
      given: { running: new Set(['tool:c']) },
      input: event('tool.completed', { toolCallId: 'c', output: { ok: true } }),
      effects: ['watchdog 90000', 'handOn tool.completed to caller run-1'],
      state: { limit: 90_000 },
    },
    {
      name: 'a subagent running a tool holds the watchdog off',
      input: event('subagent.progress', agent('a', { currentTool: 'ae_set_property' })),
      effects: ['watchdog off', 'handOn subagent.progress to caller run-1'],
      state: { running: new Set(['agent:a']) },
    },
    {
      name: 'an open question holds the watchdog off',
      input: event('request_user_input', { requestId: 'q' }),
      effects: ['watchdog off', 'handOn request_user_input to caller run-1'],
      state: { pendingQuestion: 'q' },
    },
    {
      name: 'a client question is recorded for its claim',
      input: event('client_tool.request', { requestId: 'q', phase: 'approval', question: {} }),
      effects: ['question q approval', 'handOn client_tool.request to caller run-1', 'watchdog off'],
      state: { pendingQuestion: 'q' },
    },
    {
      name: 'a client tool request runs while the watchdog waits',
      input: event('client_tool.request', { requestId: 'r', phase: 'rasterize_image_references' }),
      effects: ['watchdog off', 'clientRequest r'],
      state: { pendingClient: new Set(['r']) },
    },
    {
      name: 'session.ready settles readiness and sets the mode',
      input: event('session.ready', { toolExecution: 'webview' }),
      effects: ['watchdog 90000', 'mode webview', 'ready'],
    },
    {
      name: 'session.updated keeps the SDK session id',
      input: event('session.updated', { sdkSessionId: 'sdk-1' }),
      effects: ['watchdog 90000', 'sdkSession sdk-1'],
    },
    {
      name: 'the start of execution is told and handed on',
      input: event('hook', { executionStarted: true }),
      effects: ['watchdog 90000', 'executionStarted', 'handOn hook to caller run-1'],
    },
    {
      name: 'a tool invocation is answered while the watchdog waits',
      input: event('tool.invoke', { requestId: 't', toolName: 'copy_files' }),
      effects: ['watchdog off', 'invoke'],
      state: { pendingClient: new Set(['t']) },
    },
    {
      name: 'a tool invocation with a target is left to the native side',
      input: event('tool.invoke', { requestId: 't', toolName: 'copy_files', target: 'host' }),
      effects: ['watchdog off'],
    },
    {
      name: 'turn.completed ends the turn for the caller; the listener stays for background work',
      input: event('turn.completed', { checkPending: true }),
      effects: ['watchdog 90000', 'checkPending run-1', 'watchdog off', 'deactivate run-1', 'handOn turn.completed to caller run-1', 'resolveEnd'],
      state: { terminal: 'completed', audience: 'background' },
    },
    {
      name: 'an error fails the turn with its message and closes the session',
      input: event('error', { message: 'Quota reached' }),
      effects: ['watchdog 90000', 'watchdog off', 'deactivate run-1', 'closeSession', 'handOn error to caller run-1', 'rejectEnd Quota reached'],
      state: { terminal: 'failed', audience: 'caller' },
    },
    {
      name: 'an error without a message fails with the sidecar failure',
      input: event('error', { code: 'X' }),
      effects: ['watchdog 90000', 'watchdog off', 'deactivate run-1', 'closeSession', 'handOn error to caller run-1', 'rejectEnd SDK sidecar failed'],
    },
    {
      name: 'insufficient credits fail with their code',
      input: event('error', { code: 'insufficient_credits', message: 'No credits' }),
      effects: ['watchdog 90000', 'watchdog off', 'deactivate run-1', 'closeSession', 'handOn error to caller run-1', 'rejectEnd insufficient_credits'],
    },
    { name: "another run's event is dropped", input: event('assistant.delta', {}, 'run-0'), effects: [] },
    {
      name: 'a late error after a stop closes the session',
      given: { terminal: 'stopped' },
      input: event('error', {}),
      effects: ['closeSession', 'ignoredError'],
    },
    { name: 'a late event after completion is dropped', given: { terminal: 'completed' }, input: event('assistant.delta'), effects: [] },
    {
      name: 'a stale turn drops everything, logging errors',
      facts: { current: false },
      input: event('error', {}),
      effects: ['ignoredError'],
    },
    { name: 'a stopped caller drops events', facts: { aborted: true }, input: event('tool.invoke', { requestId: 't' }), effects: [] },
  ])('$name', check);
});

describe('events the turn answers or passes on whatever its run', () => {
  it.each<Row>([
    {
      name: 'a delivery check result goes to the notification handler',
      input: event('turn.check', { summary: 'ok' }, 'run-0'),
      effects: ['checkDone run-0', 'handOn turn.check to notification run-0', 'closeIfIdle'],
    },
    {
      name: 'a delivery check of a read tool is run',
      input: event('tool.invoke', { deliveryCheck: true, toolName: 'get_comp' }, 'run-0'),
      effects: ['deliveryCheck'],
    },
    { name: 'a delivery check of another tool is ignored', input: event('tool.invoke', { deliveryCheck: true, toolName: 'rm' }, 'run-0'), effects: [] },
    { name: 'a host control is answered', input: event('host.control', { kind: 'context' }), effects: ['hostControl'] },
    { name: 'a token refresh is answered', input: event('auth.refresh', { requestId: 'a' }), effects: ['authRefresh'] },
    {
      name: 'a new registry replaces the tools',
      input: event('registry.updated', { registry: { tools: [] } }),
      effects: ['hostState', 'handOn registry.updated to caller run-1'],
      state: { registry: { tools: [] } as unknown as TurnState['registry'] },
    },
    {
      name: 'a background agent reports to the background handler only',
      input: event('subagent.progress', agent('b', { background: true }), 'run-0'),
      effects: ['backgroundAgent b running'],
    },
    {
      name: 'a background agent that finished marks its notification pending, even after the turn',
      given: { terminal: 'completed' },
      input: event('subagent.completed', agent('b', { background: true, status: 'completed' })),
      effects: ['backgroundAgent b done'],
    },
    {
      name: 'billing of a notification turn follows the hook',
      input: event('hook', { notificationRegistered: false }, 'run-0'),
      effects: [],
      state: { notificationRegistered: false },
    },
  ])('$name', check);
});

describe('notification turns', () => {
  const busy = { running: new Set(['tool:x']), pendingClient: new Set(['p']), pendingQuestion: 'q', limit: 150_000, terminal: 'completed' as const };

  it.each<Row>([
    {
      name: 'host mode: a notification takes the subscription over with a fresh watchdog',
      given: { ...busy, audience: 'background', lastUsage: { tokens: 1 } },
      input: event('turn.notification', {}, 'run-2'),
      effects: ['beginNotification run-2'],
      state: { ...notification, terminal: 'none', running: new Set(), pendingClient: new Set(), pendingQuestion: undefined, limit: 90_000, lastUsage: undefined },
    },
    {
      name: 'webview mode: the notification is registered for billing and arms the watchdog',
      given: { audience: 'background', terminal: 'completed' },
      facts: { mode: 'webview' },
      input: event('turn.notification', { requestId: 'n' }, 'run-2'),
      effects: ['beginNotification run-2', 'registerNotification run-2', 'watchdog 90000'],
      state: notification,
    },
    {
      name: 'webview mode: the same notification again is only registered',
      given: notification,
      facts: { mode: 'webview' },
      input: event('turn.notification', { requestId: 'n' }, 'run-2'),
      effects: ['registerNotification run-2', 'watchdog 90000'],
    },
    {
      name: "its events go to the notification handler, and a tool's success does not raise the limit",
      given: { ...notification, running: new Set(['tool:c']) },
      input: event('tool.completed', { toolCallId: 'c', output: { ok: true } }, 'run-2'),
      effects: ['watchdog 90000', 'handOn tool.completed to notification run-2'],
      state: { limit: 90_000 },
    },
    {
      name: 'its completion refreshes the caches and ends it',
      given: notification,
      input: event('turn.completed', {}, 'run-2'),
      effects: ['watchdog 90000', 'refreshCaches', 'watchdog off', 'deactivate run-2', 'handOn turn.completed to notification run-2', 'endNotification run-2'],
      state: { terminal: 'completed', audience: 'notification' },
    },
    {
      name: 'its error closes the session without failing the settled caller',
      given: notification,
      input: event('error', { message: 'boom' }, 'run-2'),
      effects: ['watchdog 90000', 'refreshCaches', 'watchdog off', 'deactivate run-2', 'closeSession', 'handOn error to notification run-2'],
    },
    {
      name: 'a failed tool callback fails it with an error event',
      given: notification,
      input: { kind: 'callbackFailed' },
      effects: ['deactivate run-2', 'handOn error to notification run-2', 'closeSession'],
      state: { terminal: 'failed' },
    },
  ])('$name', check);
});

describe('the watchdog, the stop button and the driver', () => {
  it.each<Row>([
    { name: 'listening arms the watchdog', given: { phase: 'subscribing' }, input: { kind: 'listening' }, effects: ['watchdog 90000'], state: { phase: 'preparing' } },
    {
      name: 'silence fails the turn and stops the session',
      input: { kind: 'silence' },
      effects: ['deactivate run-1', 'handOn error to caller run-1', 'stopSession', silence(90)],
      state: { terminal: 'failed' },
    },
    {
      name: 'silence after a successful tool names 150 seconds',
      given: { limit: 150_000 },
      input: { kind: 'silence' },
      effects: ['deactivate run-1', 'handOn error to caller run-1', 'stopSession', silence(150)],
    },
    { name: 'silence after the end does nothing', given: { terminal: 'completed' }, input: { kind: 'silence' }, effects: [] },
    {
      name: 'the answered question lets the watchdog run again',
      given: { pendingQuestion: 'q' },
      input: { kind: 'answered', requestId: 'q' },
      effects: ['watchdog 90000'],
      state: { pendingQuestion: undefined },
    },
    { name: 'another question answered leaves it waiting', given: { pendingQuestion: 'q' }, input: { kind: 'answered', requestId: 'x' }, effects: ['watchdog off'] },
    {
      name: 'a settled client request lets the watchdog run again',
      given: { pendingClient: new Set(['r']) },
      input: { kind: 'clientSettled', requestId: 'r' },
      effects: ['watchdog 90000'],
      state: { pendingClient: new Set() },
    },
    {
      name: 'stop rejects the caller and stops the session',
      input: { kind: 'abort' },
      effects: ['deactivate run-1', 'stopSession', 'rejectEnd Aborted'],
      state: { terminal: 'stopped', audience: 'caller' },
    },
    {
      name: 'stop with background agents keeps their events flowing',
      facts: { backgroundAgents: 1 },
      input: { kind: 'abort' },
      effects: ['deactivate run-1', 'stopSession', 'rejectEnd Aborted'],
      state: { terminal: 'stopped', audience: 'background' },
    },
    { name: 'stop after the end does nothing', given: { terminal: 'completed' }, input: { kind: 'abort' }, effects: [] },
    {
      name: 'a failed foreground tool callback fails the caller',
      input: { kind: 'callbackFailed' },
      effects: ['deactivate run-1', 'rejectEnd Harness tool callback failed'],
      state: { terminal: 'failed' },
    },
    { name: 'a failed tool callback of a stale turn does nothing', facts: { disposed: true }, input: { kind: 'callbackFailed' }, effects: [] },
    { name: 'a usage report is kept for the credits', input: { kind: 'usage', usage: { tokens: 3 } }, effects: [], state: { lastUsage: { tokens: 3 } } },
    { name: 'a failed start marks the turn failed and closes the session', input: { kind: 'failed' }, effects: ['closeSession'], state: { terminal: 'failed' } },
    { name: 'an aborted start marks the turn stopped', facts: { aborted: true }, input: { kind: 'failed' }, effects: ['closeSession'], state: { terminal: 'stopped' } },
    {
      name: 'a stop with background agents keeps the session',
      given: { terminal: 'stopped' },
      facts: { backgroundAgents: 2 },
      input: { kind: 'failed' },
      effects: [],
    },
    { name: 'a replaced record is not closed', facts: { current: false }, input: { kind: 'failed' }, effects: [], state: { terminal: 'failed' } },
    { name: "the caller's end disposes a listener nobody follows", input: { kind: 'finished' }, effects: ['watchdog off', 'dispose'] },
    { name: 'a completed turn keeps its listener', given: { audience: 'background' }, input: { kind: 'finished' }, effects: ['watchdog off'] },
    { name: 'a notification turn keeps its watchdog and listener', given: notification, input: { kind: 'finished' }, effects: [] },
  ])('$name', check);

  it('leaves the given state untouched', () => {
    const given = running({ running: new Set(['tool:c']), startedHere: new Set(['tool:c']) });
    const copy = structuredClone(given);
    reduceTurn(given, event('tool.completed', { toolCallId: 'c', output: { ok: true } }), FACTS);
    reduceTurn(given, event('turn.notification', {}, 'run-2'), FACTS);
    expect(given).toEqual(copy);
  });

  it.each<[string, Partial<TurnState>, Partial<TurnFacts>, boolean]>([
    ['active within the limit', { lastActivity: 0 }, { now: 89_999 }, true],
    ['silent past the limit', { lastActivity: 0 }, { now: 90_000 }, false],
    ['stopped by its caller', {}, { aborted: true }, false],
    ['stopped, with background agents still reporting', { audience: 'background' }, { aborted: true }, true],
  ])('a run %s is alive: %s', (_name, given, facts, alive) => {
    expect(isAlive(running(given), { ...FACTS, now: 1_000, ...facts })).toBe(alive);
  });
});

// One agent turn as a state and a reducer: for each thing that happens to the
// turn (a harness event in order, the watchdog firing, the stop button, an
// answer settling, a step of the driver) the next state and the effects the
// driver runs, in order. Pure: the facts of the moment (the time, the abort
// signal, whether the session's record is still this turn's) come with the
// call; `harnessTurn.ts` is the shell that runs the effects.
import type { SubagentRecord } from '../conversation/model';
import { isObject, type JsonObject, text } from '../conversation/values';
import { toBackendCommandError } from '../foundation/backendError';
import type { ToolExecution } from './eventOrder';
import { type HarnessEvent, isQuestionPhase, isSubagentEvent } from './harnessEvents';
import type { QuestionPhase } from './sessionTable';
import type { ToolRegistry } from './toolRegistry';

// Product values; tests run them under fake timers.
export const turnLimits = {
  readyMs: 30_000,
  inactivityMs: 90_000,
  afterToolMs: 150_000,
  contextAnswerMs: 2_000,
};

export const DELIVERY_CHECK_TOOLS = ['get_project', 'get_comp', 'get_layer', 'get_project_info', 'get_comp_tree', 'get_layer_property_tree', 'proof_comp'];

export const abortError = () => new DOMException('Aborted', 'AbortError');

// Where the driver is: subscribing to the session's events, preparing the
// start-up facts, starting the session, waiting for "session.ready",
// registering the billing turn (webview mode), sending, then running until a
// terminal mark.
export type TurnPhase = 'subscribing' | 'preparing' | 'starting' | 'awaitingReady' | 'registering' | 'sending' | 'running';

export type Terminal = 'none' | 'completed' | 'failed' | 'stopped';

// Who receives the turn's interface events: the caller while its promise is
// pending; the background handlers once the caller's part is over (background
// agents still report); the notification handler once a notification turn
// took the subscription over.
export type Audience = 'caller' | 'background' | 'notification';

export interface TurnState {
  sessionId: string;
  // The notification turn's run once one took over.
  runId: string;
  phase: TurnPhase;
  terminal: Terminal;
  audience: Audience;
  // Whether a notification turn's tools are billed to it.
  notificationRegistered: boolean;
  lastUsage?: JsonObject;
  registry?: ToolRegistry;
  // The watchdog: silence allowed, the last activity, and what holds it off.
  limit: number;
  lastActivity: number;
  // "tool:<toolCallId>" and "agent:<subagentId>" keys of running work.
  running: ReadonlySet<string>;
  // Foreground tools started in this turn.
  startedHere: ReadonlySet<string>;
  pendingClient: ReadonlySet<string>;
  pendingQuestion?: string;
}

// What the reducer reads from outside the turn, taken when the input arrives.
export interface TurnFacts {
  now: number;
  aborted: boolean;
  // The turn's listener was disposed.
  disposed: boolean;
  // The session's record is still the one this turn installed.
  current: boolean;
  mode?: ToolExecution;
  backgroundAgents: number;
}

export type TurnInput =
  | { kind: 'listening' }
  | { kind: 'phase'; phase: TurnPhase }
  | { kind: 'event'; event: HarnessEvent }
  | { kind: 'silence' }
  | { kind: 'abort' }
  | { kind: 'answered'; requestId: string }
  | { kind: 'clientSettled'; requestId: string }
  // A foreground tool invocation threw.
  | { kind: 'callbackFailed' }
  | { kind: 'usage'; usage: JsonObject }
  // The driver's start-up or wait failed.
  | { kind: 'failed' }
  // The caller's part of the turn is over.
  | { kind: 'finished' };

export type TurnEffect =
  // Map the harness event and hand its interface events to `to`.
  | { kind: 'handOn'; event: HarnessEvent; to: Audience; runId: string }
  // Replace the watchdog timer: none, or one firing after `ms`.
  | { kind: 'watchdog'; ms?: number }
  | { kind: 'deactivate'; runId: string }
  | { kind: 'ready' }
  | { kind: 'resolveEnd' }
  | { kind: 'rejectEnd'; error: Error }
  | { kind: 'stopSession' }
  | { kind: 'closeSession' }
  | { kind: 'closeIfIdle' }
  | { kind: 'dispose' }
  | { kind: 'refreshCaches' }
  | { kind: 'ignoredError'; event: HarnessEvent }
  // The session record's pending delivery checks.
  | { kind: 'checkDone'; runId: string }
  | { kind: 'checkPending'; runId: string }
  | { kind: 'deliveryCheck'; event: HarnessEvent }
  | { kind: 'hostControl'; event: HarnessEvent }
  | { kind: 'hostState'; payload: JsonObject }
  | { kind: 'question'; requestId: string; phase: QuestionPhase }
  | { kind: 'clientRequest'; event: HarnessEvent; requestId: string }
  | { kind: 'authRefresh'; event: HarnessEvent }
  | { kind: 'backgroundAgent'; event: HarnessEvent; agentId: string; running: boolean }
  | { kind: 'beginNotification'; runId: string }
  | { kind: 'registerNotification'; event: HarnessEvent; runId: string }
  | { kind: 'endNotification'; runId: string }
  | { kind: 'mode'; toolExecution: ToolExecution }
  | { kind: 'sdkSession'; sdkSessionId: string }
  | { kind: 'executionStarted' }
  | { kind: 'invoke'; event: HarnessEvent };

export interface TurnStep {
  state: TurnState;
  effects: TurnEffect[];
}

export function initialTurnState(sessionId: string, runId: string, registry: ToolRegistry | undefined, now: number): TurnState {
  return {
    sessionId,
    runId,
    phase: 'subscribing',
    terminal: 'none',
    audience: 'caller',
    notificationRegistered: true,
    registry,
    limit: turnLimits.inactivityMs,
    lastActivity: now,
    running: new Set(),
    startedHere: new Set(),
    pendingClient: new Set(),
  };
}

// A stale turn sends no further answers and drops the events it sees.
export const isStale = (state: TurnState, facts: TurnFacts) =>
  facts.disposed || !facts.current || (facts.aborted && state.audience === 'caller');

// The run's liveness test: not stale and not silent past the limit.
export const isAlive = (state: TurnState, facts: TurnFacts) =>
  !isStale(state, facts) && facts.now - state.lastActivity < state.limit;

function turnError(payload: JsonObject): Error {
  const backend = toBackendCommandError(payload.backendError);
  if (backend) return backend;
  if (payload.code === 'insufficient_credits') return new Error('insufficient_credits');
  return new Error(text(payload.message) ?? 'SDK sidecar failed');
}

export function reduceTurn(state: TurnState, input: TurnInput, facts: TurnFacts): TurnStep {
  const next: TurnState = { ...state };
  const effects: TurnEffect[] = [];
  switch (input.kind) {
    case 'listening':
      next.phase = 'preparing';
      rearm(next, facts, effects);
      break;
    case 'phase':
      next.phase = input.phase;
      break;
    case 'event':
      onEvent(next, input.event, facts, effects);
      break;
    case 'silence':
      onSilence(next, facts, effects);
      break;
    case 'abort':
      if (next.terminal !== 'none') break;
      next.terminal = 'stopped';
      effects.push({ kind: 'deactivate', runId: next.runId });
      // Background agents keep the session: their events keep flowing.
      if (facts.backgroundAgents > 0 && next.audience === 'caller') next.audience = 'background';
      effects.push({ kind: 'stopSession' }, { kind: 'rejectEnd', error: abortError() });
      break;
    case 'answered':
      if (next.pendingQuestion === input.requestId) next.pendingQuestion = undefined;
      rearm(next, facts, effects);
      break;
    case 'clientSettled':
      next.pendingClient = removing(next.pendingClient, input.requestId);
      rearm(next, facts, effects);
      break;
    case 'callbackFailed':
      if (isStale(next, facts) || next.terminal !== 'none') break;
      next.terminal = 'failed';
      effects.push({ kind: 'deactivate', runId: next.runId });
      if (next.audience === 'notification') {
        const payload = { code: 'HARNESS_TOOL_CALLBACK_FAILED', message: '工具暂时未能完成，请重试。' };
        effects.push(handOn(next, { sessionId: next.sessionId, runId: next.runId, type: 'error', payload }), { kind: 'closeSession' });
      } else {
        effects.push({ kind: 'rejectEnd', error: new Error('Harness tool callback failed') });
      }
      break;
    case 'usage':
      next.lastUsage = input.usage;
      break;
    case 'failed': {
      if (next.terminal === 'none') next.terminal = facts.aborted ? 'stopped' : 'failed';
      const keptForBackground = next.terminal === 'stopped' && facts.backgroundAgents > 0;
      if (!keptForBackground && facts.current) effects.push({ kind: 'closeSession' });
      break;
    }
    case 'finished':
      // A notification turn that took over keeps its watchdog; a listener
      // whose caller finished earlier keeps following the session.
      if (next.audience !== 'notification') effects.push({ kind: 'watchdog' });
      if (next.audience === 'caller') effects.push({ kind: 'dispose' });
      break;
  }
  return { state: next, effects };
}

const handOn = (state: TurnState, event: HarnessEvent): TurnEffect => ({ kind: 'handOn', event, to: state.audience, runId: state.runId });

const adding = (keys: ReadonlySet<string>, key: string) => new Set(keys).add(key);
function removing(keys: ReadonlySet<string>, key: string): ReadonlySet<string> {
  const copy = new Set(keys);
  copy.delete(key);
  return copy;
}

// Restarts the silence count, unless the turn is over or something it waits
// on is running (then no timer runs at all).
function rearm(state: TurnState, facts: TurnFacts, effects: TurnEffect[]): void {
  if (isStale(state, facts) || state.terminal !== 'none') {
    effects.push({ kind: 'watchdog' });
    return;
  }
  state.lastActivity = facts.now;
  const waiting = state.running.size > 0 || state.pendingClient.size > 0 || Boolean(state.pendingQuestion);
  effects.push({ kind: 'watchdog', ...(waiting ? {} : { ms: state.limit }) });
}

function onSilence(state: TurnState, facts: TurnFacts, effects: TurnEffect[]): void {
  if (isStale(state, facts) || state.terminal !== 'none') return;
  const seconds = Math.round(state.limit / 1000);
  const message = `No SDK activity for ${seconds} seconds. Retry to resume; read the current project state before repeating edits.`;
  state.terminal = 'failed';
  const payload = { code: 'HARNESS_INACTIVITY_TIMEOUT', message, classification: 'recoverable' };
  effects.push(
    { kind: 'deactivate', runId: state.runId },
    handOn(state, { sessionId: state.sessionId, runId: state.runId, type: 'error', payload }),
    { kind: 'stopSession' },
    { kind: 'rejectEnd', error: new Error(message) },
  );
}

// The subscription becomes the notification turn `runId`'s.
function switchToNotification(state: TurnState, runId: string, effects: TurnEffect[]): void {
  if (state.audience === 'notification' && state.runId === runId) return;
  Object.assign(state, {
    audience: 'notification',
    lastUsage: undefined,
    notificationRegistered: true,
    runId,
    terminal: 'none',
    pendingQuestion: undefined,
    running: new Set(),
    startedHere: new Set(),
    pendingClient: new Set(),
    limit: turnLimits.inactivityMs,
  });
  effects.push({ kind: 'beginNotification', runId });
}

// One event of the session, in order; the first test that applies decides.
function onEvent(state: TurnState, event: HarnessEvent, facts: TurnFacts, effects: TurnEffect[]): void {
  const { type, payload } = event;
  if (isStale(state, facts)) {
    if (type === 'error') effects.push({ kind: 'ignoredError', event });
    return;
  }
  if (type === 'turn.check' && event.runId) {
    effects.push(
      { kind: 'checkDone', runId: event.runId },
      { kind: 'handOn', event, to: 'notification', runId: event.runId },
      { kind: 'closeIfIdle' },
    );
    return;
  }
  if (type === 'tool.invoke' && payload.deliveryCheck === true && event.runId) {
    if (DELIVERY_CHECK_TOOLS.includes(String(payload.toolName))) effects.push({ kind: 'deliveryCheck', event });
    return;
  }
  if (type === 'host.control') {
    effects.push({ kind: 'hostControl', event });
    return;
  }
  if (type === 'plan.updated' || type === 'registry.updated') {
    if (isObject(payload.registry)) state.registry = payload.registry as unknown as ToolRegistry;
    effects.push({ kind: 'hostState', payload }, handOn(state, event));
    return;
  }
  if (type === 'client_tool.request') {
    const requestId = String(payload.requestId ?? '');
    if (isQuestionPhase(payload.phase)) {
      state.pendingQuestion = requestId;
      effects.push({ kind: 'question', requestId, phase: payload.phase as QuestionPhase }, handOn(state, event));
      rearm(state, facts, effects);
    } else {
      state.pendingClient = adding(state.pendingClient, requestId);
      rearm(state, facts, effects);
      effects.push({ kind: 'clientRequest', event, requestId });
    }
    return;
  }
  if (type === 'turn.notification' && event.runId && facts.mode === 'host') {
    switchToNotification(state, event.runId, effects);
    return;
  }
  if (type === 'auth.refresh' && typeof payload.requestId === 'string') {
    effects.push({ kind: 'authRefresh', event });
    return;
  }
  if (type === 'hook' && typeof payload.notificationRegistered === 'boolean') {
    state.notificationRegistered = payload.notificationRegistered;
  }
  if (isSubagentEvent(event)) {
    const agent = payload as unknown as SubagentRecord;
    if (agent.background === true) {
      effects.push({ kind: 'backgroundAgent', event, agentId: agent.id, running: agent.status === 'running' });
    }
    if (state.terminal !== 'none' || (agent.background === true && type !== 'subagent.started')) return;
  }
  if (type === 'turn.notification' && event.runId && typeof payload.requestId === 'string') {
    switchToNotification(state, event.runId, effects);
    effects.push({ kind: 'registerNotification', event, runId: event.runId });
    rearm(state, facts, effects);
    return;
  }
  if (event.runId && event.runId !== state.runId && type !== 'tool.invoke') return;
  if (state.terminal !== 'none' && !(type === 'tool.invoke' && payload.background === true)) {
    if (type === 'error') {
      if (state.terminal === 'stopped') effects.push({ kind: 'closeSession' });
      effects.push({ kind: 'ignoredError', event });
    }
    return;
  }
  countActivity(state, event);
  rearm(state, facts, effects);

  if (type === 'session.ready') {
    if (payload.toolExecution === 'host' || payload.toolExecution === 'webview') {
      effects.push({ kind: 'mode', toolExecution: payload.toolExecution });
    }
    effects.push({ kind: 'ready' });
    return;
  }
  if (type === 'session.updated' && typeof payload.sdkSessionId === 'string') {
    effects.push({ kind: 'sdkSession', sdkSessionId: payload.sdkSessionId });
    return;
  }
  if (type === 'hook' && payload.executionStarted === true) effects.push({ kind: 'executionStarted' });
  if (type === 'tool.invoke') {
    // The native side runs a targeted tool itself.
    if (!payload.target) effects.push({ kind: 'invoke', event });
    return;
  }
  if (type === 'turn.completed' && payload.checkPending === true) effects.push({ kind: 'checkPending', runId: state.runId });
  if (type === 'turn.completed' || type === 'error') {
    if (state.audience === 'notification') effects.push({ kind: 'refreshCaches' });
    state.terminal = type === 'turn.completed' ? 'completed' : 'failed';
    effects.push({ kind: 'watchdog' }, { kind: 'deactivate', runId: state.runId });
    if (type === 'error') effects.push({ kind: 'closeSession' });
  }
  effects.push(handOn(state, type === 'error' ? { ...event, runId: state.runId } : event));
  if (type === 'turn.completed') {
    if (state.audience === 'notification') effects.push({ kind: 'endNotification', runId: state.runId });
    else {
      state.audience = 'background';
      effects.push({ kind: 'resolveEnd' });
    }
  } else if (type === 'error' && state.audience !== 'notification') {
    effects.push({ kind: 'rejectEnd', error: turnError(payload) });
  }
}

// What keeps the watchdog off, and the silence allowed after a successful tool.
function countActivity(state: TurnState, event: HarnessEvent): void {
  const { type, payload } = event;
  const callKey = `tool:${String(payload.toolCallId ?? '')}`;
  const ownForeground = (event.runId === undefined || event.runId === state.runId) && state.audience !== 'notification';
  if (type === 'tool.started') {
    state.running = adding(state.running, callKey);
    if (ownForeground) {
      state.startedHere = adding(state.startedHere, callKey);
      state.limit = turnLimits.inactivityMs;
    }
  } else if (type === 'tool.completed') {
    state.running = removing(state.running, callKey);
    const output = payload.output;
    if (state.startedHere.has(callKey) && isObject(output) && output.ok === true) state.limit = turnLimits.afterToolMs;
  } else if (isSubagentEvent(event)) {
    const agent = payload as unknown as SubagentRecord;
    const busy = agent.status === 'running' && (!!agent.currentTool || (agent.steps ?? []).some((step) => step.status === 'running'));
    state.running = busy ? adding(state.running, `agent:${agent.id}`) : removing(state.running, `agent:${agent.id}`);
  } else if (type === 'request_user_input') {
    state.pendingQuestion = String(payload.requestId ?? payload.toolCallId ?? '');
  } else if (type === 'tool.invoke' && payload.toolName !== 'corvi_hook_context') {
    state.pendingClient = adding(state.pendingClient, String(payload.requestId ?? ''));
  }
}

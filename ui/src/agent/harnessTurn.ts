// One agent turn on a conversation's harness session: start or resume the
// session, send the turn, follow its events in order until it ends, answer
// what the harness asks, and give up on a silent sidecar. What to do with
// each event, timer and stop is the reducer's (`turnState.ts`); this driver
// installs the session record, subscribes, runs the start-up steps and the
// reducer's effects (the longer ones in `turnAnswers.ts`).
import type { ConversationEvent } from '../conversation/model';
import type { PlanController } from '../conversation/plan';
import { isObject, type JsonObject, nowIso, text } from '../conversation/values';
import { listenWindowEvent, type Unlisten } from '../foundation/commands';
import type { BackendCommandConfig } from '../foundation/connection';
import { harnessPrepareTurn, harnessSendTurn, harnessStartSession, registerSessionTurn } from '../foundation/native';
import { captureAuthGeneration, getAccessToken, getRefreshToken, isAuthGenerationCurrent, refreshSession } from '../session/store';
import { syncMemory } from '../stores/memorySync';
import { refreshProfileCaches } from '../stores/profileCaches';
import type { TurnPerfLogger } from '../stores/turnPerf';
import { EventOrder, type ToolExecution } from './eventOrder';
import { type AnswerContext, answerHostControl, runHostClientRequest } from './harnessAnswers';
import { HARNESS_EVENT, HarnessEventMapper, readHarnessEvent } from './harnessEvents';
import {
  activate,
  backgroundStopper,
  type BackgroundHandlers,
  closeHarnessSession,
  closeIfIdleInBackground,
  deactivate,
  hasActiveRun,
  liveRuns,
  newRecord,
  onChain,
  sessions,
  stopHarnessSession,
} from './sessionTable';
import type { DispatchContext } from './toolDispatch';
import {
  answerAuthRefresh,
  answerInvocation,
  endNotification,
  registerNotification,
  reportTurnCredits,
  runDeliveryCheck,
  type TurnContext,
} from './turnAnswers';
import {
  abortError,
  type Audience,
  initialTurnState,
  isAlive,
  isStale,
  reduceTurn,
  type TurnEffect,
  type TurnFacts,
  type TurnInput,
  turnLimits,
  type TurnPhase,
} from './turnState';

export const TURN_ALREADY_ACTIVE = 'A turn is already active in this session';
export const STARTUP_TIMED_OUT = 'Harness startup timed out';
export const SESSION_CHANGED = 'Corvi session changed during run';

export interface StartupFacts {
  ledger?: unknown;
  readyPolicy?: unknown;
  roots?: JsonObject;
}

export interface HarnessTurn extends Partial<BackgroundHandlers> {
  config: JsonObject;
  runId: string;
  prompt: string;
  images?: unknown[];
  videoAttached?: boolean;
  startup?: StartupFacts;
  prepareStartup?: (resume: string | undefined) => Promise<StartupFacts>;
  prepareTurnContext?: () => Promise<unknown>;
  dispatch: DispatchContext;
  onUiEvent?: (event: ConversationEvent) => void;
  signal?: AbortSignal;
  onHostState?: (state: JsonObject) => void;
  onSessionId?: (sdkSessionId: string) => void;
  perf?: TurnPerfLogger;
}

export interface TurnOutcome {
  events: ConversationEvent[];
  responseStatus: 'completed';
}

function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((ok, fail) => {
    resolve = ok;
    reject = fail;
  });
  promise.catch(() => {});
  return { promise, resolve, reject };
}

export async function runHarnessTurn(turn: HarnessTurn): Promise<TurnOutcome> {
  const sessionId = String(turn.config.sessionId);
  const perf = turn.perf;
  const auth = captureAuthGeneration();
  perf?.mark('harness.enter');
  const token = () => {
    if (!isAuthGenerationCurrent(auth)) throw new Error(SESSION_CHANGED);
    return getAccessToken() ?? '';
  };
  const backendConfig: BackendCommandConfig | undefined = turn.dispatch.backendConfig && {
    ...turn.dispatch.backendConfig,
    baseUrl: String(turn.config.serverUrl ?? turn.dispatch.backendConfig.baseUrl),
    authorizationToken: getAccessToken(),
    refreshToken: getRefreshToken(),
    modelId: String(turn.config.model ?? turn.dispatch.backendConfig.modelId),
  };
  if (turn.signal?.aborted) throw abortError();

  const previous = sessions.get(sessionId);
  if (previous?.notificationRun) {
    await (perf?.wait('harness.notification', () => harnessPrepareTurn({ sessionId, sessionToken: token() })) ??
      harnessPrepareTurn({ sessionId, sessionToken: token() }));
  }
  if (hasActiveRun(sessionId)) throw new Error(TURN_ALREADY_ACTIVE);

  const ownsLiveRun = !liveRuns.has(turn.runId);
  const events: ConversationEvent[] = [];
  const planController: PlanController | undefined = turn.dispatch.planController;
  const ready = deferred<void>();
  const end = deferred<void>();
  let disposed = false;

  const record = newRecord({
    cursor: previous?.cursor,
    checks: previous?.checks ?? new Set(),
    sdkId: previous?.sdkId ?? text(turn.config.resume),
    background: previous?.background ?? new Set(),
    pendingNotification: previous?.pendingNotification ?? false,
    agents: previous?.agents ?? new Map(),
    backgroundCalls: previous?.backgroundCalls ?? new Set(),
    toolExecution: previous?.toolExecution ?? (turn.config.toolExecution as ToolExecution | undefined),
  });
  const handlers: BackgroundHandlers = {
    onBackgroundEvent: (id, event) => turn.onBackgroundEvent?.(id, event),
    onNotificationEvent: (id, event, run) => turn.onNotificationEvent?.(id, event, run),
  };

  // ---- the state, and the shell that feeds it and runs its effects ----
  let state = initialTurnState(sessionId, turn.runId, turn.dispatch.toolRegistry, Date.now());
  const facts = (): TurnFacts => ({
    now: Date.now(),
    aborted: turn.signal?.aborted === true,
    disposed,
    current: sessions.get(sessionId) === record,
    mode: record.toolExecution,
    backgroundAgents: record.background.size,
  });
  const stale = () => isStale(state, facts());
  const alive = () => isAlive(state, facts());
  const step = (input: TurnInput) => {
    const next = reduceTurn(state, input, facts());
    state = next.state;
    for (const effect of next.effects) run(effect);
  };
  record.answered = (requestId) => step({ kind: 'answered', requestId });

  const mapper = new HarnessEventMapper();
  const deliver = (produced: ConversationEvent[], to: Audience, runId: string) => {
    for (const event of produced) {
      if (event.type === 'usage.reported') step({ kind: 'usage', usage: event.usage as JsonObject });
      if (to === 'notification') handlers.onNotificationEvent(sessionId, event, runId);
      else if (to === 'background') handlers.onBackgroundEvent(sessionId, event);
      else {
        events.push(event);
        turn.onUiEvent?.(event);
      }
    }
  };
  const handOn = (produced: ConversationEvent[]) => deliver(produced, state.audience, state.runId);

  let watchdog: ReturnType<typeof setTimeout> | undefined;
  const setWatchdog = (ms: number | undefined) => {
    clearTimeout(watchdog);
    watchdog = ms === undefined ? undefined : setTimeout(() => {
      watchdog = undefined;
      step({ kind: 'silence' });
    }, ms);
  };

  const answerContext = (): AnswerContext => ({
    sessionId,
    auth,
    prepareTurnContext: turn.prepareTurnContext,
    dispatch: { ...turn.dispatch, toolRegistry: state.registry },
  });
  let refresh: Promise<string> | undefined;
  const context: TurnContext = {
    sessionId,
    turn,
    record,
    auth,
    backendConfig,
    state: () => state,
    stale,
    step,
    handOn,
    token,
    refreshedToken: () => (refresh ??= refreshSession().then((session) => session.accessToken)),
  };

  function run(effect: TurnEffect): void {
    switch (effect.kind) {
      case 'handOn':
        return deliver(mapper.map(effect.event), effect.to, effect.runId);
      case 'watchdog':
        return setWatchdog(effect.ms);
      case 'deactivate':
        return deactivate(effect.runId);
      case 'ready':
        return ready.resolve();
      case 'resolveEnd':
        return end.resolve();
      case 'rejectEnd':
        return end.reject(effect.error);
      case 'stopSession':
        return void stopHarnessSession(sessionId);
      case 'closeSession':
        return void closeHarnessSession(sessionId);
      case 'closeIfIdle':
        return closeIfIdleInBackground(sessionId);
      case 'dispose':
        return record.dispose?.();
      case 'refreshCaches':
        if (backendConfig) refreshProfileCaches(backendConfig);
        return;
      case 'ignoredError':
        return console.debug('Corvi harness: ignored late error', { sessionId, runId: effect.event.runId, code: effect.event.payload.code });
      case 'checkDone':
        return void record.checks.delete(effect.runId);
      case 'checkPending':
        return void record.checks.add(effect.runId);
      case 'deliveryCheck':
        return runDeliveryCheck(context, effect.event);
      case 'hostControl':
        return void answerHostControl(effect.event, answerContext());
      case 'hostState':
        return turn.onHostState?.(effect.payload);
      case 'question':
        record.restoredQuestions.add(effect.requestId);
        record.clientPhases.set(effect.requestId, effect.phase);
        return;
      case 'clientRequest': {
        const requestId = effect.requestId;
        return void runHostClientRequest(effect.event, answerContext()).finally(() => step({ kind: 'clientSettled', requestId }));
      }
      case 'authRefresh':
        return answerAuthRefresh(context, effect.event);
      case 'backgroundAgent':
        if (effect.running) record.background.add(effect.agentId);
        else {
          record.background.delete(effect.agentId);
          record.pendingNotification = true;
        }
        for (const produced of mapper.map(effect.event)) {
          record.agents.set(effect.agentId, produced);
          handlers.onBackgroundEvent(sessionId, produced);
        }
        return;
      case 'beginNotification':
        record.notificationRun = effect.runId;
        record.pendingNotification = false;
        activate(effect.runId, sessionId, alive);
        perf?.execution('notification');
        handlers.onNotificationEvent(sessionId, { type: 'turn.notification', runId: effect.runId, createdAt: nowIso() }, effect.runId);
        return;
      case 'registerNotification':
        return registerNotification(context, effect.event, effect.runId);
      case 'endNotification':
        return void endNotification(context, effect.runId);
      case 'mode':
        record.toolExecution = effect.toolExecution;
        return;
      case 'sdkSession':
        record.sdkId = effect.sdkSessionId;
        return turn.onSessionId?.(effect.sdkSessionId);
      case 'executionStarted':
        return planController?.markExecutionStarted();
      case 'invoke':
        return void answerInvocation(context, effect.event);
    }
  }

  // ---- register, subscribe, start, send ----
  activate(turn.runId, sessionId, alive, turn.prompt);
  previous?.dispose?.();
  sessions.set(sessionId, record);
  record.stop = backgroundStopper(sessionId, record, handlers);
  const order = new EventOrder(record.cursor, () => record.toolExecution);
  let unlisten: Unlisten | undefined;
  try {
    const listen = () =>
      listenWindowEvent(HARNESS_EVENT, ({ payload }) => {
        const event = readHarnessEvent(payload);
        if (!event || event.sessionId !== sessionId || disposed) return;
        for (const next of order.accept(event)) {
          record.cursor = order.cursor;
          step({ kind: 'event', event: next });
        }
        record.cursor = order.cursor;
      });
    unlisten = await (perf ? perf.wait('harness.listen', listen) : listen());
  } catch (error) {
    deactivate(turn.runId);
    if (ownsLiveRun) liveRuns.end(turn.runId);
    if (sessions.get(sessionId) === record) sessions.delete(sessionId);
    throw error;
  }
  record.dispose = () => {
    disposed = true;
    setWatchdog(undefined);
    unlisten?.();
  };
  perf?.mark('listen.ready');
  const onAbort = () => step({ kind: 'abort' });
  turn.signal?.addEventListener('abort', onAbort, { once: true });
  step({ kind: 'listening' });

  const untilEnd = <T>(work: Promise<T>): Promise<T | undefined> =>
    Promise.race([work, end.promise.then(() => undefined)]);
  const checkCurrent = () => {
    if (stale()) throw abortError();
  };
  const enter = (phase: TurnPhase) => step({ kind: 'phase', phase });

  let startupTimer: ReturnType<typeof setTimeout> | undefined;
  try {
    const startup = turn.startup ?? (await untilEnd(turn.prepareStartup?.(record.sdkId) ?? Promise.resolve<StartupFacts>({})));
    const readiness = readinessKeys(startup?.readyPolicy);
    checkCurrent();
    enter('starting');
    perf?.mark('harness.start.before');
    const config = { ...turn.config, ...readiness };
    const start = () =>
      onChain(sessionId, () => {
        checkCurrent();
        return harnessStartSession({ ...config, sessionToken: token(), ...(record.sdkId ? { resume: record.sdkId } : {}) });
      });
    await untilEnd(perf ? perf.wait('harness.start', start) : start());
    perf?.mark('harness.start.after');

    enter('awaitingReady');
    const timedOut = new Promise<never>((_, reject) => {
      startupTimer = setTimeout(() => reject(new Error(STARTUP_TIMED_OUT)), turnLimits.readyMs);
    });
    const waitReady = () => Promise.race([ready.promise, end.promise, timedOut]);
    await (perf ? perf.wait('harness.ready', waitReady) : waitReady());
    clearTimeout(startupTimer);
    perf?.mark('harness.ready.after');
    perf?.execution(record.toolExecution ?? 'webview');

    if (record.toolExecution === 'webview' && backendConfig) {
      enter('registering');
      const register = () => registerSessionTurn(backendConfig, sessionId, state.runId);
      await untilEnd(perf ? perf.wait('backend.register', register) : register());
      checkCurrent();
    }
    enter('sending');
    try {
      const send = () =>
        harnessSendTurn({ sessionId, runId: state.runId, prompt: turn.prompt, model: turn.config.model, images: turn.images ?? [], videoAttached: turn.videoAttached ?? false });
      await untilEnd(perf ? perf.wait('harness.send', send) : send());
    } catch (error) {
      if (state.terminal !== 'completed') throw error;
    }
    enter('running');
    perf?.mark('turn.started');
    await end.promise;

    if (backendConfig) await reportTurnCredits(context, backendConfig);
    return { events, responseStatus: 'completed' };
  } catch (error) {
    step({ kind: 'failed' });
    throw error;
  } finally {
    if (backendConfig) refreshProfileCaches(backendConfig);
    void syncMemory();
    clearTimeout(startupTimer);
    step({ kind: 'finished' });
    deactivate(turn.runId);
    if (ownsLiveRun) liveRuns.end(turn.runId);
    turn.signal?.removeEventListener('abort', onAbort);
    closeIfIdleInBackground(sessionId);
  }
}

// The readiness answer's session keys that pass their checks.
export function readinessKeys(policy: unknown): JsonObject {
  const answer = isObject(policy) ? policy : {};
  const keys: JsonObject = {};
  for (const key of ['cacheKeepaliveMinutes', 'compactAfterIdleMinutes']) {
    const value = answer[key];
    if (typeof value === 'number' && Number.isFinite(value) && value > 0 && value <= 30000) keys[key] = value;
  }
  const threshold = answer.compactionThresholdTokens;
  if (Number.isSafeInteger(threshold) && (threshold as number) > 0) keys.compactionThresholdTokens = threshold;
  return keys;
}

// One agent turn on a conversation's harness session: start or resume the
// session, send the turn, follow its events in order until it ends, answer
// what the harness asks, and give up on a silent sidecar.
import type { ConversationEvent, SubagentRecord } from '../conversation/model';
import type { PlanController } from '../conversation/plan';
import { planResponseEvent } from '../conversation/plan';
import { isObject, type JsonObject, nowIso, text } from '../conversation/values';
import { toBackendCommandError } from '../foundation/backendError';
import { listenWindowEvent, type Unlisten } from '../foundation/commands';
import type { BackendCommandConfig } from '../foundation/connection';
import {
  executeAgentTool,
  executeCraftTool,
  getCredits,
  harnessPrepareTurn,
  harnessSendTurn,
  harnessStartSession,
  harnessToolResult,
  registerSessionTurn,
  rememberMemory,
} from '../foundation/native';
import { captureAuthGeneration, getAccessToken, getCurrentUser, getRefreshToken, isAuthGenerationCurrent, refreshSession } from '../session/store';
import { LOCAL_ACCOUNT_ID, syncMemory } from '../stores/memorySync';
import { refreshProfileCaches } from '../stores/profileCaches';
import type { TurnPerfLogger } from '../stores/turnPerf';
import { type AnswerContext, answerHostControl, runHostClientRequest } from './harnessAnswers';
import { HARNESS_EVENT, type HarnessEvent, HarnessEventMapper, isQuestionPhase, isSubagentEvent, readHarnessEvent } from './harnessEvents';
import { EventOrder, type ToolExecution } from './eventOrder';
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
import { type DispatchContext, dispatchInterfaceTool } from './toolDispatch';
import { registryEntry, type ToolRegistry } from './toolRegistry';

// Product values; tests run them under fake timers.
export const turnLimits = {
  readyMs: 30_000,
  inactivityMs: 90_000,
  afterToolMs: 150_000,
  contextAnswerMs: 2_000,
};

export const TURN_ALREADY_ACTIVE = 'A turn is already active in this session';
export const STARTUP_TIMED_OUT = 'Harness startup timed out';
export const SESSION_CHANGED = 'Corvi session changed during run';
export const CREDITS_UPDATED = 'corvi-credits-updated';

const DELIVERY_CHECK_TOOLS = ['get_project', 'get_comp', 'get_layer', 'get_project_info', 'get_comp_tree', 'get_layer_property_tree', 'proof_comp'];

export const abortError = () => new DOMException('Aborted', 'AbortError');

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

type Terminal = 'none' | 'completed' | 'failed' | 'stopped';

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

const safeCount = (value: unknown): value is number => Number.isSafeInteger(value) && (value as number) >= 0;

function turnError(payload: JsonObject): Error {
  const backend = toBackendCommandError(payload.backendError);
  if (backend) return backend;
  if (payload.code === 'insufficient_credits') return new Error('insufficient_credits');
  return new Error(text(payload.message) ?? 'SDK sidecar failed');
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

  // ---- state of this turn ----
  let runId = turn.runId;
  const ownsLiveRun = !liveRuns.has(runId);
  const events: ConversationEvent[] = [];
  let terminal: Terminal = 'none';
  let notificationMode = false;
  let finishedForCaller = false;
  let disposed = false;
  let lastUsage: JsonObject | undefined;
  let notificationRegistered = true;
  let registry: ToolRegistry | undefined = turn.dispatch.toolRegistry;
  const planController: PlanController | undefined = turn.dispatch.planController;
  const ready = deferred<void>();
  const end = deferred<void>();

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
  const stale = () =>
    disposed || (turn.signal?.aborted === true && !finishedForCaller) || sessions.get(sessionId) !== record;

  // ---- watchdog ----
  let limit = turnLimits.inactivityMs;
  let lastActivity = Date.now();
  let watchdog: ReturnType<typeof setTimeout> | undefined;
  const running = new Set<string>();
  const startedHere = new Set<string>();
  const pendingClient = new Set<string>();
  let pendingQuestion: string | undefined;
  const clearWatchdog = () => {
    clearTimeout(watchdog);
    watchdog = undefined;
  };
  const rearm = () => {
    clearWatchdog();
    if (stale() || terminal !== 'none') return;
    lastActivity = Date.now();
    if (running.size > 0 || pendingClient.size > 0 || pendingQuestion) return;
    watchdog = setTimeout(onSilence, limit);
  };
  const alive = () => !stale() && Date.now() - lastActivity < limit;

  // ---- handing on ----
  const mapper = new HarnessEventMapper();
  const handOn = (produced: ConversationEvent[]) => {
    for (const event of produced) {
      if (notificationMode) {
        if (event.type === 'usage.reported') lastUsage = event.usage as JsonObject;
        handlers.onNotificationEvent(sessionId, event, runId);
        continue;
      }
      if (event.type === 'usage.reported') lastUsage = event.usage as JsonObject;
      if (finishedForCaller) {
        handlers.onBackgroundEvent(sessionId, event);
        continue;
      }
      events.push(event);
      turn.onUiEvent?.(event);
    }
  };

  function onSilence() {
    watchdog = undefined;
    if (stale() || terminal !== 'none') return;
    const seconds = Math.round(limit / 1000);
    const message = `No SDK activity for ${seconds} seconds. Retry to resume; read the current project state before repeating edits.`;
    terminal = 'failed';
    deactivate(runId);
    handOn(
      mapper.map({
        sessionId,
        runId,
        type: 'error',
        payload: { code: 'HARNESS_INACTIVITY_TIMEOUT', message, classification: 'recoverable' },
      }),
    );
    stopHarnessSession(sessionId).catch((error: unknown) => console.warn('Failed to cancel inactive Corvi harness turn', error));
    end.reject(new Error(message));
  }

  record.answered = (requestId) => {
    if (pendingQuestion === requestId) pendingQuestion = undefined;
    rearm();
  };

  const answerContext = (): AnswerContext => ({
    sessionId,
    auth,
    prepareTurnContext: turn.prepareTurnContext,
    dispatch: { ...turn.dispatch, toolRegistry: registry },
  });

  // ---- notification turns ----
  const switchToNotification = (notificationRun: string) => {
    if (notificationMode && runId === notificationRun) return;
    notificationMode = true;
    lastUsage = undefined;
    notificationRegistered = true;
    finishedForCaller = true;
    runId = notificationRun;
    terminal = 'none';
    record.notificationRun = notificationRun;
    record.pendingNotification = false;
    activate(notificationRun, sessionId, alive);
    pendingQuestion = undefined;
    running.clear();
    startedHere.clear();
    pendingClient.clear();
    limit = turnLimits.inactivityMs;
    perf?.execution('notification');
    handlers.onNotificationEvent(sessionId, { type: 'turn.notification', runId: notificationRun, createdAt: nowIso() }, notificationRun);
  };

  const endNotification = async (run: string) => {
    record.notificationRun = undefined;
    liveRuns.end(run);
    deactivate(run);
    if (notificationRegistered && backendConfig) {
      const credits = await getCredits(backendConfig, { limit: 1, turnId: run }).catch(() => undefined);
      const usage = isObject(credits) && isObject(credits.turnUsage) ? credits.turnUsage : undefined;
      if (usage?.turnId === run && safeCount(usage.credits) && safeCount(usage.chargedCredits)) {
        handlers.onNotificationEvent(
          sessionId,
          {
            type: 'usage.reported',
            usage: { ...lastUsage, scope: 'turn', responseId: run, billingTurnId: run, credits: usage.credits, chargedCredits: usage.chargedCredits, billingMode: usage.billingMode },
          },
          run,
        );
      }
    }
    closeIfIdleInBackground(sessionId);
  };

  // ---- tool invocations handed to the interface (webview mode) ----
  let authRefresh: Promise<string> | undefined;
  const answerInvocation = async (event: HarnessEvent) => {
    const payload = event.payload;
    const requestId = payload.requestId;
    const background = payload.background === true;
    const arrived = Date.now();
    const localRunId = background ? `background-${String(requestId)}` : (event.runId ?? runId);
    const invocationStale = () => (background ? sessions.get(sessionId) !== record : stale() || terminal !== 'none');
    const generation = background ? (record.cursor?.generation ?? event.generation) : event.generation;
    const answer = (output: unknown) =>
      harnessToolResult({ sessionId, requestId, ...(generation !== undefined ? { generation } : {}), output });
    if (background) record.backgroundCalls.add(localRunId);
    const toolName = String(payload.toolName ?? '');
    try {
      if (toolName === 'corvi_hook_context') {
        const context = await turn.prepareTurnContext?.().catch(() => undefined);
        if (invocationStale() || Date.now() - arrived >= turnLimits.contextAnswerMs) return;
        await answer(context ?? { ok: false, error: { code: 'TURN_CONTEXT_UNAVAILABLE' } }).catch(() => {});
        return;
      }
      let output: unknown;
      if (toolName === 'consult_craft' || toolName === 'suggest_craft') {
        output = await executeCraftTool(event, { ...turn.config, sessionToken: token() }).catch(() => ({
          ok: true,
          data: { rules: [], unavailable: true, text: '本轮没有可用建议，按常识继续' },
        }));
      } else if (toolName === 'remember') {
        const args = isObject(payload.arguments) ? payload.arguments : {};
        output = await rememberMemory({
          accountId: text(turn.config.accountId) ?? LOCAL_ACCOUNT_ID,
          text: args.text ?? null,
          scope: args.scope ?? null,
          replaces: args.replaces ?? null,
        }).catch(() => ({ ok: false, error: { message: '记忆未保存，请重试。' } }));
      } else {
        output = await dispatchedOutput(event, localRunId, background);
      }
      if (!invocationStale()) await answer(output);
    } catch {
      if (invocationStale()) return;
      if (background) {
        await answer({ ok: false, error: { code: 'HARNESS_TOOL_CALLBACK_FAILED', message: '工具暂时未能完成，请检查后重试。' } }).catch(
          () => void closeHarnessSession(sessionId),
        );
        return;
      }
      terminal = 'failed';
      deactivate(runId);
      if (notificationMode) {
        handOn(mapper.map({ sessionId, runId, type: 'error', payload: { code: 'HARNESS_TOOL_CALLBACK_FAILED', message: '工具暂时未能完成，请重试。' } }));
        void closeHarnessSession(sessionId);
      } else {
        end.reject(new Error('Harness tool callback failed'));
      }
    } finally {
      record.backgroundCalls.delete(localRunId);
      pendingClient.delete(String(requestId));
      rearm();
    }
  };

  const dispatchedOutput = async (
    event: HarnessEvent,
    localRunId: string,
    background: boolean,
  ) => {
    const payload = event.payload;
    let question: JsonObject | undefined;
    const billed = !notificationMode || notificationRegistered;
    const result = await dispatchInterfaceTool(
      { type: 'tool_call.created', runId: event.runId, sequence: event.sequence, payload: { toolCallId: payload.toolUseId ?? payload.requestId, toolName: payload.toolName, arguments: payload.arguments } },
      {
        ...turn.dispatch,
        toolRegistry: registry,
        localRunId,
        responseId: event.runId ?? runId,
        signal: background ? undefined : turn.signal,
        backendConfig: backendConfig && { ...backendConfig, ...(billed ? { billingTurnId: event.runId ?? runId } : {}) },
        onUiEvent: (uiEvent) => {
          const request = isObject(uiEvent.request) ? uiEvent.request : undefined;
          if (uiEvent.type === 'user_input.requested' && request?.planApproval !== undefined) {
            harnessToolResult({ sessionId, requestId: payload.requestId, generation: event.generation, output: null, pendingQuestion: request }).catch(() => {});
          }
          handOn([uiEvent]);
        },
      },
    );
    const output = result?.request?.output;
    const entry = result ? registryEntry(registry, result.toolCall.name) : undefined;
    const evidence = isObject(output) && isObject(output.evidence) ? output.evidence : undefined;
    if (entry?.changesProject && isObject(output) && output.ok === true && evidence?.verified === true && planController) {
      planController.applyEvidence(text(result!.toolCall.arguments.planStepId));
    }
    for (const emission of planController?.drainEmissions() ?? []) handOn([planResponseEvent(emission)]);
    if (result?.userInputEvent) question = result.userInputEvent;
    if (question) return { requestUserInput: question.payload ?? question };
    return output ?? { ok: false, error: { code: 'UNKNOWN_TOOL', message: 'Tool dispatch failed' } };
  };

  // ---- handling one event, in order ----
  const handle = (event: HarnessEvent) => {
    const { type, payload } = event;
    if (stale()) {
      if (type === 'error') console.debug('Corvi harness: ignored late error', { sessionId, runId: event.runId, code: payload.code });
      return;
    }
    if (type === 'turn.check' && event.runId) {
      record.checks.delete(event.runId);
      for (const produced of mapper.map(event)) handlers.onNotificationEvent(sessionId, produced, event.runId);
      closeIfIdleInBackground(sessionId);
      return;
    }
    if (type === 'tool.invoke' && payload.deliveryCheck === true && event.runId) {
      if (DELIVERY_CHECK_TOOLS.includes(String(payload.toolName))) {
        record.checks.add(event.runId);
        void executeAgentTool({ toolName: String(payload.toolName), arguments: payload.arguments, serverRoot: turn.dispatch.serverRoot, localRunId: `check-${String(payload.requestId)}` })
          .catch(() => ({ ok: false }))
          .then((output) => {
            if (!stale()) harnessToolResult({ sessionId, requestId: payload.requestId, output: output ?? { ok: false } }).catch(() => {});
          });
      }
      return;
    }
    if (type === 'host.control') {
      void answerHostControl(event, answerContext());
      return;
    }
    if (type === 'plan.updated' || type === 'registry.updated') {
      if (isObject(payload.registry)) registry = payload.registry as unknown as ToolRegistry;
      turn.onHostState?.(payload);
      handOn(mapper.map(event));
      return;
    }
    if (type === 'client_tool.request') {
      const requestId = String(payload.requestId ?? '');
      if (isQuestionPhase(payload.phase)) {
        pendingQuestion = requestId;
        record.restoredQuestions.add(requestId);
        record.clientPhases.set(requestId, payload.phase as 'answer' | 'approval');
        handOn(mapper.map(event));
        rearm();
      } else {
        pendingClient.add(requestId);
        rearm();
        void runHostClientRequest(event, answerContext()).finally(() => {
          pendingClient.delete(requestId);
          rearm();
        });
      }
      return;
    }
    if (type === 'turn.notification' && event.runId && record.toolExecution === 'host') {
      switchToNotification(event.runId);
      return;
    }
    if (type === 'auth.refresh' && typeof payload.requestId === 'string') {
      const account = getCurrentUser()?.id;
      const answer = (sessionToken: string) =>
        harnessToolResult({ sessionId, requestId: payload.requestId, ...(event.generation !== undefined ? { generation: event.generation } : {}), output: { sessionToken } });
      if (!isAuthGenerationCurrent(auth)) {
        void answer('').catch(() => {});
        return;
      }
      authRefresh ??= refreshSession().then((session) => session.accessToken);
      authRefresh
        .then((fresh) => {
          if (stale() || !isAuthGenerationCurrent(auth) || getCurrentUser()?.id !== account) return;
          return answer(fresh);
        })
        .catch(() => (stale() ? undefined : answer('')))
        .catch(() => {});
      return;
    }
    if (type === 'hook' && typeof payload.notificationRegistered === 'boolean') {
      notificationRegistered = payload.notificationRegistered;
    }
    if (isSubagentEvent(event)) {
      const agent = payload as unknown as SubagentRecord;
      const mapped = mapper.map(event);
      if (agent.background === true) {
        if (agent.status === 'running') record.background.add(agent.id);
        else {
          record.background.delete(agent.id);
          record.pendingNotification = true;
        }
        for (const produced of mapped) {
          record.agents.set(agent.id, produced);
          handlers.onBackgroundEvent(sessionId, produced);
        }
      }
      if (terminal !== 'none' || (agent.background === true && type !== 'subagent.started')) return;
    }
    if (type === 'turn.notification' && event.runId && typeof payload.requestId === 'string') {
      const notificationRun = event.runId;
      switchToNotification(notificationRun);
      const result = (ok: boolean) => {
        if (!stale()) harnessToolResult({ sessionId, requestId: payload.requestId, ...(event.generation !== undefined ? { generation: event.generation } : {}), output: { ok } }).catch(() => {});
      };
      if (backendConfig) registerSessionTurn(backendConfig, sessionId, notificationRun).then(() => result(true), () => result(false));
      else result(false);
      rearm();
      return;
    }
    if (event.runId && event.runId !== runId && type !== 'tool.invoke') return;
    if (terminal !== 'none' && !(type === 'tool.invoke' && payload.background === true)) {
      if (type === 'error') {
        if (terminal === 'stopped') void closeHarnessSession(sessionId);
        console.debug('Corvi harness: ignored late error', { sessionId, runId: event.runId, code: payload.code });
      }
      return;
    }
    // Activity bookkeeping.
    const callKey = `tool:${String(payload.toolCallId ?? '')}`;
    const ownForeground = (event.runId === undefined || event.runId === runId) && !notificationMode;
    if (type === 'tool.started') {
      running.add(callKey);
      if (ownForeground) {
        startedHere.add(callKey);
        limit = turnLimits.inactivityMs;
      }
    } else if (type === 'tool.completed') {
      running.delete(callKey);
      const output = payload.output;
      if (startedHere.has(callKey) && isObject(output) && output.ok === true) limit = turnLimits.afterToolMs;
    } else if (isSubagentEvent(event)) {
      const agent = payload as unknown as SubagentRecord;
      const busy = agent.status === 'running' && (!!agent.currentTool || (agent.steps ?? []).some((step) => step.status === 'running'));
      if (busy) running.add(`agent:${agent.id}`);
      else running.delete(`agent:${agent.id}`);
    } else if (type === 'request_user_input') {
      pendingQuestion = String(payload.requestId ?? payload.toolCallId ?? '');
    } else if (type === 'tool.invoke' && payload.toolName !== 'corvi_hook_context') {
      pendingClient.add(String(payload.requestId ?? ''));
    }
    rearm();

    if (type === 'session.ready') {
      if (payload.toolExecution === 'host' || payload.toolExecution === 'webview') record.toolExecution = payload.toolExecution;
      ready.resolve();
      return;
    }
    if (type === 'session.updated' && typeof payload.sdkSessionId === 'string') {
      record.sdkId = payload.sdkSessionId;
      turn.onSessionId?.(payload.sdkSessionId);
      return;
    }
    if (type === 'hook' && payload.executionStarted === true) planController?.markExecutionStarted();
    if (type === 'tool.invoke') {
      if (payload.target || (turn.signal?.aborted && !finishedForCaller)) return;
      void answerInvocation(event);
      return;
    }
    if (type === 'turn.completed' && payload.checkPending === true) record.checks.add(runId);
    if (type === 'turn.completed' || type === 'error') {
      if (notificationMode && backendConfig) refreshProfileCaches(backendConfig);
      terminal = type === 'turn.completed' ? 'completed' : 'failed';
      clearWatchdog();
      deactivate(runId);
      if (type === 'error') void closeHarnessSession(sessionId);
    }
    const produced = mapper.map(type === 'error' ? { ...event, runId } : event);
    handOn(produced);
    if (type === 'turn.completed') {
      if (notificationMode) void endNotification(runId);
      else {
        finishedForCaller = true;
        end.resolve();
      }
    } else if (type === 'error' && !notificationMode) {
      end.reject(turnError(payload));
    }
  };

  // ---- register, subscribe, start, send ----
  activate(runId, sessionId, alive, turn.prompt);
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
          handle(next);
        }
        record.cursor = order.cursor;
      });
    unlisten = await (perf ? perf.wait('harness.listen', listen) : listen());
  } catch (error) {
    deactivate(runId);
    if (ownsLiveRun) liveRuns.end(runId);
    if (sessions.get(sessionId) === record) sessions.delete(sessionId);
    throw error;
  }
  record.dispose = () => {
    disposed = true;
    clearWatchdog();
    unlisten?.();
  };
  perf?.mark('listen.ready');
  const onAbort = () => {
    if (terminal !== 'none') return;
    terminal = 'stopped';
    deactivate(runId);
    if (record.background.size > 0) finishedForCaller = true;
    void stopHarnessSession(sessionId);
    end.reject(abortError());
  };
  turn.signal?.addEventListener('abort', onAbort, { once: true });
  rearm();

  const untilEnd = <T>(work: Promise<T>): Promise<T | undefined> =>
    Promise.race([work, end.promise.then(() => undefined)]);
  const checkCurrent = () => {
    if (stale()) throw abortError();
  };

  let startupTimer: ReturnType<typeof setTimeout> | undefined;
  try {
    const startup = turn.startup ?? (await untilEnd(turn.prepareStartup?.(record.sdkId) ?? Promise.resolve<StartupFacts>({})));
    const readiness = readinessKeys(startup?.readyPolicy);
    checkCurrent();
    perf?.mark('harness.start.before');
    const config = { ...turn.config, ...readiness };
    const start = () =>
      onChain(sessionId, () => {
        checkCurrent();
        return harnessStartSession({ ...config, sessionToken: token(), ...(record.sdkId ? { resume: record.sdkId } : {}) });
      });
    await untilEnd(perf ? perf.wait('harness.start', start) : start());
    perf?.mark('harness.start.after');

    const timedOut = new Promise<never>((_, reject) => {
      startupTimer = setTimeout(() => reject(new Error(STARTUP_TIMED_OUT)), turnLimits.readyMs);
    });
    const waitReady = () => Promise.race([ready.promise, end.promise, timedOut]);
    await (perf ? perf.wait('harness.ready', waitReady) : waitReady());
    clearTimeout(startupTimer);
    perf?.mark('harness.ready.after');
    perf?.execution(record.toolExecution ?? 'webview');

    if (record.toolExecution === 'webview' && backendConfig) {
      await untilEnd(registerSessionTurn(backendConfig, sessionId, runId));
      checkCurrent();
    }
    try {
      const send = () =>
        harnessSendTurn({ sessionId, runId, prompt: turn.prompt, model: turn.config.model, images: turn.images ?? [], videoAttached: turn.videoAttached ?? false });
      await untilEnd(perf ? perf.wait('harness.send', send) : send());
    } catch (error) {
      if ((terminal as Terminal) !== 'completed') throw error;
    }
    perf?.mark('turn.started');
    await end.promise;

    if (backendConfig) await reportTurnCredits(backendConfig, turn.runId, lastUsage, handOn);
    return { events, responseStatus: 'completed' };
  } catch (error) {
    if (terminal === 'none') terminal = turn.signal?.aborted ? 'stopped' : 'failed';
    const keptForBackground = terminal === 'stopped' && record.background.size > 0;
    if (!keptForBackground && sessions.get(sessionId) === record) void closeHarnessSession(sessionId);
    throw error;
  } finally {
    if (backendConfig) refreshProfileCaches(backendConfig);
    void syncMemory();
    clearTimeout(startupTimer);
    if (!notificationMode) clearWatchdog();
    deactivate(turn.runId);
    if (ownsLiveRun) liveRuns.end(turn.runId);
    turn.signal?.removeEventListener('abort', onAbort);
    if (!finishedForCaller) record.dispose?.();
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

async function reportTurnCredits(
  config: BackendCommandConfig,
  runId: string,
  lastUsage: JsonObject | undefined,
  handOn: (events: ConversationEvent[]) => void,
): Promise<void> {
  const answer = await getCredits(config, { limit: 1, turnId: runId }).catch(() => undefined);
  if (!isObject(answer)) return;
  const account = isObject(answer.account) ? answer.account : {};
  const balance = typeof account.balance === 'number' && Number.isFinite(account.balance) ? account.balance : undefined;
  const usage = isObject(answer.turnUsage) ? answer.turnUsage : undefined;
  if (usage?.turnId === runId && safeCount(usage.credits) && safeCount(usage.chargedCredits)) {
    handOn([
      {
        type: 'usage.reported',
        usage: {
          ...lastUsage,
          scope: 'turn',
          responseId: runId,
          billingTurnId: runId,
          credits: usage.credits,
          chargedCredits: usage.chargedCredits,
          billingMode: usage.billingMode,
          ...(balance !== undefined ? { balance } : {}),
        },
      },
    ]);
  } else if (balance !== undefined && !('turnUsage' in answer) && lastUsage) {
    handOn([{ type: 'usage.reported', usage: { ...lastUsage, balance } }]);
  }
  if (balance !== undefined) window.dispatchEvent(new CustomEvent(CREDITS_UPDATED, { detail: { balance } }));
}


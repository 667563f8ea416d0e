// After a reload: the harness session of a conversation that was running is
// followed again from the native snapshot and the events that arrive after it,
// and its owner is told when the run it follows ends.
import type { ConversationEvent } from '../conversation/model';
import { asObject, isObject, type JsonObject, text } from '../conversation/values';
import { listenWindowEvent, type Unlisten } from '../foundation/commands';
import { currentConnection } from '../foundation/connection';
import { harnessSnapshot } from '../foundation/native';
import { captureAuthGeneration } from '../session/store';
import { refreshProfileCaches } from '../stores/profileCaches';
import { type AnswerContext, answerHostControl, runHostClientRequest } from './harnessAnswers';
import { HARNESS_EVENT, type HarnessEvent, HarnessEventMapper, isQuestionPhase, readHarnessEvent } from './harnessEvents';
import { EventOrder, type ToolExecution } from './eventOrder';
import { activate, deactivate, forgetHarnessSession, liveRuns, newRecord, STOP_REASONS, sessions } from './sessionTable';

const SUBAGENT = /^subagent\./;

export async function restoreHarnessSession(
  sessionId: string,
  onEvent: (event: ConversationEvent) => void,
  onHostState: (state: JsonObject) => void,
  onRunEnded: (runId: string) => void,
): Promise<JsonObject | undefined> {
  if (sessions.has(sessionId)) return undefined;
  const auth = captureAuthGeneration();
  let disposed = false;
  let snapshot: JsonObject | undefined;
  let runId: string | undefined;
  const buffered: HarnessEvent[] = [];
  let order: EventOrder | undefined;
  const mapper = new HarnessEventMapper();
  const record = newRecord();
  const context: AnswerContext = { sessionId, auth };

  const handle = (event: HarnessEvent) => {
    const { type, payload } = event;
    if (type === 'turn.notification' && event.runId) {
      runId = event.runId;
      record.notificationRun = event.runId;
      activate(event.runId, sessionId, () => !disposed);
    }
    if (type === 'host.control') {
      void answerHostControl(event, context);
      return;
    }
    const kept = SUBAGENT.test(type) || type === 'turn.check' || type === 'client_tool.request';
    if (event.runId && event.runId !== runId && !kept) return;
    if (type === 'plan.updated' || type === 'registry.updated') onHostState(payload);
    if (type === 'client_tool.request') {
      const requestId = String(payload.requestId ?? '');
      if (isQuestionPhase(payload.phase)) {
        record.restoredQuestions.add(requestId);
        record.clientPhases.set(requestId, payload.phase as 'answer' | 'approval');
      } else {
        void runHostClientRequest({ ...event, runId: event.runId ?? runId }, context);
      }
    }
    if (type === 'request_user_input' && typeof payload.requestId === 'string') record.restoredQuestions.add(payload.requestId);
    for (const produced of mapper.map(event)) onEvent(produced);
    if ((type === 'turn.completed' || type === 'error') && (!event.runId || event.runId === runId)) {
      const clientConfig = asObject(snapshot?.clientConfig) ?? {};
      refreshProfileCaches(
        currentConnection({ baseUrl: text(clientConfig.serverUrl), installationId: text(clientConfig.installationId), modelId: text(clientConfig.model) }),
      );
      record.restoredQuestions.clear();
      record.notificationRun = undefined;
      if (runId) {
        deactivate(runId);
        liveRuns.end(runId);
        onRunEnded(runId);
      }
    }
  };

  let unlisten: Unlisten | undefined;
  const dispose = () => {
    disposed = true;
    unlisten?.();
  };
  try {
    unlisten = await listenWindowEvent(HARNESS_EVENT, ({ payload }) => {
      const event = readHarnessEvent(payload);
      if (disposed || !event || event.sessionId !== sessionId || event.sequence === undefined) return;
      if (!order) {
        buffered.push(event);
        return;
      }
      if (event.generation !== record.cursor?.generation) return;
      for (const next of order.accept(event)) handle(next);
      record.cursor = order.cursor;
    });
    snapshot = asObject(await harnessSnapshot(sessionId));
    const activeTurn = asObject(snapshot?.activeTurn);
    runId = text(activeTurn?.runId) ?? text(snapshot?.lastRunId);
    const mode: ToolExecution | undefined =
      snapshot?.toolExecution === 'host' || snapshot?.toolExecution === 'webview' ? snapshot.toolExecution : undefined;
    const projection = Array.isArray(snapshot?.uiProjection) ? snapshot.uiProjection : [];
    if (
      !snapshot ||
      !runId ||
      (!activeTurn && !(mode === 'host' && projection.length > 0)) ||
      snapshot.sessionId !== sessionId ||
      snapshot.schemaVersion !== 1 ||
      sessions.has(sessionId)
    ) {
      dispose();
      return undefined;
    }
    const generation = Number(snapshot.generation);
    const lastSequence = Number(snapshot.lastSequence);
    const agents = (Array.isArray(snapshot.backgroundAgents) ? snapshot.backgroundAgents : []).filter(isObject);
    const running = agents.filter((agent) => agent.status === 'running').map((agent) => String(agent.id));
    const scopes = Array.isArray(snapshot.backgroundCancellationScopes) ? snapshot.backgroundCancellationScopes.map(String) : [];
    Object.assign(record, {
      sdkId: text(snapshot.sdkSessionId),
      toolExecution: mode,
      cursor: { generation, sequence: lastSequence },
      background: new Set(running.length > 0 ? running : scopes),
      dispose,
    });
    sessions.set(sessionId, record);
    if (activeTurn) {
      activate(runId, sessionId, () => !disposed);
      if (activeTurn.kind === 'notification') record.notificationRun = runId;
    }
    if (mode === 'host') {
      onHostState({ plan: snapshot.plan, registry: snapshot.registry });
      const replayed = projection
        .map(readHarnessEvent)
        .filter((event): event is HarnessEvent => !!event)
        .sort((a, b) => (a.sequence ?? 0) - (b.sequence ?? 0));
      for (const event of replayed) for (const produced of mapper.map(event)) onEvent(produced);
      for (const control of Array.isArray(snapshot.controls) ? snapshot.controls : []) {
        const event = readHarnessEvent(control);
        if (event) void answerHostControl(event, context);
      }
      for (const request of (Array.isArray(snapshot.clientRequests) ? snapshot.clientRequests : []).filter(isObject)) {
        if (isQuestionPhase(request.phase)) continue;
        void runHostClientRequest({ sessionId, runId, generation, type: 'client_tool.request', payload: request }, context);
      }
    }
    for (const pending of (Array.isArray(snapshot.pendingQuestions) ? snapshot.pendingQuestions : []).filter(isObject)) {
      if (!isQuestionPhase(pending.phase) || !isObject(pending.question)) continue;
      const requestId = String(pending.requestId ?? '');
      record.restoredQuestions.add(requestId);
      record.clientPhases.set(requestId, pending.phase as 'answer' | 'approval');
      const question = { sessionId, runId, generation, type: 'request_user_input', payload: { ...pending.question, requestId } };
      for (const produced of mapper.map(question)) onEvent(produced);
    }
    order = new EventOrder(record.cursor, () => record.toolExecution);
    const waiting = buffered
      .filter((event) => event.generation === generation && (event.sequence ?? 0) > lastSequence)
      .sort((a, b) => (a.sequence ?? 0) - (b.sequence ?? 0));
    for (const event of waiting) for (const next of order.accept(event)) handle(next);
    record.cursor = order.cursor;
    return snapshot;
  } catch (error) {
    dispose();
    if (sessions.get(sessionId) === record) forgetHarnessSession(sessionId, STOP_REASONS.restoreFailed);
    throw error;
  }
}

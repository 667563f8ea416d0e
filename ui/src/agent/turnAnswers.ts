// What a turn's effects start that takes time: the answers to tool
// invocations handed to the interface (webview mode), to token refreshes and
// to delivery checks, the billing of notification turns, and the credits read
// when a turn ends. Each reads the turn's state when it needs it and reports
// back to the turn's reducer.
import type { ConversationEvent } from '../conversation/model';
import { planResponseEvent } from '../conversation/plan';
import { isObject, type JsonObject, text } from '../conversation/values';
import type { BackendCommandConfig } from '../foundation/connection';
import { executeAgentTool, getCredits, harnessToolResult, registerSessionTurn } from '../foundation/native';
import { type AuthGeneration, getCurrentUser, isAuthGenerationCurrent } from '../session/store';
import { dispatchCreditsUpdated } from '../stores/profileCaches';
import type { HarnessTurn } from './harnessTurn';
import type { HarnessEvent } from './harnessEvents';
import { closeHarnessSession, closeIfIdleInBackground, deactivate, liveRuns, type SessionRecord, sessions } from './sessionTable';
import { dispatchInterfaceTool } from './toolDispatch';
import { interfaceTool } from './tools';
import { registryEntry } from './toolRegistry';
import { type TurnInput, turnLimits, type TurnState } from './turnState';


// What the driver lends the work it starts.
export interface TurnContext {
  sessionId: string;
  turn: HarnessTurn;
  record: SessionRecord;
  auth: AuthGeneration;
  backendConfig?: BackendCommandConfig;
  state(): TurnState;
  stale(): boolean;
  step(input: TurnInput): void;
  // Hands interface events to whoever receives the turn's events now.
  handOn(events: ConversationEvent[]): void;
  token(): string;
  // One refresh of the sign-in session, shared by the turn's requests.
  refreshedToken(): Promise<string>;
}

const answerWith = (context: TurnContext, event: HarnessEvent, output: unknown, generation = event.generation) =>
  harnessToolResult({
    sessionId: context.sessionId,
    requestId: event.payload.requestId,
    ...(generation !== undefined ? { generation } : {}),
    output,
  });

export function runDeliveryCheck(context: TurnContext, event: HarnessEvent): void {
  const payload = event.payload;
  context.record.checks.add(event.runId!);
  void executeAgentTool({
    toolName: String(payload.toolName),
    arguments: payload.arguments,
    serverRoot: context.turn.dispatch.serverRoot,
    localRunId: `check-${String(payload.requestId)}`,
  })
    .catch(() => ({ ok: false }))
    .then((output) => {
      if (!context.stale()) harnessToolResult({ sessionId: context.sessionId, requestId: payload.requestId, output: output ?? { ok: false } }).catch(() => {});
    });
}

export function answerAuthRefresh(context: TurnContext, event: HarnessEvent): void {
  const account = getCurrentUser()?.id;
  const answer = (sessionToken: string) => answerWith(context, event, { sessionToken });
  if (!isAuthGenerationCurrent(context.auth)) {
    void answer('').catch(() => {});
    return;
  }
  context
    .refreshedToken()
    .then((fresh) => {
      if (context.stale() || !isAuthGenerationCurrent(context.auth) || getCurrentUser()?.id !== account) return;
      return answer(fresh);
    })
    .catch(() => (context.stale() ? undefined : answer('')))
    .catch(() => {});
}

// A webview-mode notification turn is registered for billing here.
export function registerNotification(context: TurnContext, event: HarnessEvent, runId: string): void {
  const result = (ok: boolean) => {
    if (!context.stale()) answerWith(context, event, { ok }).catch(() => {});
  };
  if (context.backendConfig) registerSessionTurn(context.backendConfig, context.sessionId, runId).then(() => result(true), () => result(false));
  else result(false);
}

const safeCount = (value: unknown): value is number => Number.isSafeInteger(value) && (value as number) >= 0;

// The credits answer's usage of the turn `runId`, when its counts are valid.
function turnUsageOf(answer: unknown, runId: string): JsonObject | undefined {
  const usage = isObject(answer) && isObject(answer.turnUsage) ? answer.turnUsage : undefined;
  return usage?.turnId === runId && safeCount(usage.credits) && safeCount(usage.chargedCredits) ? usage : undefined;
}

const turnUsageReport = (lastUsage: JsonObject | undefined, runId: string, usage: JsonObject): JsonObject => ({
  ...lastUsage,
  scope: 'turn',
  responseId: runId,
  billingTurnId: runId,
  credits: usage.credits,
  chargedCredits: usage.chargedCredits,
  billingMode: usage.billingMode,
});

export async function endNotification(context: TurnContext, runId: string): Promise<void> {
  const { record, sessionId, backendConfig } = context;
  record.notificationRun = undefined;
  liveRuns.end(runId);
  deactivate(runId);
  if (context.state().notificationRegistered && backendConfig) {
    const answer = await getCredits(backendConfig, { limit: 1, turnId: runId }).catch(() => undefined);
    const usage = turnUsageOf(answer, runId);
    if (usage) {
      const report: ConversationEvent = { type: 'usage.reported', usage: turnUsageReport(context.state().lastUsage, runId, usage) };
      context.turn.onNotificationEvent?.(sessionId, report, runId);
    }
  }
  closeIfIdleInBackground(sessionId);
}

// The turn's credits once it completed, and the balance for the views.
export async function reportTurnCredits(context: TurnContext, config: BackendCommandConfig): Promise<void> {
  const runId = context.turn.runId;
  const lastUsage = context.state().lastUsage;
  const answer = await getCredits(config, { limit: 1, turnId: runId }).catch(() => undefined);
  if (!isObject(answer)) return;
  const account = isObject(answer.account) ? answer.account : {};
  const balance = typeof account.balance === 'number' && Number.isFinite(account.balance) ? account.balance : undefined;
  const usage = turnUsageOf(answer, runId);
  if (usage) {
    context.handOn([{ type: 'usage.reported', usage: { ...turnUsageReport(lastUsage, runId, usage), ...(balance !== undefined ? { balance } : {}) } }]);
  } else if (balance !== undefined && !('turnUsage' in answer) && lastUsage) {
    context.handOn([{ type: 'usage.reported', usage: { ...lastUsage, balance } }]);
  }
  if (balance !== undefined) dispatchCreditsUpdated(balance);
}

// ---- tool invocations handed to the interface (webview mode) ----

export async function answerInvocation(context: TurnContext, event: HarnessEvent): Promise<void> {
  const { record, sessionId, turn } = context;
  const payload = event.payload;
  const requestId = payload.requestId;
  const background = payload.background === true;
  const arrived = Date.now();
  const localRunId = background ? `background-${String(requestId)}` : (event.runId ?? context.state().runId);
  const invocationStale = () => (background ? sessions.get(sessionId) !== record : context.stale() || context.state().terminal !== 'none');
  const generation = background ? (record.cursor?.generation ?? event.generation) : event.generation;
  const answer = (output: unknown) => answerWith(context, event, output, generation);
  if (background) record.backgroundCalls.add(localRunId);
  const toolName = String(payload.toolName ?? '');
  try {
    if (toolName === 'corvi_hook_context') {
      const turnContext = await turn.prepareTurnContext?.().catch(() => undefined);
      if (invocationStale() || Date.now() - arrived >= turnLimits.contextAnswerMs) return;
      await answer(turnContext ?? { ok: false, error: { code: 'TURN_CONTEXT_UNAVAILABLE' } }).catch(() => {});
      return;
    }
    const answerHere = interfaceTool(toolName)?.answer;
    const output = answerHere ? await answerHere(context, event) : await dispatchedOutput(context, event, localRunId, background);
    if (!invocationStale()) await answer(output);
  } catch {
    if (!background) context.step({ kind: 'callbackFailed' });
    else if (!invocationStale()) {
      await answer({ ok: false, error: { code: 'HARNESS_TOOL_CALLBACK_FAILED', message: '工具暂时未能完成，请检查后重试。' } }).catch(
        () => void closeHarnessSession(sessionId),
      );
    }
  } finally {
    record.backgroundCalls.delete(localRunId);
    context.step({ kind: 'clientSettled', requestId: String(requestId) });
  }
}

async function dispatchedOutput(context: TurnContext, event: HarnessEvent, localRunId: string, background: boolean): Promise<unknown> {
  const { turn, backendConfig } = context;
  const payload = event.payload;
  const planController = turn.dispatch.planController;
  const state = context.state();
  const billed = state.audience !== 'notification' || state.notificationRegistered;
  const result = await dispatchInterfaceTool(
    { type: 'tool_call.created', runId: event.runId, sequence: event.sequence, payload: { toolCallId: payload.toolUseId ?? payload.requestId, toolName: payload.toolName, arguments: payload.arguments } },
    {
      ...turn.dispatch,
      toolRegistry: state.registry,
      localRunId,
      responseId: event.runId ?? state.runId,
      signal: background ? undefined : turn.signal,
      backendConfig: backendConfig && { ...backendConfig, ...(billed ? { billingTurnId: event.runId ?? state.runId } : {}) },
      onUiEvent: (uiEvent) => {
        const request = isObject(uiEvent.request) ? uiEvent.request : undefined;
        if (uiEvent.type === 'user_input.requested' && request?.planApproval !== undefined) {
          harnessToolResult({ sessionId: context.sessionId, requestId: payload.requestId, generation: event.generation, output: null, pendingQuestion: request }).catch(() => {});
        }
        context.handOn([uiEvent]);
      },
    },
  );
  const output = result?.request?.output;
  const entry = result ? registryEntry(context.state().registry, result.toolCall.name) : undefined;
  const evidence = isObject(output) && isObject(output.evidence) ? output.evidence : undefined;
  if (entry?.changesProject && isObject(output) && output.ok === true && evidence?.verified === true && planController) {
    planController.applyEvidence(text(result!.toolCall.arguments.planStepId));
  }
  for (const emission of planController?.drainEmissions() ?? []) context.handOn([planResponseEvent(emission)]);
  const question = result?.userInputEvent;
  if (question) return { requestUserInput: question.payload ?? question };
  return output ?? { ok: false, error: { code: 'UNKNOWN_TOOL', message: 'Tool dispatch failed' } };
}

// Answers to what the harness asks of the interface: host controls, client
// requests claimed from the native side, questions, plan-approval
// presentations and steering messages.
import { deriveThreadState } from '../conversation/thread';
import { asObject, type JsonObject, text } from '../conversation/values';
import { listenWindowEvent, type Unlisten } from '../foundation/commands';
import { currentConnection } from '../foundation/connection';
import {
  harnessAbandonClientTool,
  harnessAnswer,
  harnessApprovalPresentation,
  harnessClaimClientTool,
  harnessClientToolProgress,
  harnessClientToolResult,
  harnessCommitDock,
  harnessControlResult,
  harnessInject,
  harnessSnapshot,
  readLocalImageReference,
} from '../foundation/native';
import { type AuthGeneration, captureAuthGeneration, getAccessToken, getCurrentUser, getRefreshToken, isAuthGenerationCurrent, refreshSession } from '../session/store';
import { LOCAL_ACCOUNT_ID } from '../stores/memorySync';
import { HARNESS_EVENT, type HarnessEvent, HarnessEventMapper, readHarnessEvent } from './harnessEvents';
import { rasteriseReferenceSvg } from './referenceSvg';
import { type QuestionPhase, activeRuns, liveRuns, sessions } from './sessionTable';
import { type DispatchContext, dispatchInterfaceTool } from './toolDispatch';
import type { ToolRegistry } from './toolRegistry';

// Made once per page load: a reload makes this window a new claimant.
export const clientInstanceId = crypto.randomUUID();
export const questionInstanceId = crypto.randomUUID();

export const STEERING_LIMIT_MS = 5000;

export interface AnswerContext {
  sessionId: string;
  auth: AuthGeneration;
  prepareTurnContext?: () => Promise<unknown>;
  dispatch?: DispatchContext;
}

const accountOf = (value: unknown) => text(value) ?? LOCAL_ACCOUNT_ID;
const signedInAccount = () => getCurrentUser()?.id ?? LOCAL_ACCOUNT_ID;

// The session's snapshot, checked against the event and the signed-in account.
async function checkedSnapshot(event: HarnessEvent): Promise<JsonObject> {
  const snapshot = asObject(await harnessSnapshot(event.sessionId));
  if (!snapshot || snapshot.generation !== event.generation) throw new Error('Stale host client request');
  const clientConfig = asObject(snapshot.clientConfig) ?? {};
  if (accountOf(clientConfig.accountId) !== signedInAccount()) throw new Error('Host client account changed');
  return snapshot;
}

function checkSession(snapshot: JsonObject, auth: AuthGeneration): void {
  const native = asObject(snapshot.clientConfig)?.nativeSessionGeneration;
  if (!isAuthGenerationCurrent(auth) || (auth.native !== undefined && native !== auth.native)) {
    throw new Error('Session changed');
  }
}

// One refresh per server, account and generation pair, forgotten once settled.
const refreshes = new Map<string, Promise<string>>();

function sharedRefresh(snapshot: JsonObject, auth: AuthGeneration): Promise<string> {
  const clientConfig = asObject(snapshot.clientConfig) ?? {};
  const serverUrl = String(clientConfig.serverUrl ?? '');
  const key = JSON.stringify([serverUrl, signedInAccount(), auth.local, auth.native]);
  const pending = refreshes.get(key);
  if (pending) return pending;
  const config = currentConnection({
    baseUrl: serverUrl || undefined,
    installationId: text(clientConfig.installationId),
    modelId: text(clientConfig.model),
  });
  const refresh = refreshSession(config)
    .then((session) => session.accessToken)
    .finally(() => refreshes.delete(key));
  refreshes.set(key, refresh);
  return refresh;
}

async function hostControlOutput(event: HarnessEvent, context: AnswerContext): Promise<unknown> {
  const snapshot = await checkedSnapshot(event);
  const account = signedInAccount();
  switch (event.payload.kind) {
    case 'auth.refresh': {
      checkSession(snapshot, context.auth);
      const sessionToken = await sharedRefresh(snapshot, context.auth);
      if (!isAuthGenerationCurrent(context.auth) || signedInAccount() !== account) {
        throw new Error('Account changed during refresh');
      }
      return { sessionToken };
    }
    case 'context':
      return context.prepareTurnContext
        ? await context.prepareTurnContext()
        : { ok: false, error: { code: 'TURN_CONTEXT_UNAVAILABLE' } };
    default:
      throw new Error('Unknown host control');
  }
}

export async function answerHostControl(event: HarnessEvent, context: AnswerContext): Promise<void> {
  let output: unknown;
  try {
    output = await hostControlOutput(event, context);
  } catch {
    output = { ok: false, error: { code: 'HOST_CONTROL_UNAVAILABLE' } };
  }
  await harnessControlResult({
    sessionId: event.sessionId,
    generation: event.generation,
    controlId: event.payload.controlId,
    output,
  }).catch(() => {});
}

// SVG references the harness sends are rasterised in the page.
async function rasterisedReference(request: JsonObject): Promise<JsonObject> {
  try {
    const read = asObject(await readLocalImageReference(asObject(request.arguments) ?? {}));
    if (read?.mimeType !== 'image/svg+xml') throw new Error('Expected SVG reference');
    const bytes = Uint8Array.from(Array.isArray(read.bytes) ? (read.bytes as number[]) : []);
    return { bytes: [...(await rasteriseReferenceSvg(bytes))] };
  } catch {
    return { error: 'Reference SVG rasterization failed' };
  }
}

// The tool history a claimed request runs with: the snapshot's own records.
function snapshotToolHistory(snapshot: JsonObject) {
  const records = (Array.isArray(snapshot.toolHistory) ? snapshot.toolHistory : snapshot.uiProjection) ?? [];
  const events = (Array.isArray(records) ? records : [])
    .map(readHarnessEvent)
    .filter((event): event is HarnessEvent => !!event)
    .sort((a, b) => (a.sequence ?? 0) - (b.sequence ?? 0));
  const mapper = new HarnessEventMapper();
  return deriveThreadState(events.flatMap((event) => mapper.map(event))).tools;
}

async function clientToolOutput(request: JsonObject, snapshot: JsonObject, report: JsonObject, context: AnswerContext) {
  const clientConfig = asObject(snapshot.clientConfig) ?? {};
  const history = snapshotToolHistory(snapshot);
  const dispatch: DispatchContext = {
    ...context.dispatch,
    toolRegistry: (snapshot.registry as ToolRegistry | undefined) ?? undefined,
    planController: undefined,
    localRunId: text(request.cancellationRunId),
    responseId: text(request.runId),
    backendConfig: {
      baseUrl: String(clientConfig.serverUrl ?? ''),
      installationId: String(clientConfig.installationId ?? ''),
      modelId: String(clientConfig.model ?? ''),
      authorizationToken: getAccessToken(),
      refreshToken: getRefreshToken(),
      ...(text(request.billingTurnId) ? { billingTurnId: text(request.billingTurnId) } : {}),
    },
    toolHistory: () => history,
    onUiEvent: (event) => {
      if (event.type === 'tool.progress') harnessClientToolProgress({ ...report, event }).catch(() => {});
    },
    commitDock: (args) => harnessCommitDock({ ...report, ...args }),
  };
  try {
    const result = await dispatchInterfaceTool(
      { type: 'tool_call.created', payload: { toolCallId: request.requestId, toolName: request.toolName, arguments: request.arguments ?? {} } },
      dispatch,
    );
    return result?.request?.output ?? { ok: false, error: { code: 'CLIENT_TOOL_FAILED', message: 'Client tool did not complete' } };
  } catch {
    return {
      ok: false,
      toolName: request.toolName,
      error: { code: 'CLIENT_TOOL_FAILED', message: '工具暂时未能完成，请读回当前状态。', classification: 'unknown_outcome' },
      execution: { outcome: 'unknown' },
    };
  }
}

// A client request the native side hands this window (host mode). Nothing is
// sent when the claim cannot be made: another claimant or the deadline settles it.
export async function runHostClientRequest(event: HarnessEvent, context: AnswerContext): Promise<void> {
  const request = event.payload;
  const { sessionId, generation } = event;
  if (request.phase === 'answer' || request.phase === 'approval') return;
  if (request.status === 'committing') {
    if (!request.nativeCommit) {
      await harnessAbandonClientTool({ sessionId, generation, requestId: request.requestId }).catch(() => {});
    }
    return;
  }
  let report: JsonObject;
  let snapshot: JsonObject;
  try {
    const auth = captureAuthGeneration();
    snapshot = await checkedSnapshot(event);
    checkSession(snapshot, auth);
    const claim = asObject(
      await harnessClaimClientTool({ sessionId, generation, requestId: request.requestId, clientInstanceId }),
    );
    const epoch = claim?.claimEpoch;
    if (!claim || claim.requestId !== request.requestId || claim.phase !== request.phase || !Number.isSafeInteger(epoch) || (epoch as number) < 1) {
      throw new Error('Invalid host client claim');
    }
    report = { sessionId, generation, requestId: request.requestId, claimEpoch: epoch };
  } catch {
    return;
  }
  const output =
    request.phase === 'rasterize_image_references'
      ? await rasterisedReference(request)
      : await clientToolOutput(request, snapshot, report, context);
  await harnessClientToolResult({ ...report, phase: request.phase, output }).catch(() => {});
}

async function claimQuestion(sessionId: string, requestId: string, phase: QuestionPhase) {
  const generation = sessions.get(sessionId)?.cursor?.generation;
  const claim = asObject(
    await harnessClaimClientTool({ sessionId, generation, requestId, clientInstanceId: questionInstanceId }),
  );
  const epoch = claim?.claimEpoch;
  if (!claim || claim.requestId !== requestId || claim.phase !== phase || !Number.isSafeInteger(epoch) || (epoch as number) < 1) {
    throw new Error('Invalid harness claim');
  }
  return { sessionId, generation, requestId, claimEpoch: epoch };
}

export async function answerHarnessQuestion(sessionId: string, requestId: string, answer: string): Promise<void> {
  const record = sessions.get(sessionId);
  try {
    if (record?.restoredQuestions.has(requestId)) {
      const phase = record.clientPhases.get(requestId) ?? 'answer';
      const claim = await claimQuestion(sessionId, requestId, phase);
      await harnessClientToolResult({ ...claim, phase, output: { answer } });
      record.restoredQuestions.delete(requestId);
      record.clientPhases.delete(requestId);
    } else {
      const generation = record?.cursor?.generation;
      await harnessAnswer({ sessionId, requestId, answer, ...(generation !== undefined ? { generation } : {}) });
    }
  } finally {
    record?.answered?.(requestId);
  }
}

export async function presentPlanApproval(requestId: string, presentation: unknown): Promise<void> {
  for (const [sessionId, record] of sessions) {
    if (record.toolExecution !== 'host' || !record.restoredQuestions.has(requestId)) continue;
    if (record.clientPhases.get(requestId) !== 'approval') continue;
    const claim = await claimQuestion(sessionId, requestId, 'approval');
    await harnessApprovalPresentation({ ...claim, presentation });
    return;
  }
}

export interface SteeringMessage {
  sessionId: string;
  runId: string;
  messageId: string;
  prompt: string;
  images?: unknown[];
  videoAttached?: boolean;
}

export async function injectSteeringMessage(message: SteeringMessage): Promise<boolean> {
  const { sessionId, runId, messageId } = message;
  if (!activeRuns.has(runId) || liveRuns.sessionOf(runId) !== sessionId) return false;
  let settle: (accepted: boolean) => void = () => {};
  const outcome = new Promise<boolean>((resolve) => (settle = resolve));
  let unlisten: Unlisten | undefined;
  const timer = setTimeout(() => settle(false), STEERING_LIMIT_MS);
  try {
    unlisten = await listenWindowEvent(HARNESS_EVENT, ({ payload }) => {
      const event = readHarnessEvent(payload);
      if (!event || event.sessionId !== sessionId) return;
      if (event.type === 'input.injected' && event.payload.messageId === messageId) settle(event.payload.accepted === true);
      else if ((event.type === 'turn.completed' || event.type === 'error') && event.runId === runId) settle(false);
    });
    harnessInject({
      sessionId,
      runId,
      messageId,
      prompt: message.prompt,
      images: message.images ?? [],
      videoAttached: message.videoAttached ?? false,
    }).catch(() => settle(false));
    return await outcome;
  } catch {
    return false;
  } finally {
    clearTimeout(timer);
    unlisten?.();
  }
}


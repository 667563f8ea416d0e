// Runs one tool call the harness hands the interface: its own tools here,
// everything else forwarded to the runtime. The answer always carries the
// tool-result envelope.
import type { ConversationEvent, ThreadToolRecord } from '../conversation/model';
import { applyModelUpdate, APPROVE_ANSWER, askPlanApproval, type PlanController, PLAN_EMPTY_ERROR, REVISION_INSTRUCTION } from '../conversation/plan';
import { normaliseResponseEvent } from '../conversation/responseEvents';
import { asObject, finite, isObject, type JsonObject, text } from '../conversation/values';
import type { BackendCommandConfig } from '../foundation/connection';
import { describeLocalFiles, executeAgentTool, executeCorviCoreTool } from '../foundation/native';
import { isDockTool, runDockTool } from './dockTools';
import { isMediaTool, runMediaTool } from './mediaTools';
import { isInterfaceTool } from './toolDefinitions';
import { registryEntry, type ToolCall, toolCallFromEvent, type ToolRegistry } from './toolRegistry';
import {
  answerFromEnvelope,
  failedAnswer,
  normaliseToolResult,
  type ToolAnswer,
  type ToolFailure,
} from '../conversation/toolResults';

export interface DispatchContext {
  toolRegistry?: ToolRegistry;
  planController?: PlanController;
  serverRoot?: string;
  timeoutSeconds?: number;
  localRunId?: string;
  responseId?: string;
  backendConfig?: BackendCommandConfig;
  resolveAeProjectDirectory?: () => Promise<string | undefined>;
  aeProjectDirectory?: string;
  toolHistory?: () => ThreadToolRecord[];
  onUiEvent?: (event: ConversationEvent) => void;
  signal?: AbortSignal;
  commitDock?: (args: JsonObject) => Promise<unknown>;
}

export interface DispatchResult {
  supported: boolean;
  toolCall: ToolCall;
  request?: ToolAnswer;
  userInputEvent?: JsonObject;
}

const PROJECT_CHANGING = ['generate_image', 'generate_3d', 'import_generated_asset'];

// ---- argument repair ----------------------------------------------------------

const isJunkKey = (key: string) => !key.trim() || /[{}:"']/.test(key);

function withoutJunk(value: JsonObject): { cleaned: JsonObject; removed: boolean } {
  const entries = Object.entries(value);
  const kept = entries.filter(([key]) => !isJunkKey(key));
  return { cleaned: Object.fromEntries(kept), removed: kept.length !== entries.length };
}

export function repairArguments(toolName: string, args: JsonObject): { args: JsonObject; notes: string[] } {
  const notes: string[] = [];
  const top = withoutJunk(args);
  if (top.removed) notes.push('arguments junk key removed');
  let repaired = top.cleaned;
  if (toolName === 'batch_ops' && Array.isArray(repaired.ops)) {
    const ops = repaired.ops.map((op: unknown, index: number) => {
      if (!isObject(op)) return op;
      const cleaned = withoutJunk(op);
      if (cleaned.removed) notes.push(`ops[${index}] junk key removed`);
      return cleaned.cleaned;
    });
    repaired = { ...repaired, ops };
  }
  return { args: repaired, notes };
}

// ---- deliver_files ------------------------------------------------------------------

const INTERNAL_CORVI_FOLDERS = ['accounts', 'memory', 'tmp', 'renders', 'plans', 'cache', 'builtin'];
const INTERNAL_CORVI_FILES = ['corvi.md', 'settings.json', 'profile.json', 'sync-state.json'];

const isAbsolute = (path: string) => path.startsWith('/') || /^[a-zA-Z]:[/\\]/.test(path) || path.startsWith('\\\\');

function normalisedPath(raw: string): string | undefined {
  const path = raw.trim().replace(/\\/g, '/');
  if (!isAbsolute(path)) return undefined;
  const lead = path.startsWith('//') ? '//' : '';
  const segments = path.slice(lead.length).split('/');
  const out: string[] = [];
  segments.forEach((segment, index) => {
    if (segment === '.' || (segment === '' && index > 0)) return;
    if (segment === '..') {
      if (out.length > 1) out.pop();
      return;
    }
    out.push(segment);
  });
  return (lead + out.join('/')).toLowerCase();
}

export function isInternalPath(raw: string, kind?: string): boolean {
  const path = normalisedPath(raw);
  if (!path) return false;
  const segments = path.split('/');
  if (path.endsWith('/dock.json') || path === 'dock.json') return true;
  if (segments.includes('corvi-snapshots') || segments.includes('.corvi-snapshots')) return true;
  const at = segments.lastIndexOf('.corvi-files');
  if (at < 0) return false;
  const below = segments.slice(at + 1);
  if (below.length === 0) return false;
  if (INTERNAL_CORVI_FOLDERS.includes(below[0]!)) return true;
  if (below[0] === 'skills') return (kind !== undefined && kind !== 'skill') || below.length !== 2;
  if (below.length === 1 && INTERNAL_CORVI_FILES.includes(below[0]!)) return true;
  return below.length === 2 && below[0] === 'storyboard' && below[1] === 'build-plan.json';
}

function validDeliveryPath(path: unknown): boolean {
  if (typeof path !== 'string' || !isAbsolute(path) || path.includes('\0')) return false;
  return !path.split(/[/\\]/).some((segment) => segment === '.' || segment === '..') && !isInternalPath(path);
}

async function projectDirectory(context: DispatchContext): Promise<string | undefined> {
  try {
    const resolved = text(await context.resolveAeProjectDirectory?.());
    if (resolved) return resolved;
  } catch {
    // The context's folder stands in.
  }
  return text(context.aeProjectDirectory);
}

async function deliverFiles(call: ToolCall, context: DispatchContext): Promise<ToolAnswer> {
  const { paths, note, ...others } = call.arguments;
  const fail = (failure: ToolFailure) => failedAnswer(call.id, call.name, failure);
  const valid =
    Array.isArray(paths) &&
    paths.length >= 1 &&
    paths.length <= 20 &&
    paths.every(validDeliveryPath) &&
    (note === undefined || typeof note === 'string') &&
    Object.keys(others).length === 0;
  if (!valid) {
    const internal = Array.isArray(paths) && paths.some((path) => typeof path === 'string' && isInternalPath(path));
    return fail({
      code: 'INVALID_ARGUMENT',
      message: '请提供要交付的文件。',
      hint: internal
        ? 'That path is internal to Corvi. Only Skill folders containing SKILL.md may be delivered from .corvi-files/skills/<name>.'
        : 'Call deliver_files with 1–20 absolute file or Skill folder paths (containing SKILL.md), without traversal or other Corvi internal files, and an optional string note.',
      details: { received: { paths, note } },
    });
  }
  try {
    const folder = await projectDirectory(context);
    const described = await describeLocalFiles(paths as string[], folder);
    if (described === undefined || described === null) {
      return fail({ code: 'RUNTIME_UNAVAILABLE', message: '暂时无法读取文件信息。', hint: 'Open Corvi Desktop before calling deliver_files again.' });
    }
    const entries = (Array.isArray(described) ? described : (asObject(described)?.files as unknown[]) ?? []).filter(isObject);
    const existing = entries.filter((entry) => entry.exists !== false);
    if (existing.some((entry) => isInternalPath(String(entry.path ?? ''), text(entry.kind)))) {
      return fail({
        code: 'INVALID_ARGUMENT',
        message: '请提供要交付的 Skill 文件夹。',
        hint: 'Only folders containing SKILL.md may be delivered from .corvi-files/skills/<name>.',
      });
    }
    const missing = entries.filter((entry) => entry.exists === false).map((entry) => String(entry.path ?? ''));
    if (existing.length === 0) {
      return fail({
        code: 'INVALID_ARGUMENT',
        message: '找不到要交付的文件。',
        hint: `No file at ${missing.join(', ')}. Write it first, or check the path.`,
        details: { missing },
      });
    }
    return {
      toolCallId: call.id,
      status: 'completed',
      output: { ok: true, toolName: call.name, summary: '已交付文件。', data: { files: entries, missing, projectDirectory: folder ?? null } },
    };
  } catch (error) {
    return fail({
      code: 'FILE_READ_FAILED',
      message: '暂时无法读取文件信息。',
      hint: 'Check that these are regular files or folders containing SKILL.md in an allowed local folder without symbolic links, then retry deliver_files.',
      details: { received: error instanceof Error ? error.message : String(error) },
    });
  }
}

// ---- update_plan ------------------------------------------------------------------------

async function updatePlan(call: ToolCall, context: DispatchContext): Promise<ToolAnswer> {
  const controller = context.planController;
  const update = controller ? controller.applyModelUpdate(call.arguments) : applyModelUpdate(undefined, call.arguments);
  const errors = update.errors.length > 0 ? update.errors : update.plan && update.plan.steps.length > 0 ? [] : [PLAN_EMPTY_ERROR];
  if (errors.length > 0 || !update.plan) {
    return failedAnswer(call.id, call.name, {
      code: 'INVALID_PLAN',
      message: errors.join(' '),
      hint: 'Call update_plan with non-empty steps and correct the listed errors.',
    });
  }
  let revision: string | undefined;
  if (controller) {
    const outcome = await controller.requestApproval((plan) => askPlanApproval(plan, context.onUiEvent, context.signal));
    if (outcome.ok && outcome.answer !== APPROVE_ANSWER) revision = outcome.answer;
  }
  const plan = controller?.getPlan() ?? update.plan;
  return {
    toolCallId: call.id,
    status: 'completed',
    output: {
      ok: true,
      toolName: call.name,
      approval: plan.approval,
      ...(revision !== undefined ? { revision, instruction: REVISION_INSTRUCTION } : {}),
      planId: plan.planId,
      title: plan.title,
      status: plan.status,
      explanation: plan.explanation ?? null,
      plan: plan.steps.map((step) => ({
        id: step.id,
        step: step.step,
        ...(step.title ? { title: step.title } : {}),
        kind: step.kind,
        status: step.status,
        ...(step.note ? { note: step.note } : {}),
      })),
      summary: `Plan updated: ${plan.steps.length} step(s), status ${plan.status}.`,
    },
  };
}

// ---- request_user_input -------------------------------------------------------------

function userInputEvent(call: ToolCall, raw: unknown): JsonObject {
  const event = normaliseResponseEvent(raw);
  const questions = (Array.isArray(call.arguments.questions) ? call.arguments.questions : [])
    .filter(isObject)
    .map((question, index) => ({ ...question, id: text(question.id) ?? `question-${index + 1}` }));
  const sequence = finite(event.sequence);
  return normaliseResponseEvent({
    event: 'user_input.requested',
    responseId: event.responseId,
    runId: event.runId,
    conversationId: event.conversationId,
    ...(sequence !== undefined ? { sequence: sequence + 0.1 } : {}),
    data: {
      requestId: call.id,
      toolCallId: call.id,
      toolName: call.name,
      title: text(call.arguments.title) ?? 'Corvi needs more input',
      questions,
      ...(call.arguments.images !== undefined ? { images: call.arguments.images } : {}),
      ...(typeof call.arguments.autoResolutionMs === 'number' ? { autoResolutionMs: call.arguments.autoResolutionMs } : {}),
    },
  }) as unknown as JsonObject;
}

// ---- native tools ---------------------------------------------------------------------

const idempotencyKey = (context: DispatchContext, call: ToolCall) =>
  context.responseId ? `${context.responseId}:${call.id}` : undefined;

function verifySkillReadback(envelope: ReturnType<typeof normaliseToolResult>) {
  if (!envelope.ok) return envelope;
  const evidence = asObject(envelope.evidence) ?? {};
  const mismatch = (message: string, extra: JsonObject = {}) => ({
    ...envelope,
    ok: false,
    summary: 'The Skill runner finished, but Corvi could not verify its mutation in the exact AE target.',
    error: {
      code: 'SKILL_READBACK_MISMATCH',
      message,
      hint: 'Read the exact target identity, then rerun or recover without repeating an already-confirmed mutation.',
      classification: 'recoverable' as const,
      details: { received: null, expected: null, candidates: [], issues: [], example: null },
    },
    evidence: { ...evidence, ...extra, verified: false },
  });
  const tool = text(evidence.readbackTool);
  if (!tool || !isObject(evidence.readbackArguments) || evidence.result === undefined) {
    return mismatch('Skill execution returned no live AE readback result.');
  }
  const readback = normaliseToolResult(tool, evidence.result);
  if (!readback.ok) return mismatch('Skill execution readback did not return explicit ok=true.');
  const data = asObject(readback.data) ?? {};
  const expected = text(evidence.readbackArguments.compName);
  const actual =
    text(asObject(data.comp)?.name) ?? text(data.compName) ?? text(data.activeCompName) ?? text(data.selectedCompName);
  const names = { expectedCompName: expected ?? null, actualCompName: actual ?? null, normalizedResult: readback };
  if (!expected || expected !== actual) {
    return mismatch('Skill live readback did not match the exact composition identity returned by the runner.', names);
  }
  return { ...envelope, evidence: { ...evidence, verified: true, ...names } };
}

async function runCoreTool(call: ToolCall, context: DispatchContext): Promise<ToolAnswer> {
  try {
    const folder = await projectDirectory(context);
    const key = idempotencyKey(context, call);
    const answer = await executeCorviCoreTool({
      toolUseId: call.id,
      toolName: call.name,
      arguments: call.arguments,
      localRunId: context.localRunId,
      ...(key ? { idempotencyKey: key } : {}),
      ...(folder ? { context: { aeProjectDirectory: folder } } : {}),
    });
    if (answer === undefined) {
      return failedAnswer(call.id, call.name, {
        code: 'RUNTIME_UNAVAILABLE',
        message: 'Corvi App is not running inside the desktop runtime, so Corvi core tool execution is unavailable.',
        hint: 'Open Corvi Desktop and retry the local tool there.',
      });
    }
    let envelope = normaliseToolResult(call.name, answer);
    if (call.name === 'corvi_run_skill') envelope = verifySkillReadback(envelope);
    return answerFromEnvelope(call.id, envelope);
  } catch (error) {
    return failedAnswer(call.id, call.name, {
      code: 'TOOL_INTERNAL_ERROR',
      message: error instanceof Error ? error.message : String(error),
      hint: 'Read the current state before retrying the local tool; report the blocker if it persists.',
    });
  }
}

const RUNTIME_HINT =
  'Open the Corvi panel in After Effects, check its connection, then call check_ae_connection({}) in Corvi Desktop before retrying an edit.';

async function forwardToRuntime(call: ToolCall, context: DispatchContext): Promise<ToolAnswer> {
  try {
    const key = idempotencyKey(context, call);
    const answer = await executeAgentTool({
      toolUseId: call.id,
      serverRoot: context.serverRoot,
      toolName: call.name,
      arguments: call.arguments,
      timeoutSeconds: context.timeoutSeconds,
      localRunId: context.localRunId,
      ...(key ? { idempotencyKey: key } : {}),
    });
    if (answer === undefined) {
      return failedAnswer(call.id, call.name, {
        code: 'RUNTIME_UNAVAILABLE',
        message: 'Corvi App is not running inside the desktop runtime, so AE tool execution is unavailable.',
        hint: 'Open Corvi Desktop, check the After Effects Corvi panel connection, then call check_ae_connection({}).',
      });
    }
    return answerFromEnvelope(call.id, normaliseToolResult(call.name, answer));
  } catch (error) {
    return failedAnswer(call.id, call.name, {
      code: 'RUNTIME_UNAVAILABLE',
      message: error instanceof Error ? error.message : String(error),
      hint: RUNTIME_HINT,
    });
  }
}

function runsLocally(call: ToolCall): boolean {
  if (isInterfaceTool(call.name)) return true;
  if (call.name !== 'view_frames') return false;
  const { range, reference, frames } = call.arguments;
  return (
    range === undefined &&
    reference === undefined &&
    Array.isArray(frames) &&
    frames.length > 0 &&
    frames.every((frame) => isObject(frame) && typeof frame.image === 'string')
  );
}

async function runLocal(call: ToolCall, context: DispatchContext): Promise<ToolAnswer> {
  if (call.name === 'deliver_files') return deliverFiles(call, context);
  if (call.name === 'update_plan') return updatePlan(call, context);
  if (isDockTool(call.name)) return runDockTool(call, context);
  if (isMediaTool(call.name)) return runMediaTool(call, { ...context, projectDirectory: () => projectDirectory(context) });
  return runCoreTool(call, context);
}

export async function dispatchInterfaceTool(raw: unknown, context: DispatchContext): Promise<DispatchResult | undefined> {
  const parsed = toolCallFromEvent(raw);
  if (!parsed) return undefined;
  let call = parsed;
  if (!context.toolRegistry?.allowedToolIds.includes(call.name)) {
    return {
      supported: false,
      toolCall: call,
      request: failedAnswer(call.id, call.name, {
        code: 'UNKNOWN_TOOL',
        message: `"${call.name}" is not in Corvi's current tool registry, so it was not executed.`,
        hint: 'Call one of the tools listed in this request.',
      }),
    };
  }
  const repair = repairArguments(call.name, call.arguments);
  if (repair.notes.length > 0) call = { ...call, arguments: repair.args };
  const changesProject =
    registryEntry(context.toolRegistry, call.name)?.changesProject === true || PROJECT_CHANGING.includes(call.name);
  if (changesProject && context.planController?.executionBlocked()) {
    return {
      supported: true,
      toolCall: call,
      request: failedAnswer(call.id, call.name, {
        code: 'PLAN_APPROVAL_REQUIRED',
        message: 'Read the project and references, then call update_plan and wait for approval before executing.',
        hint: 'Call update_plan and wait for approval.',
      }),
    };
  }
  if (call.name === 'request_user_input') return { supported: true, toolCall: call, userInputEvent: userInputEvent(call, raw) };
  if (changesProject) context.planController?.markExecutionStarted();
  const answer = runsLocally(call) ? await runLocal(call, context) : await forwardToRuntime(call, context);
  if (repair.notes.length > 0 && isObject(answer.output)) {
    (answer.output as JsonObject).argumentsRepaired = repair.notes;
  }
  return { supported: true, toolCall: call, request: answer };
}

// Runs one tool call the harness hands the interface: its own tools here,
// everything else forwarded to the runtime. The answer always carries the
// tool-result envelope.
import type { ConversationEvent, ThreadToolRecord } from '../conversation/model';
import type { PlanController } from '../conversation/plan';
import { isObject, type JsonObject } from '../conversation/values';
import type { BackendCommandConfig } from '../foundation/connection';
import { executeAgentTool } from '../foundation/native';
import { idempotencyKey, interfaceTool, PROJECT_CHANGING, type ToolSpec, userInputEvent } from './tools';
import { registryEntry, type ToolCall, toolCallFromEvent, type ToolRegistry } from './toolRegistry';
import { answerFromEnvelope, failedAnswer, normaliseToolResult, type ToolAnswer } from '../conversation/toolResults';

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

// ---- the runtime's tools --------------------------------------------------------------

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

// The spec of a call that runs here, or none for a call the runtime answers.
function localTool(call: ToolCall): ToolSpec | undefined {
  const spec = interfaceTool(call.name);
  if (!spec?.run) return undefined;
  return spec.runsHere === undefined || spec.runsHere(call) ? spec : undefined;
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
  if (interfaceTool(call.name)?.asksUser) return { supported: true, toolCall: call, userInputEvent: userInputEvent(call, raw) };
  if (changesProject) context.planController?.markExecutionStarted();
  const local = localTool(call);
  const answer = local?.run ? await local.run(call, context) : await forwardToRuntime(call, context);
  if (repair.notes.length > 0 && isObject(answer.output)) {
    (answer.output as JsonObject).argumentsRepaired = repair.notes;
  }
  return { supported: true, toolCall: call, request: answer };
}

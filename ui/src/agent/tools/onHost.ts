// What the interface-run tools share: the open project's folder, the key a
// repeated call is known by, and a run through the host's core-tool command
// (the host's tool registry names what runs it).
import { failedAnswer, normaliseToolResult, answerFromEnvelope, type ToolAnswer } from '../../conversation/toolResults';
import { text } from '../../conversation/values';
import { executeCorviCoreTool } from '../../foundation/native';
import type { DispatchContext } from '../toolDispatch';
import type { ToolCall } from '../toolRegistry';

export type ToolEnvelope = ReturnType<typeof normaliseToolResult>;

export const idempotencyKey = (context: DispatchContext, call: ToolCall) =>
  context.responseId ? `${context.responseId}:${call.id}` : undefined;

export async function projectDirectory(context: DispatchContext): Promise<string | undefined> {
  try {
    const resolved = text(await context.resolveAeProjectDirectory?.());
    if (resolved) return resolved;
  } catch {
    // The context's folder stands in.
  }
  return text(context.aeProjectDirectory);
}

// Runs the call through the host's core-tool command; `check` may judge the envelope.
export async function runOnHost(
  call: ToolCall,
  context: DispatchContext,
  check: (envelope: ToolEnvelope) => ToolEnvelope = (envelope) => envelope,
): Promise<ToolAnswer> {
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
    return answerFromEnvelope(call.id, check(normaliseToolResult(call.name, answer)));
  } catch (error) {
    return failedAnswer(call.id, call.name, {
      code: 'TOOL_INTERNAL_ERROR',
      message: error instanceof Error ? error.message : String(error),
      hint: 'Read the current state before retrying the local tool; report the blocker if it persists.',
    });
  }
}

// Reads from After Effects through the runtime's tools: one call with a
// deadline, its answer as the tool-result envelope.
import { normaliseToolResult, type Envelope } from '../../conversation/toolResults';
import { asObject, text } from '../../conversation/values';
import { t } from '../../foundation/locale';
import { executeAgentTool } from '../../foundation/native';

function withDeadline<T>(work: Promise<T>, ms: number, toolName: string): Promise<T> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const late = new Promise<never>((_, reject) => {
    timer = setTimeout(() => reject(new Error(t('reference.tool.timedOut', { tool: toolName }))), ms);
  });
  return Promise.race([work, late]).finally(() => clearTimeout(timer));
}

const unavailable = (toolName: string): Envelope =>
  normaliseToolResult(toolName, { ok: false, error: { code: 'RUNTIME_UNAVAILABLE', message: t('reference.tool.unavailable') } });

// One tool call within `deadlineMs`, its answer as the envelope.
async function toolCall(toolName: string, deadlineMs: number, send: (id: string) => Promise<unknown>): Promise<Envelope> {
  const answer = await withDeadline(send(`composer-${crypto.randomUUID()}`), deadlineMs, toolName);
  return answer === undefined ? unavailable(toolName) : normaliseToolResult(toolName, answer);
}

// A runtime tool of the Corvi Runtime (`get_active_context`, `get_comp_tree`, `view_frames`, …).
export const runtimeTool = (toolName: string, args: Record<string, unknown>, deadlineMs: number, serverRoot?: string) =>
  toolCall(toolName, deadlineMs, (toolUseId) =>
    executeAgentTool({
      toolUseId,
      toolName,
      arguments: args,
      timeoutSeconds: Math.max(1, Math.ceil(deadlineMs / 1000)),
      ...(serverRoot ? { serverRoot } : {}),
    }),
  );

// The envelope's data, or a failure with its message.
export function envelopeData(envelope: Envelope): Record<string, unknown> {
  if (!envelope.ok) throw new Error(text(envelope.error?.message) ?? envelope.summary);
  return asObject(envelope.data) ?? {};
}

// The positive frame rate of comp `id` read from its tree (2 s), if any.
export async function readCompFrameRate(compId: number, serverRoot?: string): Promise<number | undefined> {
  try {
    const data = envelopeData(await runtimeTool('get_comp_tree', { target: { comp: { id: compId } } }, 2000, serverRoot));
    const comp = asObject(data.comp) ?? data;
    const rate = comp.frameRate;
    return comp.id === compId && typeof rate === 'number' && Number.isFinite(rate) && rate > 0 ? rate : undefined;
  } catch {
    return undefined;
  }
}

// Reads from After Effects through the runtime's tools: one call with a
// deadline, its answer as the tool-result envelope.
import { normaliseToolResult, type Envelope } from '../agent/toolResults';
import { asObject, text } from '../conversation/values';
import { executeAgentTool, executeCorviCoreTool } from '../foundation/native';

function withDeadline<T>(work: Promise<T>, ms: number, toolName: string): Promise<T> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const late = new Promise<never>((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${toolName} timed out`)), ms);
  });
  return Promise.race([work, late]).finally(() => clearTimeout(timer));
}

const unavailable = (toolName: string): Envelope =>
  normaliseToolResult(toolName, { ok: false, error: { code: 'RUNTIME_UNAVAILABLE', message: 'Corvi Desktop is required to read After Effects.' } });

// A runtime tool of the Corvi Runtime (`get_active_context`, `get_comp_tree`, …).
export async function runtimeTool(toolName: string, args: Record<string, unknown>, deadlineMs: number, serverRoot?: string): Promise<Envelope> {
  const answer = await withDeadline(
    executeAgentTool({
      toolUseId: `composer-${crypto.randomUUID()}`,
      toolName,
      arguments: args,
      timeoutSeconds: Math.max(1, Math.ceil(deadlineMs / 1000)),
      ...(serverRoot ? { serverRoot } : {}),
    }),
    deadlineMs,
    toolName,
  );
  return answer === undefined ? unavailable(toolName) : normaliseToolResult(toolName, answer);
}

// A core tool the host runs itself (`view_frames`).
export async function coreTool(toolName: string, args: Record<string, unknown>, deadlineMs: number, aeProjectDirectory?: string): Promise<Envelope> {
  const answer = await withDeadline(
    executeCorviCoreTool({
      toolUseId: `composer-${crypto.randomUUID()}`,
      toolName,
      arguments: args,
      localRunId: `composer-${crypto.randomUUID()}`,
      ...(aeProjectDirectory ? { context: { aeProjectDirectory } } : {}),
    }),
    deadlineMs,
    toolName,
  );
  return answer === undefined ? unavailable(toolName) : normaliseToolResult(toolName, answer);
}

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

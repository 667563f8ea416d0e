// What a tool row shows beyond its title: whether a command failed, the rows
// of a batch of After Effects operations, its verification badge, the script
// it ran, its target, and the plan steps it worked on.
import type { PlanEventStep, ThreadToolRecord, ToolProgress } from './model';
import { planStepState } from './thread';
import { bareToolName, toolKind } from './toolTitles';
import { asObject, finite, isObject, type JsonObject, text } from './values';

const outputOf = (record: ThreadToolRecord) => record.error?.output ?? record.result?.output;

function exitCodeOf(output: unknown): number | undefined {
  const raw = asObject(output);
  const source = asObject(raw?.data) ?? raw;
  return finite(source?.exit_code) ?? finite(source?.exitCode);
}

const EXIT_MESSAGE = /(exit code|exited with code|exit_code)[:\s]+0*[1-9]\d*/i;

export function commandFailed(record: ThreadToolRecord): boolean {
  if (toolKind(record.call.name, record.call.arguments) !== 'command') return false;
  const error = record.error;
  if (error?.outcome === 'not_started' || error?.code === 'TOOL_DENIED' || error?.code === 'PLAN_APPROVAL_REQUIRED') {
    return false;
  }
  if (error?.code === 'COMMAND_FAILED') return true;
  const exitCode = exitCodeOf(outputOf(record));
  if (exitCode !== undefined && exitCode !== 0) return true;
  return typeof error?.message === 'string' && EXIT_MESSAGE.test(error.message);
}

export type BatchStatus = 'completed' | 'failed' | 'skipped' | 'running';

export interface BatchOperation {
  index: number;
  tool: string;
  ok: boolean;
  status: BatchStatus;
  action?: string;
  target?: string;
  error?: string;
  errorCode?: string;
  verified?: boolean;
  superseded?: boolean;
}

function reportedOps(record: ThreadToolRecord): unknown[] | undefined {
  const output = asObject(outputOf(record));
  if (Array.isArray(output?.ops)) return output.ops;
  const data = asObject(output?.data);
  return Array.isArray(data?.ops) ? data.ops : undefined;
}

function batchTarget(requested: JsonObject | undefined, entry: JsonObject | undefined): string | undefined {
  const args = asObject(requested?.args);
  const data = asObject(entry?.data);
  const layer = asObject(data?.layer);
  const comp = asObject(data?.comp);
  const byId = (part: JsonObject | undefined) => (part?.id !== undefined ? `#${String(part.id)}` : undefined);
  return (
    text(args?.name) ??
    text(args?.effectName) ??
    text(asObject(data?.effect)?.name) ??
    text(args?.targetPath) ??
    text(layer?.name) ??
    text(comp?.name) ??
    byId(layer) ??
    byId(comp)
  );
}

export function batchOperations(record: ThreadToolRecord): BatchOperation[] {
  if (bareToolName(record.call.name) !== 'batch_ops') return [];
  const requested = asObject(record.call.arguments)?.ops;
  const asked = Array.isArray(requested) ? requested : [];
  const reported = reportedOps(record);
  const byIndex = new Map<number, JsonObject>();
  reported?.forEach((entry, position) => {
    if (isObject(entry)) byIndex.set(finite(entry.index) ?? position, entry);
  });
  const indexes = asked.length > 0 ? asked.map((_, position) => position) : [...byIndex.keys()];
  return indexes.map((index) => {
    const request = asObject(asked[index]);
    const entry = byIndex.get(index);
    const verification = asObject(entry?.verification);
    const errorValue =
      entry?.error ?? (verification?.code !== undefined && entry?.superseded !== true ? verification : undefined);
    let status: BatchStatus;
    if (entry) {
      if (entry.notRun === true || entry.skipped === true) status = 'skipped';
      else status = entry.ok === true && errorValue === undefined ? 'completed' : 'failed';
    } else if (record.status === 'running') status = 'running';
    else status = reported || record.status === 'failed' ? 'skipped' : 'completed';
    const errorObject = asObject(errorValue);
    const errorText =
      typeof errorValue === 'string' ? text(errorValue) : (text(errorObject?.message) ?? text(errorObject?.code));
    const errorCode = text(errorObject?.code);
    const action = text(asObject(request?.args)?.action);
    const target = batchTarget(request, entry);
    return {
      index,
      tool: text(entry?.tool) ?? text(request?.tool) ?? 'op',
      ok: entry?.ok === true,
      status,
      ...(action ? { action } : {}),
      ...(target ? { target } : {}),
      ...(status === 'failed' && errorText ? { error: errorText } : {}),
      ...(errorCode ? { errorCode } : {}),
      ...(typeof entry?.verified === 'boolean' ? { verified: entry.verified } : {}),
      ...(entry?.superseded === true ? { superseded: true } : {}),
    };
  });
}

export function stepCount(calls: readonly ThreadToolRecord[]): number {
  return calls.reduce((sum, call) => sum + (batchOperations(call).length || 1), 0);
}

export function toolProgress(record: ThreadToolRecord): ToolProgress | undefined {
  return isObject(record['tool.progress']) ? record['tool.progress'] : undefined;
}

const SECRET_KEY = /token|secret|passw(or)?d|api[_-]?key|authorization|cookie|credential|private[_-]?key|session/i;
export const REDACTED = '••••';

// Argument values as a row may show them: secrets masked, depth bounded.
export function redactSecrets(value: unknown, depth = 0): unknown {
  if (Array.isArray(value)) {
    return depth < 2 ? value.slice(0, 8).map((item) => redactSecrets(item, depth + 1)) : `[${value.length}]`;
  }
  if (!isObject(value)) return value;
  if (depth >= 2) return '{…}';
  return Object.fromEntries(
    Object.entries(value).map(([key, item]) => [key, SECRET_KEY.test(key) ? REDACTED : redactSecrets(item, depth + 1)]),
  );
}

const SCRIPT_TOOLS = new Set(['execute_raw_jsx', 'run_jsx', 'execute_jsx', 'ae_execute_raw_jsx']);

export function scriptText(name: string, args: unknown): string | undefined {
  const raw = asObject(args);
  if (!raw) return undefined;
  if (name === 'exec_command' || name === 'Bash') {
    return typeof raw.command === 'string' ? raw.command : typeof raw.cmd === 'string' ? raw.cmd : undefined;
  }
  if (!SCRIPT_TOOLS.has(name) && !('script' in raw) && !('jsx' in raw)) return undefined;
  for (const field of ['script', 'jsx', 'code', 'source', 'expression']) {
    if (text(raw[field])) return raw[field] as string;
  }
  return undefined;
}

function propertyName(target: JsonObject | undefined, args: JsonObject): string | undefined {
  const path = asObject(target?.property)?.matchNamePath;
  const last = Array.isArray(path) ? path.at(-1) : undefined;
  const matchName = typeof last === 'string' ? last : text(asObject(last)?.matchName);
  if (matchName) return matchName.replace(/^ADBE /, '');
  return text(args.propertyName) ?? text(args.property);
}

// "Main › Title › Position": where an edit lands.
export function targetPath(args: unknown): string | undefined {
  const raw = asObject(args) ?? {};
  const target = asObject(raw.target);
  const comp = asObject(target?.comp);
  const layer = asObject(target?.layer);
  const compName = comp ? (text(comp.name) ?? (comp.id !== undefined ? `#${String(comp.id)}` : undefined)) : undefined;
  const layerName = layer
    ? (text(layer.name) ??
      (layer.id !== undefined
        ? `#${String(layer.id)}`
        : layer.index !== undefined
          ? `@${String(layer.index)}`
          : undefined))
    : undefined;
  const parts = [
    compName ?? text(raw.compName) ?? text(raw.comp),
    layerName ?? text(raw.layerName) ?? text(raw.layer),
    propertyName(target, raw),
  ].filter((part): part is string => !!part);
  return parts.length > 0 ? parts.join(' › ') : undefined;
}

export type VerificationBadge = 'none' | 'running' | 'failed' | 'verified' | 'unverified';

export function verificationBadge(record: ThreadToolRecord): VerificationBadge {
  if (record.recovered) return 'none';
  if (record.status === 'running') return 'running';
  if (record.status === 'failed' || commandFailed(record)) {
    const deferred = record.error?.outcome === 'not_started' && record.error.code === 'DEFERRED_BY_USER_INPUT';
    return deferred ? 'none' : 'failed';
  }
  const evidence = record.result?.evidence;
  if (evidence) return evidence.verified ? 'verified' : 'unverified';
  return 'none';
}

const IMAGE_PATH = /\.(png|jpe?g|webp)$/i;
const FRAME_KEYS = ['pngPath', 'sheetPath', 'path'];

function collectFrames(value: unknown, depth: number, into: Set<string>): void {
  if (depth > 5) return;
  if (Array.isArray(value)) {
    for (const item of value) collectFrames(item, depth + 1, into);
    return;
  }
  if (!isObject(value)) return;
  for (const [key, item] of Object.entries(value)) {
    const path = FRAME_KEYS.includes(key) ? text(item) : undefined;
    if (path && IMAGE_PATH.test(path)) into.add(path);
    else collectFrames(item, depth + 1, into);
  }
}

function framesOf(record: ThreadToolRecord): string[] {
  const frames = new Set<string>();
  collectFrames(record.result?.output, 1, frames);
  const argumentPath = text(asObject(record.call.arguments)?.path);
  if (argumentPath && IMAGE_PATH.test(argumentPath)) frames.add(argumentPath);
  return [...frames];
}

const planStepIdOf = (record: ThreadToolRecord) => text(asObject(record.call.arguments)?.planStepId);

export interface PlanStepRow {
  step: PlanEventStep;
  state: string;
  number: number;
  tools: ThreadToolRecord[];
  frames: string[];
}

export function planStepRows(steps: readonly PlanEventStep[], calls: readonly ThreadToolRecord[]): PlanStepRow[] {
  return steps.map((step, position) => {
    const tools = calls.filter((call) => planStepIdOf(call) === step.id);
    return {
      step,
      state: planStepState(step),
      number: position + 1,
      tools,
      frames: [...new Set(tools.flatMap(framesOf))],
    };
  });
}

export function planProgress(steps: readonly PlanEventStep[]): { done: number; total: number; incomplete: boolean } {
  const done = steps.filter((step) => ['completed', 'skipped'].includes(planStepState(step))).length;
  return { done, total: steps.length, incomplete: done < steps.length };
}

export function activePlanStepLabel(
  calls: readonly ThreadToolRecord[],
  plan: { steps: readonly PlanEventStep[] } | undefined,
): string | undefined {
  for (const call of calls) {
    const step = plan?.steps.find((candidate) => candidate.id === planStepIdOf(call));
    if (step && planStepState(step) === 'in_progress') return step.label;
  }
  return undefined;
}

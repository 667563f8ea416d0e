// Every tool result and tool error becomes the one tool-result envelope the
// whole system shares, and every envelope one answer to the harness. A
// failure is an answer, never an exception toward the agent.
import { asObject, collapseWhiteSpace, isObject, type JsonObject, text } from './values';

export type Classification = 'recoverable' | 'fatal' | 'unknown_outcome';

export interface NormalisedError {
  code: string;
  message: string;
  hint: string;
  classification: Classification;
  details: { received: unknown; expected: unknown; candidates: unknown[]; issues: unknown[]; example: string | null };
}

export interface Envelope extends JsonObject {
  ok: boolean;
  toolName: string;
  summary: string;
  data: unknown;
  error?: NormalisedError;
}

export interface CompletedAnswer {
  toolCallId: string;
  status: 'completed';
  output: unknown;
}

export interface FailedAnswer {
  toolCallId: string;
  status: 'failed';
  output: Envelope;
  error: { title: string; message: string; hint?: string };
}

export type ToolAnswer = CompletedAnswer | FailedAnswer;

export function plainToolTitle(name: string): string {
  const stripped = name.replace(/^ae[_-]/i, '');
  const words = stripped.replace(/[_-]+/g, ' ').split(' ');
  const title = words.map((word) => (word ? word[0]!.toUpperCase() + word.slice(1) : word)).join(' ');
  return title || 'Local Tool';
}

const LANGUAGE_INSTRUCTION =
  " Reply in the user's language, including progress notes and error explanations; do not echo English diagnostics verbatim.";

const STANDARD_HINTS: Record<string, string> = {
  PLAN_APPROVAL_REQUIRED:
    'This task needs an approved plan first. Read what you need, call update_plan, and wait for approval.',
  INSUFFICIENT_CREDITS: 'Not enough Credits. Tell the user.',
};
const DEFAULT_HINT = 'Read the target state, correct the call using error.details, or choose another tool before retrying.';
const CLASSIFICATIONS: readonly string[] = ['recoverable', 'fatal', 'unknown_outcome'];

function parseErrorText(value: string, defaultCode: string): unknown {
  const cut = value.split(LANGUAGE_INSTRUCTION)[0]!;
  try {
    return JSON.parse(cut) as unknown;
  } catch {
    const coded = /^([A-Z_]{4,}):\s*([\s\S]*)$/.exec(cut);
    return coded ? { code: coded[1], message: coded[2] } : { code: defaultCode, message: cut };
  }
}

function validationIssues(raw: JsonObject, message: string): unknown[] {
  const details = asObject(raw.details);
  const data = raw.data;
  let issues: unknown = details?.issues ?? asObject(data)?.issues ?? (Array.isArray(data) ? data : undefined);
  if (issues === undefined) {
    const start = message.indexOf('[');
    const end = message.lastIndexOf(']');
    try {
      issues = start >= 0 && end > start ? JSON.parse(message.slice(start, end + 1)) : undefined;
    } catch {
      issues = undefined;
    }
  }
  if (!Array.isArray(issues)) return [];
  return issues.filter(isObject).map((issue) => ({
    path: Array.isArray(issue.path) ? issue.path.join('.') : issue.path,
    code: issue.code,
    message: issue.message,
    ...(issue.expected !== undefined ? { expected: issue.expected } : {}),
  }));
}

function normaliseDetails(given: unknown): NormalisedError['details'] {
  const details = asObject(given) ?? {};
  const { received, expected, candidates, issues, example, ...others } = details;
  const hasOthers = Object.keys(others).length > 0;
  const exampleText =
    example === undefined || example === null
      ? null
      : (typeof example === 'string' ? example : JSON.stringify(example)).slice(0, 300);
  return {
    received: hasOthers ? { ...others, value: received } : (received ?? null),
    expected: expected ?? null,
    candidates: Array.isArray(candidates) ? candidates : [],
    issues: Array.isArray(issues) ? issues : [],
    example: exampleText,
  };
}

export function normaliseToolError(error: unknown, defaultCode = 'TOOL_DENIED'): NormalisedError {
  const value = typeof error === 'string' ? parseErrorText(error, defaultCode) : error;
  const raw: JsonObject =
    asObject(value) ?? (value instanceof Error ? { message: value.message } : { message: String(value ?? '') });
  const message = typeof raw.message === 'string' ? raw.message : '';
  if (raw.code === -32602 || /MCP error -32602|input validation error/i.test(message)) {
    return {
      code: 'INVALID_TOOL_ARGUMENTS',
      message: '工具参数不对。',
      hint: 'Rewrite the arguments using details.issues and details.example, then call the same tool with the corrected fields.',
      classification: 'recoverable',
      details: { ...normaliseDetails(raw.details), issues: validationIssues(raw, message) },
    };
  }
  const code = text(raw.code) ?? defaultCode;
  const hint = collapseWhiteSpace(text(raw.hint) ?? STANDARD_HINTS[code] ?? DEFAULT_HINT).slice(0, 600);
  const classification =
    typeof raw.classification === 'string' && CLASSIFICATIONS.includes(raw.classification)
      ? (raw.classification as Classification)
      : 'recoverable';
  return {
    code,
    message: text(message) ? collapseWhiteSpace(message) : '工具调用未完成。',
    hint,
    classification,
    details: normaliseDetails(raw.details),
  };
}

const hasResultMarker = (value: JsonObject) => 'ok' in value || 'toolName' in value || 'status' in value;
const firstPresent = (value: JsonObject, keys: string[]) => keys.find((key) => value[key] !== undefined);

export function normaliseToolResult(toolName: string, rawResult: unknown): Envelope {
  const outer = asObject(rawResult) ?? {};
  // Descends while the nested `result` is itself a tool answer.
  let inner = outer;
  for (let depth = 0; depth < 5 && isObject(inner.result) && hasResultMarker(inner.result); depth += 1) inner = inner.result;
  const ok = typeof inner.ok === 'boolean' ? inner.ok : typeof outer.ok === 'boolean' ? outer.ok : undefined;
  const givenError = inner.error ?? outer.error;
  const hasError = givenError !== undefined && givenError !== null;
  const success = ok === true && !hasError;
  const title = plainToolTitle(toolName);
  let error: NormalisedError | undefined;
  if (hasError) error = normaliseToolError(givenError);
  else if (ok === undefined)
    error = {
      ...normaliseToolError({
        code: 'INVALID_TOOL_RESULT',
        message: `${title} returned no explicit ok status. Corvi refused to treat the ambiguous result as success.`,
        hint: 'Inspect the tool contract or retry with a structured tool that returns ok=true or ok=false.',
      }),
      classification: 'fatal',
    };
  else if (ok === false)
    error = normaliseToolError({
      code: 'TOOL_REPORTED_FAILURE',
      message: `${title} returned ok=false without a structured error.`,
      hint: 'Inspect the returned data and choose a corrected tool call or report the blocker honestly.',
    });
  const dataKey = firstPresent(inner, ['data', 'result', 'payload']);
  const evidenceKey = firstPresent(inner, ['evidence', 'readback', 'snapshot']);
  const summary =
    text(inner.summary) ??
    text(outer.summary) ??
    text(inner.message) ??
    (success ? `${title} completed.` : `${title} did not return a verified success result.`);
  const execution = inner.execution ?? outer.execution;
  const migration = inner.corviFilesMigration ?? outer.corviFilesMigration;
  return {
    ...(execution !== undefined ? { execution } : {}),
    ...(migration !== undefined ? { corviFilesMigration: migration } : {}),
    ok: success,
    toolName,
    summary,
    data: dataKey ? inner[dataKey] : inner,
    ...(error ? { error } : {}),
    ...(evidenceKey ? { evidence: inner[evidenceKey] } : {}),
  };
}

// Summary and title of a failure, by tool.
function failureWords(toolName: string): { summary: string; title: string } {
  const name = toolName ? plainToolTitle(toolName) : 'local tool';
  if (toolName === 'dock_find_icon') return { summary: '暂时无法查找图标。', title: '查找未完成' };
  if (toolName.startsWith('dock_')) return { summary: '按钮未能保存。', title: '按钮未保存' };
  if (toolName === 'generate_3d') return { summary: '立体素材未完成。', title: '生成未完成' };
  return { summary: `${name} failed.`, title: `${name} Failed` };
}

export function answerFromEnvelope(toolCallId: string, envelope: Envelope): ToolAnswer {
  if (envelope.ok) return { toolCallId, status: 'completed', output: envelope };
  const { title } = failureWords(envelope.toolName);
  const name = envelope.toolName ? plainToolTitle(envelope.toolName) : 'local tool';
  const hint = text(envelope.error?.hint);
  return {
    toolCallId,
    status: 'failed',
    output: envelope,
    error: {
      title,
      message: text(envelope.error?.message) ?? text(envelope.summary) ?? `${name} failed.`,
      ...(hint ? { hint } : {}),
    },
  };
}

export interface ToolFailure {
  code: string;
  message: string;
  hint: string;
  details?: JsonObject;
  outcome?: 'not_started' | 'unknown';
}

// A failure the interface itself decided on.
export function failedAnswer(toolCallId: string, toolName: string, failure: ToolFailure): FailedAnswer {
  const outcome = failure.outcome ?? 'not_started';
  const { summary, title } = failureWords(toolName);
  const error = normaliseToolError({
    code: failure.code,
    message: failure.message,
    hint: failure.hint,
    details: failure.details,
    classification: outcome === 'unknown' ? 'unknown_outcome' : failure.code === 'UNKNOWN_TOOL' ? 'fatal' : 'recoverable',
  });
  return {
    toolCallId,
    status: 'failed',
    output: { ok: false, toolName, summary, data: {}, error, execution: { outcome } },
    error: { title, message: error.message, hint: error.hint },
  };
}

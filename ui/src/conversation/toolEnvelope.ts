// The tool-result envelope as the interface reads it from a tool's result or
// output: only an object with a boolean `ok` is an envelope.
import type { Evidence } from './model';
import { asObject, isNonNegativeFinite, isObject, type JsonObject, text } from './values';

export type ErrorClassification = 'recoverable' | 'fatal' | 'unknown_outcome';

export interface ToolEnvelope {
  ok: boolean;
  toolName?: string;
  summary?: string;
  data?: unknown;
  evidence?: Evidence;
  execution?: {
    requestId: string | null;
    outcome?: 'completed' | 'not_started' | 'unknown';
    durationMs?: number;
    replayed?: true;
    deprecatedAlias?: string;
  };
  error?: {
    code?: string;
    message: string;
    hint?: string;
    details?: JsonObject;
    classification?: ErrorClassification;
  };
}

const CLASSIFICATIONS: readonly string[] = ['recoverable', 'fatal', 'unknown_outcome'];
const OUTCOMES: readonly string[] = ['completed', 'not_started', 'unknown'];

export function classificationOf(value: unknown): ErrorClassification | undefined {
  return typeof value === 'string' && CLASSIFICATIONS.includes(value) ? (value as ErrorClassification) : undefined;
}

export function parseEvidence(value: unknown): Evidence | undefined {
  const raw = asObject(value);
  if (!raw || typeof raw.verified !== 'boolean') return undefined;
  const evidence: Evidence = { verified: raw.verified };
  for (const field of ['reason', 'readbackTool', 'expected', 'actual'] as const) {
    if (raw[field] !== undefined) evidence[field] = raw[field];
  }
  return evidence;
}

function parseExecution(value: unknown): ToolEnvelope['execution'] {
  const raw = asObject(value);
  if (!raw) return undefined;
  const outcome = typeof raw.outcome === 'string' && OUTCOMES.includes(raw.outcome) ? raw.outcome : undefined;
  const deprecatedAlias = text(raw.deprecatedAlias) ?? text(raw.deprecatedAliasOf);
  return {
    requestId: typeof raw.requestId === 'string' ? raw.requestId : null,
    ...(outcome ? { outcome: outcome as 'completed' | 'not_started' | 'unknown' } : {}),
    ...(isNonNegativeFinite(raw.durationMs) ? { durationMs: raw.durationMs } : {}),
    ...(raw.replayed === true ? { replayed: true as const } : {}),
    ...(deprecatedAlias ? { deprecatedAlias } : {}),
  };
}

function parseError(value: unknown): ToolEnvelope['error'] {
  const raw = asObject(value);
  const code = text(raw?.code);
  const message = text(raw?.message);
  if (!raw || (!code && !message)) return undefined;
  const hint = text(raw.hint);
  const classification = classificationOf(raw.classification);
  return {
    ...(code ? { code } : {}),
    message: message ?? '',
    ...(hint ? { hint } : {}),
    ...(isObject(raw.details) ? { details: raw.details } : {}),
    ...(classification ? { classification } : {}),
  };
}

export function parseToolEnvelope(value: unknown): ToolEnvelope | undefined {
  const raw = asObject(value);
  if (!raw || typeof raw.ok !== 'boolean') return undefined;
  const toolName = text(raw.toolName);
  const summary = text(raw.summary);
  const evidence = parseEvidence(raw.evidence);
  const execution = parseExecution(raw.execution);
  const error = parseError(raw.error);
  return {
    ok: raw.ok,
    ...(toolName ? { toolName } : {}),
    ...(summary ? { summary } : {}),
    ...(raw.data !== undefined ? { data: raw.data } : {}),
    ...(evidence ? { evidence } : {}),
    ...(execution ? { execution } : {}),
    ...(error ? { error } : {}),
  };
}

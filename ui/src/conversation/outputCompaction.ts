// Tool outputs kept in conversation events are bounded: images inlined as
// data URLs are stripped and long outputs are cut to what the views show.
import { isObject, type JsonObject } from './values';

export const STRIPPED_DATA_URL = '[stripped data URL]';
export const OUTPUT_LIMIT = 4000;
const STRIP_DEPTH = 6;
const TAIL_LINES = 20;
const MAX_OPS = 50;
const OP_TEXT_LIMIT = 240;

const DATA_URL = /^\s*data:[^,;]*(;[^,]*)*,/i;

export function stripDataUrls(value: unknown, depth = 0): unknown {
  if (typeof value === 'string') return DATA_URL.test(value) ? STRIPPED_DATA_URL : value;
  if (depth >= STRIP_DEPTH) return value;
  if (Array.isArray(value)) return value.map((item) => stripDataUrls(item, depth + 1));
  if (isObject(value)) {
    return Object.fromEntries(Object.entries(value).map(([key, item]) => [key, stripDataUrls(item, depth + 1)]));
  }
  return value;
}

function json(value: unknown): string | undefined {
  try {
    return JSON.stringify(value);
  } catch {
    return undefined;
  }
}

const cut = (serialised: string, limit: number) => `${serialised.slice(0, limit)}…`;

function tail(value: unknown): string {
  if (typeof value !== 'string') return '';
  return value
    .replace(/\r?\n$/, '')
    .split('\n')
    .slice(-TAIL_LINES)
    .join('\n');
}

function opText(value: unknown): unknown {
  return typeof value === 'string' ? value.slice(0, OP_TEXT_LIMIT) : value;
}

function pick(source: unknown, fields: readonly string[]): JsonObject | undefined {
  if (!isObject(source)) return undefined;
  const picked = Object.fromEntries(
    fields.filter((field) => source[field] !== undefined).map((field) => [field, source[field]]),
  );
  return Object.keys(picked).length > 0 ? picked : undefined;
}

function compactOp(op: unknown): JsonObject {
  if (!isObject(op)) return {};
  const flags: JsonObject = {};
  for (const flag of ['ok', 'notRun', 'verified', 'superseded']) {
    if (op[flag] === true) flags[flag] = true;
  }
  const error = typeof op.error === 'string' ? opText(op.error) : pick(op.error, ['code', 'message']);
  const verification = pick(op.verification, ['code', 'message']);
  const data = isObject(op.data)
    ? Object.fromEntries(
        (
          [
            ['layer', pick(op.data.layer, ['name', 'id'])],
            ['comp', pick(op.data.comp, ['name', 'id'])],
            ['effect', pick(op.data.effect, ['name'])],
          ] as const
        ).filter(([, part]) => part !== undefined),
      )
    : undefined;
  return {
    ...(op.index !== undefined ? { index: opText(op.index) } : {}),
    ...(op.tool !== undefined ? { tool: opText(op.tool) } : {}),
    ...flags,
    ...(error !== undefined ? { error } : {}),
    ...(verification ? { verification } : {}),
    ...(data && Object.keys(data).length > 0 ? { data } : {}),
  };
}

// The value as a conversation event keeps it: data URLs stripped and, past
// `limit` characters of JSON, the parts the views read.
export function compactOutput(value: unknown, limit = OUTPUT_LIMIT): unknown {
  const stripped = stripDataUrls(value);
  const serialised = json(stripped);
  if (serialised === undefined) return undefined;
  if (serialised.length <= limit) return stripped;
  if (isObject(stripped) && (typeof stripped.stdout === 'string' || typeof stripped.stderr === 'string')) {
    return {
      stdout: tail(stripped.stdout),
      stderr: tail(stripped.stderr),
      exitCode: stripped.exitCode ?? stripped.exit_code,
    };
  }
  if (isObject(stripped) && Array.isArray(stripped.structuredPatch))
    return { structuredPatch: stripped.structuredPatch };
  if (!isObject(stripped) || !Array.isArray(stripped.ops)) return cut(serialised, limit);
  return {
    ops: stripped.ops.slice(0, MAX_OPS).map(compactOp),
    ...(stripped.snapshots !== undefined ? { snapshots: compactOutput(stripped.snapshots, limit) } : {}),
    detail: cut(serialised, limit),
  };
}

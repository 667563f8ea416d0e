// What the tool group and its rows say: which calls show, the headline, the
// row text and target, the argument summary, the details with images
// stripped, the changes and command output, and the copied details text.
import { formatDuration } from '../conversation/formats';
import type { ThreadToolRecord } from '../conversation/model';
import { batchOperations, commandFailed, REDACTED, redactSecrets, stepCount } from '../conversation/toolRows';
import { isInternalBookkeepingPath, groupTitle, groupVisibleCalls, touchSummary, type VisibleCall } from '../conversation/toolTouches';
import { bareToolName, toolKind, toolSummaryTitle, withoutServerPrefix } from '../conversation/toolTitles';
import { failedToolTitleKey, shortFailureReason } from '../conversation/failures';
import { asObject, isObject, text } from '../conversation/values';
import { type Locale, translate } from '../foundation/locale';
import { isLocalPath } from './paths';

export const IMAGE_SUPPLIED = '[image supplied to model]';

const isDeliverFiles = (name: string) => withoutServerPrefix(name).replace(/^mcp__corvi-core__/, '') === 'deliver_files';
export const isPluginCall = (name: string) => /^mcp__plugin_[^_]+_.+?__.+$/.test(name);

export function visibleCalls(
  tools: readonly ThreadToolRecord[],
  contextTools: readonly ThreadToolRecord[],
  developerMode: boolean,
): VisibleCall[] {
  const ids = new Set(tools.map((tool) => tool.call.id));
  return groupVisibleCalls(contextTools).filter(
    (entry) => ids.has(entry.tool.call.id) && (developerMode || !isDeliverFiles(entry.tool.call.name)),
  );
}

const deferred = (tool: ThreadToolRecord) =>
  tool.error?.outcome === 'not_started' && tool.error.code === 'DEFERRED_BY_USER_INPUT';

export function callFailed(tool: ThreadToolRecord): boolean {
  if (tool.recovered || deferred(tool)) return false;
  const operations = batchOperations(tool);
  if (operations.length > 0) {
    return operations.some((operation) => operation.status === 'failed') || tool.status === 'failed';
  }
  return tool.status === 'failed' || commandFailed(tool);
}

const SAME_KIND = new Set(['read', 'write', 'command']);

export function groupHeadline(calls: readonly ThreadToolRecord[], locale: Locale): string {
  const kinds = new Set(calls.map((tool) => toolKind(tool.call.name, tool.call.arguments)));
  const running = calls.find((tool) => tool.status === 'running');
  const failed = calls.find(callFailed);
  const [kind] = kinds;
  if (kinds.size === 1 && kind && SAME_KIND.has(kind) && (running || !failed)) return groupTitle(calls, locale);
  if (running) {
    const name = toolSummaryTitle(running.call, locale);
    return translate(locale, running.call.preparing ? 'thread.tools.preparing' : 'thread.tools.running', { name });
  }
  if (failed) return shortFailureReason(failed.error ?? batchFailure(failed), locale);
  if (calls.length > 0 && calls.every((tool) => tool.recovered)) return translate(locale, 'thread.tool.retried');
  return translate(locale, 'thread.tools.completed', { count: stepCount(calls) });
}

function batchFailure(tool: ThreadToolRecord) {
  const operation = batchOperations(tool).find((candidate) => candidate.status === 'failed');
  return operation ? { message: operation.error, code: operation.errorCode } : undefined;
}

export const agentNeverStarted = (tool: ThreadToolRecord) =>
  tool.call.name === 'Agent' && (tool.error?.outcome === 'not_started' || tool.error?.code === 'TOOL_DENIED');

export function rowText(tool: ThreadToolRecord, locale: Locale): string {
  if (agentNeverStarted(tool)) return translate(locale, 'thread.tool.agentNotStarted');
  if (tool.error?.outcome === 'unknown' || tool.error?.classification === 'unknown_outcome') {
    return translate(locale, 'thread.tool.stopUnknown');
  }
  if (tool.status === 'failed' && !tool.recovered && !commandFailed(tool)) {
    return translate(locale, failedToolTitleKey(tool.error?.code));
  }
  const title = toolSummaryTitle(tool.call, locale);
  if (tool.status === 'running' && tool.call.preparing) return translate(locale, 'thread.tools.preparing', { name: title });
  return title;
}

const INTERNAL_TARGETS = new Set(['runtime', 'core', 'client', 'server']);
const QUIET_MEMBER = /(id$|path|file|script|command|^cmd$)/i;

export function targetText(tool: ThreadToolRecord, developerMode: boolean, targetPathOf: (args: unknown) => string | undefined): string | undefined {
  const target = tool.call.target;
  if (!developerMode && typeof target === 'string' && INTERNAL_TARGETS.has(target)) return undefined;
  if (tool.status === 'failed' && !tool.recovered) return undefined;
  if (isPluginCall(tool.call.name)) {
    const args = asObject(tool.call.arguments) ?? {};
    const kept = Object.fromEntries(
      Object.entries(args).filter(([key, value]) => !QUIET_MEMBER.test(key) && !(typeof value === 'string' && isLocalPath(value))),
    );
    const summary = argumentSummary(kept, { limit: 3 });
    return summary ? (summary.length > 80 ? `${summary.slice(0, 79)}…` : summary) : undefined;
  }
  const shown = typeof target === 'string' ? target : targetPathOf(tool.call.arguments);
  if (!shown) return undefined;
  if (isLocalPath(shown)) return shown;
  return shown
    .split(' › ')
    .filter((part) => !/^[#@]\d+$/.test(part.trim()))
    .join(' › ') || undefined;
}

const SECRET_MEMBER = /token|secret|password|authorization|api[-_]?key/i;

const cut = (value: string, n: number) => (value.length > n ? `${value.slice(0, n - 1)}…` : value);
const numberText = (n: number) => (Number.isInteger(n) ? String(n) : n.toFixed(2));

// The short "a · b · c" form of arguments or an output.
export function argumentSummary(
  value: unknown,
  { skip = [], nested = false, limit = 12 }: { skip?: readonly string[]; nested?: boolean; limit?: number } = {},
): string {
  if (value === undefined || value === null || value === '') return '';
  if (typeof value === 'string') return isLocalPath(value) ? `\`${value}\`` : cut(value, 240);
  if (!isObject(value) && !Array.isArray(value)) return String(value);
  const items: string[] = [];
  let full = false;
  const add = (item: string) => {
    if (items.length >= limit) {
      full = true;
      return;
    }
    if (!items.includes(item)) items.push(item);
  };
  const walk = (item: unknown, depth: number, top: boolean) => {
    if (full) return;
    if (typeof item === 'string') {
      if (item.trim()) add(isLocalPath(item) ? `\`${item}\`` : cut(item, 80));
    } else if (typeof item === 'number' || typeof item === 'boolean') add(String(item));
    else if (Array.isArray(item)) {
      if (item.length > 0 && item.every((entry) => typeof entry === 'number')) add(`[${item.map(numberText).join(', ')}]`);
      else if (nested && depth < 3) for (const entry of item) walk(entry, depth + 1, false);
    } else if (isObject(item) && (top || nested) && depth < 3) {
      for (const [key, entry] of Object.entries(item)) {
        if (top && skip.includes(key)) continue;
        if (SECRET_MEMBER.test(key)) add(REDACTED);
        else walk(entry, depth + 1, false);
      }
    }
  };
  walk(value, 0, true);
  return items.join(' · ') + (full ? ' · …' : '');
}

const DATA_IMAGE = /data:image\/[a-z0-9.+-]+;base64,[a-z0-9+/=]+/gi;

function isImageObject(value: Record<string, unknown>): boolean {
  const type = text(value.type);
  const mime = text(value.mimeType) ?? text(value.mime_type) ?? text(value.media_type);
  return type === 'image' || type === 'base64' || !!mime?.startsWith('image/');
}

// A copy with every inline image replaced by a marker, JSON inside texts included.
export function stripImages(value: unknown, depth = 0): unknown {
  if (depth > 20) return value;
  if (typeof value === 'string') {
    const trimmed = value.trim();
    if ((trimmed.startsWith('{') || trimmed.startsWith('[')) && trimmed.length > 1) {
      try {
        const parsed: unknown = JSON.parse(trimmed);
        const cleaned = stripImages(parsed, depth + 1);
        if (JSON.stringify(cleaned) !== JSON.stringify(parsed)) return JSON.stringify(cleaned);
      } catch {
        // Not JSON: a plain text.
      }
    }
    return value.replace(DATA_IMAGE, IMAGE_SUPPLIED);
  }
  if (Array.isArray(value)) return value.map((item) => stripImages(item, depth + 1));
  if (!isObject(value)) return value;
  if (value.type === 'text' && value.file !== undefined) return value;
  const image = isImageObject(value);
  return Object.fromEntries(
    Object.entries(value).map(([key, item]) => [
      key,
      key.toLowerCase() === 'base64' || (image && key === 'data' && typeof item === 'string') ? IMAGE_SUPPLIED : stripImages(item, depth + 1),
    ]),
  );
}

const splitLines = (value: string) => value.replace(/\r?\n$/, '').split(/\r?\n/);
const outputOf = (tool: ThreadToolRecord) => tool.error?.output ?? tool.result?.output;
const dataOf = (output: unknown) => asObject(asObject(output)?.data) ?? asObject(output);

// The diff lines of a file-writing call.
export function changes(tool: ThreadToolRecord): string[] | undefined {
  const name = tool.call.name;
  const args = asObject(tool.call.arguments) ?? {};
  const output = dataOf(outputOf(tool));
  if (name === 'Write' || name === 'Edit') {
    const patch = output?.structuredPatch;
    if (Array.isArray(patch) && patch.length > 0) {
      return patch.flatMap((hunk) => (Array.isArray(asObject(hunk)?.lines) ? (asObject(hunk)!.lines as unknown[]).map(String) : []));
    }
  }
  if (name === 'Write' && (typeof args.content === 'string' || typeof output?.content === 'string')) {
    const original = typeof output?.originalFile === 'string' ? splitLines(output.originalFile).map((line) => `-${line}`) : [];
    const content = typeof output?.content === 'string' ? output.content : String(args.content);
    return [...original, ...splitLines(content).map((line) => `+${line}`)];
  }
  if (name === 'Edit' && typeof args.old_string === 'string' && typeof args.new_string === 'string') {
    return [...splitLines(args.old_string).map((line) => `-${line}`), ...splitLines(args.new_string).map((line) => `+${line}`)];
  }
  if (name === 'apply_patch' && typeof args.patch === 'string') {
    let internal = false;
    const kept: string[] = [];
    for (const line of splitLines(args.patch)) {
      const section = /^\*\*\* (Add|Update|Delete) File: (.+)$/.exec(line);
      if (section) internal = isInternalBookkeepingPath(section[2]!.trim());
      if (internal || line.startsWith('*** ')) continue;
      kept.push(line);
    }
    return kept;
  }
  return undefined;
}

export const isShellCall = (name: string) => name === 'exec_command' || name === 'Bash';

// The last 20 lines a shell call printed, and its exit code.
export function commandOutput(tool: ThreadToolRecord): { text?: string; exitCode?: number } {
  const raw = outputOf(tool);
  const source = dataOf(raw);
  let output: string | undefined;
  if (source) {
    const streams = [text(source.stdout), text(source.stderr)].filter(Boolean);
    const content = Array.isArray(source.content)
      ? source.content.map((part) => text(asObject(part)?.text)).filter(Boolean).join('\n')
      : undefined;
    output = streams.length > 0 ? streams.join('\n') : (text(source.output) ?? text(source.text) ?? (content || undefined));
  } else if (typeof raw === 'string') output = raw;
  const code = source?.exitCode ?? source?.exit_code;
  const fromMessage = /(?:exit code|exited with code|exit_code)[:\s]+(-?\d+)/i.exec(tool.error?.message ?? '')?.[1];
  const exitCode = typeof code === 'number' ? code : fromMessage !== undefined ? Number(fromMessage) : undefined;
  if (output !== undefined) {
    if (tool.status === 'failed') output = output.replace(/^Exit code:?\s*-?\d+\r?\n/i, '');
    output = splitLines(output).slice(-20).join('\n');
  }
  return { ...(output !== undefined ? { text: output } : {}), ...(exitCode !== undefined ? { exitCode } : {}) };
}

export function callDurationMs(tool: ThreadToolRecord, now: number): number | undefined {
  const recorded = tool.result?.durationMs ?? tool.error?.durationMs;
  if (typeof recorded === 'number') return recorded;
  const start = Date.parse(tool.call.startedAt ?? '');
  const end = tool.status === 'running' ? now : Date.parse(tool.result?.completedAt ?? tool.error?.completedAt ?? '');
  return Number.isFinite(start) && Number.isFinite(end) && end >= start ? end - start : undefined;
}

const jsonText = (value: unknown) => {
  try {
    return typeof value === 'string' ? value : JSON.stringify(value);
  } catch {
    return String(value);
  }
};

// What "Copy details" copies: per call its facts, secrets masked, images stripped.
export function detailsText(tools: readonly ThreadToolRecord[], now: number): string {
  return tools
    .map((original) => {
      const tool = stripImages(original) as ThreadToolRecord;
      const duration = formatDuration(callDurationMs(original, now));
      const error = tool.error;
      const lines = [
        `${tool.call.displayName ?? tool.call.name} (${tool.status})`,
        `Tool: ${tool.call.name}`,
        `Call ID: ${tool.call.id}`,
        tool.call.target !== undefined ? `Target: ${jsonText(tool.call.target)}` : undefined,
        tool.call.arguments !== undefined ? `Arguments: ${jsonText(redactSecrets(tool.call.arguments))}` : undefined,
        duration ? `Duration: ${duration}` : undefined,
        tool.result?.evidence !== undefined ? `Evidence: ${jsonText(tool.result.evidence)}` : undefined,
        tool.result?.summary ? `Result: ${tool.result.summary}` : undefined,
        outputOf(tool) !== undefined ? `Output: ${jsonText(redactSecrets(outputOf(tool)))}` : undefined,
        error?.code ? `Error code: ${error.code}${error.classification ? ` (${error.classification})` : ''}` : undefined,
        error?.message ? `Error: ${error.message}` : undefined,
        error?.hint ? `Recovery: ${error.hint}` : undefined,
      ];
      return lines.filter((line): line is string => line !== undefined).join('\n');
    })
    .join('\n\n');
}

// A Read of a missing or unreadable file says so plainly.
export function readFailureKey(tool: ThreadToolRecord): string | undefined {
  if (toolKind(tool.call.name, tool.call.arguments) !== 'read' || !tool.error) return undefined;
  const said = `${tool.error.code ?? ''} ${tool.error.message ?? ''}`;
  if (/ENOENT|FILE_NOT_FOUND|not found|does not exist|不存在/i.test(said)) return 'thread.tool.failure.fileMissing';
  if (/EACCES|EPERM|permission|access denied|权限/i.test(said)) return 'thread.tool.failure.filePermission';
  return undefined;
}

export const kindOf = (tool: ThreadToolRecord) => touchSummary(tool);
export const isBatch = (tool: ThreadToolRecord) => bareToolName(tool.call.name) === 'batch_ops';

function findImage(value: unknown, depth: number): Record<string, unknown> | undefined {
  if (depth > 8) return undefined;
  if (typeof value === 'string') {
    const trimmed = value.trim();
    if (!trimmed.startsWith('{') && !trimmed.startsWith('[')) return undefined;
    try {
      return findImage(JSON.parse(trimmed), depth + 1);
    } catch {
      return undefined;
    }
  }
  if (Array.isArray(value)) {
    for (const item of value) {
      const found = findImage(item, depth + 1);
      if (found) return found;
    }
    return undefined;
  }
  if (!isObject(value)) return undefined;
  if (value.type === 'image') return value;
  for (const item of Object.values(value)) {
    const found = findImage(item, depth + 1);
    if (found) return found;
  }
  return undefined;
}

const firstNumber = (record: Record<string, unknown> | undefined, keys: readonly string[]) =>
  keys.map((key) => record?.[key]).find((value): value is number => typeof value === 'number');

// What a Read of an image gave the model: its name, size and bytes.
export function readImage(tool: ThreadToolRecord): { description: string; dimensions?: string } | undefined {
  if (tool.call.name !== 'Read') return undefined;
  const image = findImage(tool.result?.output ?? tool.error?.output, 0);
  if (!image) return undefined;
  const file = asObject(image.file) ?? image;
  const args = asObject(tool.call.arguments);
  const path = text(file.path) ?? text(file.filePath) ?? text(image.path) ?? text(args?.file_path) ?? text(args?.path);
  const dimensionsOf = (record: Record<string, unknown> | undefined) => {
    const width = firstNumber(record, ['originalWidth', 'width', 'displayWidth']);
    const height = firstNumber(record, ['originalHeight', 'height', 'displayHeight']);
    return width !== undefined && height !== undefined ? `${width} × ${height}` : undefined;
  };
  const dimensions = dimensionsOf(asObject(file.dimensions)) ?? dimensionsOf(asObject(image.dimensions)) ?? dimensionsOf(file);
  const bytes = typeof file.originalSize === 'number' ? `${file.originalSize} B` : undefined;
  const parts = [path ? path.split(/[\\/]/).at(-1) : undefined, dimensions, bytes].filter(Boolean);
  return { description: parts.length > 0 ? parts.join(' · ') : IMAGE_SUPPLIED, ...(dimensions ? { dimensions } : {}) };
}

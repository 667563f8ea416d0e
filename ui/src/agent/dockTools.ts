// The Dock tools the agent runs in the interface: dock_find_icon searches the
// icon set, dock_button adds, changes or removes a button of the account's
// Dock. A button's code must already have run successfully in this
// conversation, and the Dock is written only over the text it was read from.
import type { ThreadToolRecord } from '../conversation/model';
import { failedAnswer, type ToolAnswer } from '../conversation/toolResults';
import { asObject, codePoints, isObject, type JsonObject } from '../conversation/values';
import { isDesktopHost } from '../foundation/commands';
import { type IconCollection, loadIconCollection } from '../foundation/icons';
import { getCurrentUser } from '../session/store';
import { dockText, parseDock, utf8Bytes } from '../stores/dock';
import { LOCAL_ACCOUNT_ID, readDock, writeDock } from '../stores/memorySync';
import { checkContentPolicy } from './contentPolicy';
import { argumentError, DockToolError } from './dockErrors';
import { ICON_PREFIX, queryTokens, searchIcons } from './iconSearch';
import { sanitiseSvg, SVG_NS } from './svgSanitise';
import type { ToolCall } from './toolRegistry';

const MAX_NAME_CHARS = 12;
const MAX_CODE_BYTES = 65536;
const MAX_DOCK_BYTES = 1048576;
const MAX_QUERY_CHARS = 64;
const DEFAULT_LIMIT = 12;

// ---- dock_find_icon -------------------------------------------------------------

const QUERY_HINT = 'Use 1–64 English keyword characters, for example scan, locate, text, align, function or eraser.';

export function findIcons(collection: IconCollection, args: JsonObject): string[] {
  const unknown = Object.keys(args).find((key) => key !== 'query' && key !== 'limit');
  if (unknown !== undefined) throw argumentError(unknown, 'unknown_field', 'Only supply query and optional limit.');
  const { query, limit = DEFAULT_LIMIT } = args;
  if (typeof query !== 'string' || !query.trim() || query.length > MAX_QUERY_CHARS || !/^[A-Za-z0-9 :_-]+$/.test(query)) {
    throw argumentError('query', 'icon_query', QUERY_HINT);
  }
  if (!Number.isInteger(limit) || (limit as number) < 1 || (limit as number) > DEFAULT_LIMIT) {
    throw argumentError('limit', 'icon_limit', 'Use an integer from 1 to 12, or omit limit.');
  }
  const trimmed = query.trim();
  const found = searchIcons(collection, trimmed)
    .filter((entry) => entry.matches)
    .slice(0, limit as number)
    .map((entry) => entry.name);
  if (found.length > 0) return found;
  const tokens = queryTokens(trimmed);
  if (tokens.length === 0) {
    throw argumentError('query', 'icon_query', 'Call dock_find_icon with an English action word such as scan or text.');
  }
  const candidates = [...new Set(tokens.flatMap((token) => searchIcons(collection, token).slice(0, 2).map((entry) => entry.name)))];
  throw new DockToolError(
    'DOCK_ICON_NOT_FOUND',
    '没有找到合适的图标。',
    { received: { query }, candidates: candidates.map((name) => ({ name })) },
    'Call dock_find_icon with a simpler English action word, or choose a name from error.details.candidates.',
  );
}

// ---- icons --------------------------------------------------------------------------

const ICON_SHAPE_HINT = "Use {type:'icon',name:'lucide:scan-text'} or {type:'svg',svg:'…'}.";
const onlyKeys = (value: JsonObject, keys: string[]) => Object.keys(value).every((key) => keys.includes(key));

function libraryIcon(collection: IconCollection, given: string): { type: 'svg'; svg: string } {
  const name = given.startsWith(ICON_PREFIX) ? given.slice(ICON_PREFIX.length) : undefined;
  const aliases = collection.aliases ?? {};
  if (name === undefined || (!Object.hasOwn(collection.icons, name) && !Object.hasOwn(aliases, name))) {
    const candidates = searchIcons(collection, given.slice(-64))
      .slice(0, 8)
      .map((entry) => entry.name);
    throw argumentError(
      'icon.name',
      'icon_unknown',
      'Choose a name from details.candidates or call dock_find_icon with English action keywords.',
      candidates,
    );
  }
  let current = name;
  const seen = new Set<string>();
  while (!Object.hasOwn(collection.icons, current)) {
    const parent = Object.hasOwn(aliases, current) ? aliases[current]?.parent : undefined;
    if (parent === undefined || seen.has(current)) {
      throw argumentError('icon.name', 'icon_alias', 'Choose another icon using dock_find_icon.');
    }
    seen.add(current);
    current = parent;
  }
  const icon = collection.icons[current]!;
  const width = icon.width ?? collection.width ?? 24;
  const height = icon.height ?? collection.height ?? 24;
  return { type: 'svg', svg: sanitiseSvg(`<svg xmlns="${SVG_NS}" viewBox="0 0 ${width} ${height}">${icon.body}</svg>`) };
}

export async function normaliseIcon(value: unknown): Promise<{ type: 'svg'; svg: string }> {
  if (!isObject(value)) throw argumentError('icon', 'icon_shape', ICON_SHAPE_HINT);
  if (value.type === 'icon') {
    if (!onlyKeys(value, ['type', 'name']) || typeof value.name !== 'string') {
      throw argumentError('icon.name', 'icon_name', 'Supply a supported lucide:name, for example lucide:scan-text.');
    }
    return libraryIcon(await loadIconCollection(), value.name);
  }
  if (value.type === 'text') {
    throw argumentError(
      'icon.type',
      'text_icon_retired',
      "Replace the text icon with a meaningful library icon, for example {type:'icon',name:'lucide:scan-text'}.",
    );
  }
  if (value.type === 'svg' && onlyKeys(value, ['type', 'svg']) && typeof value.svg === 'string') {
    return { type: 'svg', svg: sanitiseSvg(value.svg) };
  }
  throw argumentError('icon', 'icon_shape', ICON_SHAPE_HINT);
}

// ---- code verification -----------------------------------------------------------------

type CodeType = 'jsx' | 'expression';
const VERIFYING_TOOL: Record<CodeType, string> = { jsx: 'execute_raw_jsx', expression: 'set_property' };
const ACCEPTED_TOOLS: Record<CodeType, string[]> = {
  jsx: ['execute_raw_jsx'],
  expression: ['set_property', 'apply_expression'],
};

export const normaliseCode = (code: string) => code.replace(/\r\n?/g, '\n').trim();

function argumentsOf(record: ThreadToolRecord): JsonObject {
  const raw = record.call.arguments ?? record.argumentsText;
  if (typeof raw !== 'string') return asObject(raw) ?? {};
  try {
    return asObject(JSON.parse(raw)) ?? {};
  } catch {
    return {};
  }
}

function difference(given: string, expected: string): JsonObject {
  let offset = 0;
  while (offset < given.length && offset < expected.length && given[offset] === expected[offset]) offset += 1;
  const before = given.slice(0, offset);
  const line = before.split('\n').length;
  return { offset, line, column: offset - before.lastIndexOf('\n') };
}

export function verifyCode(type: CodeType, code: string, verifiedBy: unknown, history: readonly ThreadToolRecord[]): void {
  const accepted = ACCEPTED_TOOLS[type];
  const candidates = history.filter(
    (record) => accepted.includes(record.call.name) && record.status === 'completed' && record.result?.evidence?.verified === true,
  );
  const given = normaliseCode(code);
  const chosen = candidates.find((record) => typeof verifiedBy === 'string' && record.call.id === verifiedBy);
  const args = chosen ? argumentsOf(chosen) : undefined;
  const ran = args && args.dryRun !== true ? args[type === 'jsx' ? 'script' : 'expression'] : undefined;
  const expected = typeof ran === 'string' ? normaliseCode(ran) : undefined;
  if (expected !== undefined && expected === given) return;
  const tool = VERIFYING_TOOL[type];
  throw new DockToolError(
    'DOCK_CODE_NOT_VERIFIED',
    '请先验证最终的按钮内容。',
    {
      received: {
        verifiedBy: typeof verifiedBy === 'string' ? verifiedBy : null,
        difference: expected === undefined ? null : difference(given, expected),
      },
      expected: {
        toolName: tool,
        toolCallId: chosen?.call.id ?? null,
        code: 'The successfully executed final code, with line endings and outer whitespace normalized.',
      },
      candidates: candidates.map((record) => ({ toolCallId: record.call.id })),
    },
    `A Dock button needs code that already ran successfully in this conversation. Call ${tool} with the final code on the user-authorized target, then set content.verifiedBy to that successful tool call ID and keep content.code unchanged.`,
  );
}

// ---- dock_button: arguments ---------------------------------------------------------

type DockAction = 'add' | 'update' | 'remove';
const ALLOWED_KEYS: Record<DockAction, string[]> = {
  add: ['action', 'name', 'icon', 'content'],
  update: ['action', 'id', 'name', 'icon', 'content'],
  remove: ['action', 'id'],
};

export interface DockChange {
  action: DockAction;
  id?: string;
  // The button's fields as given, checked and normalised.
  fields: JsonObject;
}

function checkName(name: unknown): void {
  if (typeof name !== 'string' || !name.trim() || codePoints(name).length > MAX_NAME_CHARS) {
    throw argumentError('name', 'name_length', 'Use a non-empty, verb-first name within 12 Unicode characters.');
  }
  checkContentPolicy('name', name);
}

function checkContent(content: unknown, history: readonly ThreadToolRecord[]): { type: CodeType; code: string } {
  const shaped =
    isObject(content) && (content.type === 'jsx' || content.type === 'expression') && onlyKeys(content, ['type', 'code', 'verifiedBy']);
  if (!shaped) {
    throw argumentError('content', 'action_shape', "Supply {type:'jsx'|'expression',code:'…',verifiedBy:'toolCallId'} only.");
  }
  const { type, code, verifiedBy } = content as { type: CodeType; code: unknown; verifiedBy: unknown };
  if (typeof code !== 'string' || !code.trim() || utf8Bytes(code) > MAX_CODE_BYTES) {
    throw argumentError('content.code', 'code_size', 'Supply non-empty, successfully executed code within 64 KiB UTF-8.');
  }
  checkContentPolicy('content.code', code);
  verifyCode(type, code, verifiedBy, history);
  return { type, code };
}

export async function checkDockButton(args: JsonObject, history: readonly ThreadToolRecord[]): Promise<DockChange> {
  const action = args.action;
  if (action !== 'add' && action !== 'update' && action !== 'remove') {
    throw argumentError('action', 'action_enum', 'Use add, update or remove.');
  }
  const allowed = ALLOWED_KEYS[action];
  const extra = Object.keys(args).find((key) => !allowed.includes(key));
  if (extra !== undefined) throw argumentError(extra, 'unknown_field', `Only supply ${allowed.join(', ')}.`);
  if (action !== 'add' && (typeof args.id !== 'string' || !args.id.trim())) {
    throw argumentError('id', 'button_id', 'Use the actual data.id returned by the successful add operation.');
  }
  if (action === 'add') {
    const missing = allowed.find((key) => args[key] === undefined);
    if (missing !== undefined) throw argumentError(missing, 'required', `Supply ${missing} when adding a button.`);
  }
  if (action === 'update' && ['name', 'icon', 'content'].every((key) => args[key] === undefined)) {
    throw argumentError('arguments', 'empty_update', 'Supply at least one of name, icon or content alongside id.');
  }
  const fields: JsonObject = {};
  if (args.name !== undefined) {
    checkName(args.name);
    fields.name = args.name;
  }
  if (args.icon !== undefined) fields.icon = await normaliseIcon(args.icon);
  if (args.content !== undefined) fields.action = checkContent(args.content, history);
  return { action, ...(action !== 'add' ? { id: args.id as string } : {}), fields };
}

// ---- dock_button: the change ---------------------------------------------------------

export async function applyDockChange(current: string | null, change: DockChange, now = Date.now()): Promise<{ text: string; id: string }> {
  const dock = parseDock(current ?? '{}');
  const at = change.id === undefined ? -1 : dock.buttons.findIndex((button) => button.id === change.id);
  if (change.action !== 'add' && at < 0) {
    throw new DockToolError('DOCK_BUTTON_NOT_FOUND', '这个按钮已不在了，请重新查看。', {
      field: 'id',
      rule: 'button_missing',
      hint: 'Read the current Dock and use an existing button ID.',
    });
  }
  const stamp = new Date(Math.max(now, Date.parse(dock.updatedAt) + 1)).toISOString();
  const buttons = dock.buttons.map((button): JsonObject => ({ ...button }));
  let id = change.id ?? '';
  if (change.action === 'add') {
    id = `btn_${crypto.randomUUID()}`;
    buttons.push({ ...change.fields, id, createdAt: stamp, updatedAt: stamp });
  } else if (change.action === 'remove') {
    buttons.splice(at, 1);
  } else {
    buttons[at] = { ...buttons[at], ...change.fields, updatedAt: stamp };
  }
  if (change.action !== 'remove') {
    const stored = buttons.find((button) => button.id === id)!;
    checkName(stored.name);
    stored.icon = await normaliseIcon(stored.icon);
    checkContentPolicy('action.code', String(asObject(stored.action)?.code ?? ''));
  }
  // Measured before the Dock is read back (which refuses an oversized text) and as stored.
  const checkSize = (text: string) => {
    if (utf8Bytes(text) > MAX_DOCK_BYTES) {
      throw argumentError('buttons', 'dock_size', 'Remove unused buttons or shorten code to keep the Dock within 1 MiB.');
    }
    return text;
  };
  const next = checkSize(dockText(parseDock(checkSize(JSON.stringify({ version: 1, updatedAt: stamp, buttons })))));
  return { text: next, id };
}

// ---- running the tools ------------------------------------------------------------------

export interface DockContext {
  toolHistory?: () => ThreadToolRecord[];
  signal?: AbortSignal;
  // Host mode: the native side writes the Dock and reports the answer.
  commitDock?: (args: JsonObject) => Promise<unknown>;
}

const SUMMARIES: Record<DockAction, string> = { add: '已添加按钮。', update: '已修改按钮。', remove: '已删除按钮。' };

function dockFailure(call: ToolCall, error: unknown, writing: boolean): ToolAnswer {
  const known = error instanceof DockToolError ? error : undefined;
  const [code, message] = known
    ? [known.code, known.message]
    : call.name === 'dock_find_icon'
      ? ['DOCK_ICON_LOOKUP_FAILED', '暂时无法查找图标。']
      : ['DOCK_WRITE_FAILED', '按钮未能保存，请稍后再试。'];
  const hint =
    known?.hint ?? (writing ? '先查看现有按钮，再决定是否重试。' : 'Correct the call using error.details.received before trying again.');
  return failedAnswer(call.id, call.name, {
    code,
    message,
    hint,
    ...(known?.details ? { details: known.details } : {}),
    outcome: writing ? 'unknown' : 'not_started',
  });
}

export async function runDockFindIcon(call: ToolCall): Promise<ToolAnswer> {
  try {
    const names = findIcons(await loadIconCollection(), call.arguments);
    return {
      toolCallId: call.id,
      status: 'completed',
      output: { ok: true, toolName: call.name, data: { icons: names.map((name) => ({ name })) }, summary: '已查找图标。' },
    };
  } catch (error) {
    return dockFailure(call, error, false);
  }
}

const signedInAccount = () => getCurrentUser()?.id ?? LOCAL_ACCOUNT_ID;
// What the webview write refuses with when the Dock changed since it was read.
const DOCK_CHANGED = '按钮已变更，请重新查看。';

async function writeInWebview(accountId: string, content: string, expected: string | null): Promise<unknown> {
  try {
    return await writeDock(accountId, content, expected);
  } catch (error) {
    if (error instanceof Error && error.message === DOCK_CHANGED) throw new DockToolError('DOCK_WRITE_FAILED', DOCK_CHANGED);
    throw error;
  }
}

export async function runDockButton(call: ToolCall, context: DockContext): Promise<ToolAnswer> {
  let writing = false;
  try {
    const change = await checkDockButton(call.arguments, context.toolHistory?.() ?? []);
    if (!isDesktopHost()) throw new DockToolError('DOCK_WRITE_FAILED', '请在 Corvi 中修改按钮。');
    const accountId = signedInAccount();
    const current = await readDock(accountId);
    const next = await applyDockChange(current, change);
    if (context.signal?.aborted || signedInAccount() !== accountId) {
      throw new DockToolError(
        'TOOL_CANCELLED',
        '这次修改已取消。',
        undefined,
        'Wait for a new user request before changing the buttons again.',
      );
    }
    const output = { ok: true, toolName: call.name, data: { id: next.id }, summary: SUMMARIES[change.action] };
    writing = true;
    const written = context.commitDock
      ? await context.commitDock({ accountId, content: next.text, ...(current !== null ? { expected: current } : {}), output })
      : await writeInWebview(accountId, next.text, current);
    if (written !== next.text) throw new DockToolError('READBACK_MISMATCH', '按钮未能保存，请重新查看。');
    return { toolCallId: call.id, status: 'completed', output };
  } catch (error) {
    return dockFailure(call, error, writing);
  }
}

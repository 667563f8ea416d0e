// Which files a tool call touched, and how consecutive calls are grouped and
// headlined in the thread.
import { type Locale, translate } from '../foundation/locale';
import { formatNumber } from './formats';
import type { ThreadToolRecord } from './model';
import { bareToolName, type ToolKind, toolKind, toolSummaryTitle, withoutAePrefix } from './toolTitles';
import { asObject, finite, type JsonObject, text } from './values';

export interface FileTouch {
  path: string;
  label: string;
  range?: { start: number; end: number };
  added?: number;
  removed?: number;
}

export interface TouchSummary {
  kind: ToolKind;
  label?: string;
  directory?: string;
  files: FileTouch[];
}

export function normalisePath(path: string): string {
  const kept: string[] = [];
  for (const segment of path.replace(/\\/g, '/').split('/')) {
    if (segment === '.') continue;
    if (segment === '..' && kept.length > 0 && kept.at(-1) !== '..') {
      kept.pop();
      continue;
    }
    kept.push(segment);
  }
  return kept.join('/');
}

export function baseName(path: string): string {
  return (
    path
      .replace(/\\/g, '/')
      .split('/')
      .findLast((segment) => segment.length > 0) ?? path
  );
}

const ABSOLUTE = /^(\/|[A-Za-z]:[\\/]|~[\\/])/;

export function resolveAgainstWorkdir(path: string, args: unknown): string {
  const workdir = text(asObject(args)?.workdir);
  return normalisePath(ABSOLUTE.test(path) || !workdir ? path : `${workdir}/${path}`);
}

const BOOKKEEPING = [
  /(^|\/)\.corvi-files\/(accounts\/|cache\/(?!projects\/)|memory\/|plans?\/|tmp\/|renders\/|corvi\.md$|dock\.json$)/i,
  /(^|\/)\.corvi-files\/cache\/projects\/[^/]+\/(memory\/|plans?\/|tmp\/|renders\/|corvi\.md$)/i,
  /(^|\/)corvi-files\/snapshots(\/|$)/i,
  /(^|\/)corvi-snapshots(\/|$)/i,
  /(^|\/)Vexaron_Bridge\/dock\.json$/i,
];

// Files Corvi keeps for itself; the agent writing them is not news to the user.
export function isInternalBookkeepingPath(path: string): boolean {
  const normalised = normalisePath(path);
  return BOOKKEEPING.some((pattern) => pattern.test(normalised));
}

export function lineCount(value: unknown): number | undefined {
  if (typeof value !== 'string') return undefined;
  if (value === '') return 0;
  return value.replace(/\r?\n$/, '').split('\n').length;
}

const touch = (path: string, extra: Omit<FileTouch, 'path' | 'label'> = {}): FileTouch => ({
  path,
  label: baseName(path),
  ...extra,
});
const positiveInteger = (value: unknown) =>
  Number.isInteger(value) && (value as number) > 0 ? (value as number) : undefined;

function resultData(record: ThreadToolRecord): unknown {
  const output = record.result?.output;
  return asObject(output)?.data ?? output;
}

const unquote = (token: string) => token.replace(/^["']|["']$/g, '');
const FILE_TOKEN = /\.[A-Za-z0-9]+["']?$/;

function commandLabel(args: JsonObject): string | undefined {
  const description = text(args.description);
  if (description) return description;
  const command = typeof args.command === 'string' ? args.command : typeof args.cmd === 'string' ? args.cmd : '';
  const tokens = command.match(/"[^"]*"|'[^']*'|\S+/g) ?? [];
  if (tokens.length === 0) return undefined;
  const program = baseName(unquote(tokens[0]!));
  const file = tokens.slice(1).find((token) => FILE_TOKEN.test(token) && !unquote(token).startsWith('-'));
  return file ? `${program} ${baseName(unquote(file))}` : program;
}

const PATCH_FILE = /^\*\*\* (Add|Update|Delete) File: (.+)$/;
const PATCH_MOVE = /^\*\*\* Move to: (.+)$/;

function patchTouches(patch: string, args: JsonObject): FileTouch[] {
  const files: FileTouch[] = [];
  for (const line of patch.split(/\r?\n/)) {
    const started = PATCH_FILE.exec(line);
    const moved = PATCH_MOVE.exec(line);
    const current = files.at(-1);
    if (started) files.push(touch(resolveAgainstWorkdir(started[2]!.trim(), args), { added: 0, removed: 0 }));
    else if (moved && current)
      Object.assign(
        current,
        touch(resolveAgainstWorkdir(moved[1]!.trim(), args), { added: current.added, removed: current.removed }),
      );
    else if (current && line.startsWith('+')) current.added = (current.added ?? 0) + 1;
    else if (current && line.startsWith('-')) current.removed = (current.removed ?? 0) + 1;
  }
  return files;
}

function readOrWriteTouch(name: string, args: JsonObject, record: ThreadToolRecord): FileTouch[] {
  const raw = text(args.file_path) ?? text(args.path) ?? (name === 'corvi_read_skill' ? text(args.file) : undefined);
  if (!raw) return [];
  const path = resolveAgainstWorkdir(raw, args);
  if (toolKind(name, args) === 'read') {
    if (args.offset === undefined && args.limit === undefined) return [touch(path)];
    const data = asObject(resultData(record));
    const file = asObject(data?.file) ?? data;
    const start = positiveInteger(args.offset) ?? 1;
    const length = finite(file?.numLines) ?? positiveInteger(args.limit);
    return [touch(path, length !== undefined && length > 0 ? { range: { start, end: start + length - 1 } } : {})];
  }
  if (name === 'Write') return [touch(path, { added: lineCount(args.content) ?? 0 })];
  if (name === 'Edit')
    return [touch(path, { added: lineCount(args.new_string) ?? 0, removed: lineCount(args.old_string) ?? 0 })];
  return [touch(path)];
}

export function touchSummary(record: ThreadToolRecord): TouchSummary {
  const name = record.call.name;
  const args = asObject(record.call.arguments) ?? {};
  const kind = toolKind(name, args);
  if (kind === 'skill') {
    const data = asObject(resultData(record));
    const skillName = text(args.skill) ?? text(args.name);
    const label = skillName ? baseName(skillName).split(':').at(-1) : text(asObject(data?.skill)?.name);
    const directory = text(data?.skillDir);
    return { kind, ...(label ? { label } : {}), ...(directory ? { directory } : {}), files: [] };
  }
  if (kind === 'command') {
    const label = commandLabel(args);
    return { kind, ...(label ? { label } : {}), files: [] };
  }
  if (kind === 'other') return { kind, files: [] };
  const files =
    name === 'apply_patch'
      ? patchTouches(typeof args.patch === 'string' ? args.patch : '', args)
      : readOrWriteTouch(name, args, record);
  return { kind, files: kind === 'write' ? files.filter((file) => !isInternalBookkeepingPath(file.path)) : files };
}

export interface VisibleCall {
  tool: ThreadToolRecord;
  referenceCount: number;
}

function namesFile(args: JsonObject): boolean {
  if (text(args.file_path) ?? text(args.path)) return true;
  return typeof args.patch === 'string' && args.patch.split(/\r?\n/).some((line) => PATCH_FILE.test(line));
}

interface SkillEntry {
  entry: VisibleCall;
  summary: TouchSummary;
  skillArgument?: string;
  references: Set<string>;
}

function skillMatches(skill: SkillEntry, read: ThreadToolRecord, readPath: string | undefined): boolean {
  const name = read.call.name;
  const args = asObject(read.call.arguments) ?? {};
  if (name === 'corvi_read_skill' || name === 'corvi_read_skill_file') {
    return !!skill.skillArgument && (text(args.skill) ?? text(args.name)) === skill.skillArgument;
  }
  if (!readPath) return false;
  if (skill.summary.directory) return readPath.startsWith(`${normalisePath(skill.summary.directory)}/`);
  return !!skill.summary.label && readPath.includes(`/skills/${skill.summary.label}/`);
}

// The calls a group shows: reads of a Skill's own files fold into the Skill
// call, writes that only touched Corvi's bookkeeping files are left out.
export function groupVisibleCalls(calls: readonly ThreadToolRecord[]): VisibleCall[] {
  const visible: VisibleCall[] = [];
  const skills: SkillEntry[] = [];
  for (const call of calls) {
    const summary = touchSummary(call);
    const args = asObject(call.call.arguments) ?? {};
    if (summary.kind === 'write' && summary.files.length === 0 && namesFile(args)) continue;
    if (summary.kind === 'read' && call.status !== 'failed') {
      const readPath = summary.files[0]?.path;
      const skill = skills.findLast((candidate) => skillMatches(candidate, call, readPath));
      if (skill) {
        if (call.status === 'completed') skill.references.add(readPath ?? text(args.path) ?? call.call.id);
        skill.entry.referenceCount = skill.references.size;
        continue;
      }
    }
    const entry = { tool: call, referenceCount: 0 };
    visible.push(entry);
    if (summary.kind === 'skill' && call.status !== 'failed') {
      const skillArgument = text(args.skill) ?? text(args.name);
      skills.push({ entry, summary, ...(skillArgument ? { skillArgument } : {}), references: new Set() });
    }
  }
  return visible;
}

const FRAME_TOOLS = new Set(['view_frames', 'snapshot_frame', 'snapshot_sheet', 'view_image']);
const ASSET_TOOLS = new Set(['generate_image', 'design_image_prompt']);
const isReadOnlyTool = (name: string) => /^(get_|find_|list_|check_)/.test(withoutAePrefix(name));

const RUNNING_KEYS: Partial<Record<ToolKind, string>> = {
  read: 'thread.group.readingFile',
  write: 'thread.group.writingFile',
  command: 'thread.group.runningCommand',
};
const DONE_KEYS: Partial<Record<ToolKind, string>> = {
  read: 'thread.group.readFiles',
  write: 'thread.group.wroteFiles',
  command: 'thread.group.ranCommands',
};

export function groupTitle(calls: readonly ThreadToolRecord[], locale: Locale): string {
  const tools = groupVisibleCalls(calls).map((entry) => entry.tool);
  const summaries = tools.map(touchSummary);
  const kind = summaries[0]?.kind;
  const running = kind && RUNNING_KEYS[kind];
  const done = kind && DONE_KEYS[kind];
  if (running && done && summaries.every((summary) => summary.kind === kind)) {
    const runningAt = tools.findIndex((tool) => tool.status === 'running');
    if (runningAt >= 0) {
      const summary = summaries[runningAt]!;
      return translate(locale, running, { name: summary.label ?? summary.files[0]?.label ?? '' });
    }
    if (tools.every((tool) => tool.status === 'completed' || tool.recovered)) {
      const count =
        kind === 'command'
          ? tools.length
          : summaries.reduce((sum, summary) => sum + Math.max(1, summary.files.length), 0);
      return translate(locale, done, { count: formatNumber(locale, count) });
    }
  }
  const names = tools.map((tool) => bareToolName(tool.call.name));
  const all = (test: (name: string) => boolean) => names.length > 0 && names.every(test);
  if (all((name) => ASSET_TOOLS.has(name))) {
    return translate(locale, 'thread.group.generatingAssets', { count: formatNumber(locale, names.length) });
  }
  if (names.includes('batch_ops') && names.some((name) => FRAME_TOOLS.has(name))) {
    return translate(locale, 'thread.group.buildAndCheck');
  }
  if (all(isReadOnlyTool)) return translate(locale, 'thread.group.readingProject');
  if (all((name) => name.startsWith('import_'))) return translate(locale, 'thread.group.importing');
  if (all((name) => name === 'add_texture_layers')) return translate(locale, 'thread.group.texturing');
  if (all((name) => name === 'save_project')) return translate(locale, 'thread.group.saving');
  if (all((name) => FRAME_TOOLS.has(name))) return translate(locale, 'thread.group.checkingFrame');
  if (tools.length === 1) return toolSummaryTitle(tools[0]!.call, locale);
  return translate(locale, 'thread.group.editingComp');
}

// Files the agent delivered in a turn, their descriptions from the native
// side, and what the deliverable card offers for each kind.
import type { ThreadToolRecord } from '../conversation/model';
import { bareToolName } from '../conversation/toolTitles';
import { asObject, finite, isObject, type JsonObject, text } from '../conversation/values';
import type { PromptKey } from './prompts';

export type FileKind = 'script' | 'expression' | 'image' | 'video' | 'audio' | 'project' | 'other' | 'skill';
export type DeliverableAction = 'runInAe' | 'copyExpression' | 'importToAe' | 'openInAe' | 'open' | 'addToDock';

export interface DeliveredFile {
  path: string;
  kind?: string;
  projectDirectory?: string;
}

export interface FileDescription {
  path: string;
  exists: boolean;
  kind?: FileKind;
  size?: number;
  width?: number;
  height?: number;
  skillId?: string;
  displayName?: string;
  summary?: string;
  coverPath?: string;
  hasReport?: boolean;
  installed?: boolean;
  destinationExists?: boolean;
}

export const KINDS: Record<FileKind, { action: DeliverableAction; icon: string }> = {
  script: { action: 'runInAe', icon: 'code' },
  expression: { action: 'copyExpression', icon: 'functions' },
  image: { action: 'importToAe', icon: 'image' },
  video: { action: 'importToAe', icon: 'movie' },
  audio: { action: 'importToAe', icon: 'audio_file' },
  project: { action: 'openInAe', icon: 'movie_edit' },
  other: { action: 'open', icon: 'draft' },
  skill: { action: 'open', icon: 'extension' },
};

export const isKind = (value: unknown): value is FileKind => typeof value === 'string' && Object.hasOwn(KINDS, value);

export const ACTION_PROMPTS: Partial<Record<DeliverableAction, PromptKey>> = {
  runInAe: 'thread.deliverable.runInAePrompt',
  importToAe: 'thread.deliverable.importToAePrompt',
  openInAe: 'thread.deliverable.openInAePrompt',
  addToDock: 'thread.deliverable.addToDockPrompt',
};

const pathKey = (path: string) => {
  const normal = path.replace(/\\/g, '/');
  return /^([a-z]:|\/\/)/i.test(normal) ? normal.toLowerCase() : normal;
};

// The files of every completed, error-free "deliver_files" call whose output is
// not `ok` false, each path once (the first wins), with its call's project folder.
export function deliveredFiles(tools: readonly ThreadToolRecord[]): DeliveredFile[] {
  const seen = new Set<string>();
  const files: DeliveredFile[] = [];
  for (const tool of tools) {
    if (bareToolName(tool.call.name.replace(/^mcp__corvi-core__/, '')) !== 'deliver_files' || tool.status !== 'completed' || tool.error) continue;
    const output = asObject(tool.result?.output);
    if (output?.ok === false) continue;
    const data = asObject(output?.data) ?? output;
    const projectDirectory = text(data?.projectDirectory);
    const list = data?.files;
    for (const entry of Array.isArray(list) ? list : []) {
      const record = asObject(entry);
      const path = text(record?.path);
      if (!path || seen.has(pathKey(path))) continue;
      seen.add(pathKey(path));
      files.push({ ...(record as JsonObject), path, ...(projectDirectory ? { projectDirectory } : {}) } as DeliveredFile);
    }
  }
  return files;
}

export function readDescription(value: unknown): FileDescription | undefined {
  if (!isObject(value) || typeof value.path !== 'string') return undefined;
  const flag = (name: string) => (typeof value[name] === 'boolean' ? { [name]: value[name] as boolean } : {});
  const word = (name: string) => (text(value[name]) ? { [name]: text(value[name]) } : {});
  const number = (name: string) => (finite(value[name]) !== undefined ? { [name]: finite(value[name]) } : {});
  return {
    path: value.path,
    exists: value.exists === true,
    ...(isKind(value.kind) ? { kind: value.kind } : {}),
    ...number('size'),
    ...number('width'),
    ...number('height'),
    ...word('skillId'),
    ...word('displayName'),
    ...word('summary'),
    ...word('coverPath'),
    ...flag('hasReport'),
    ...flag('installed'),
    ...flag('destinationExists'),
  };
}

// The descriptions of one answer of `describe_local_files` (a list, or `files`).
export function readDescriptions(answer: unknown): FileDescription[] {
  const list = Array.isArray(answer) ? answer : asObject(answer)?.files;
  return (Array.isArray(list) ? list : []).flatMap((entry) => readDescription(entry) ?? []);
}

// Paths grouped by the folder they are described against: the file's project
// folder, else the current one.
export function describeGroups(files: readonly DeliveredFile[], currentFolder: string | undefined): Map<string | undefined, string[]> {
  const groups = new Map<string | undefined, string[]>();
  for (const file of files) {
    const folder = file.projectDirectory ?? currentFolder;
    groups.set(folder, [...(groups.get(folder) ?? []), file.path]);
  }
  return groups;
}

// Each asked path with its description: the one answered for that path, else
// the one answered in its place (the native side answers resolved paths, one
// per path asked, in order).
export function matchDescriptions(paths: readonly string[], answers: readonly FileDescription[]): Map<string, FileDescription> {
  const matched = new Map<string, FileDescription>();
  paths.forEach((path, index) => {
    const found = answers.find((description) => description.path === path) ?? answers[index];
    if (found) matched.set(path, found);
  });
  return matched;
}

export const fileKind = (file: DeliveredFile, description: FileDescription | undefined): FileKind =>
  description?.kind ?? (isKind(file.kind) ? file.kind : 'other');

// The folder part of a path, and its last component.
export function splitPath(path: string): { folder: string; name: string } {
  const trimmed = path.replace(/[\\/]+$/, '');
  const at = Math.max(trimmed.lastIndexOf('/'), trimmed.lastIndexOf('\\'));
  return { folder: at > 0 ? trimmed.slice(0, at) : '', name: trimmed.slice(at + 1) || path };
}

// "<Skill folder>/references/report.md".
export function reportPath(skillFolder: string): string {
  const folder = skillFolder.replace(/[\\/]+$/, '');
  const separator = folder.includes('\\') && !folder.includes('/') ? '\\' : '/';
  return `${folder}${separator}references${separator}report.md`;
}

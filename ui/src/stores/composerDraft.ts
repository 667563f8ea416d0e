// The composer of one conversation as it is parked and stored, how a stored
// one is read back, and the debounced copies in browser storage.
import { finite, isObject, type JsonObject } from '../conversation/values';
import { t } from '../foundation/locale';
import { readJson, removeKey, storage, writeJson } from './browserStorage';

export type UploadStatus = 'pending' | 'uploading' | 'available' | 'failed';

export interface ComposerAttachment {
  id: string;
  name: string;
  size: number;
  type: string;
  localPath?: string;
  importedAt?: string;
  textPreview?: string;
  serverAttachmentId?: string;
  uploadStatus?: UploadStatus;
  uploadError?: string;
  transparencyRemoved?: boolean;
  durationSeconds?: number;
  fps?: number;
  // A video found in the prompt: the path as written.
  mentionedInPrompt?: string | boolean;
  source?: 'message';
  // Present on a frame capture: empty while the frame is read, then the frame.
  capture?: { frame?: CapturedFrame };
  [key: string]: unknown;
}

export interface CapturedFrame {
  compId: number;
  compName: string;
  time: number;
  frameRate?: number;
}

export interface SkillToken {
  id: string;
  name: string;
  displayName: string;
  displayText: string;
}

export type ReferenceKind = 'comp' | 'layer' | 'property' | 'keyframes' | 'timeRange' | 'frame' | 'footage' | 'effect' | 'expression';

export interface PropertySegment {
  index: number;
  matchName: string;
}

// A picked After Effects thing: what the agent's tools can target and the
// text that stands for it in the draft. A record without `kind` is an older
// comp or layer reference.
export interface AeReference {
  id: string;
  type: 'comp' | 'layer';
  kind?: ReferenceKind;
  compName: string;
  compId?: number;
  layerName?: string;
  layerIndex?: number | null;
  layerId?: number;
  layerType?: string;
  label: string;
  displayText: string;
  frameRate?: number;
  capturedAt?: string;
  projectName?: string | null;
  implicit?: boolean;
  propertyPath?: string;
  propertyMatchName?: string;
  propertySegments?: PropertySegment[];
  propertyMatchNamePath?: (string | PropertySegment)[];
  target?: JsonObject;
  [key: string]: unknown;
}

export interface ComposerDraft {
  draft: string;
  attachments: ComposerAttachment[];
  selectedReferences: AeReference[];
  selectedSkills: SkillToken[];
}

export const COMPOSER_DRAFT_PREFIX = 'corvi.desktop.composer.v1.';
export const COMPOSER_WRITE_DELAY_MS = 500;

export const emptyDraft = (): ComposerDraft => ({ draft: '', attachments: [], selectedReferences: [], selectedSkills: [] });
export const isEmptyDraft = (draft: ComposerDraft) => draft.draft.trim() === '' && draft.attachments.length === 0;

const positive = (value: unknown) => {
  const number = finite(value);
  return number !== undefined && number > 0 ? number : undefined;
};

// An empty capture is one whose frame is still being read.
function captureOf(value: unknown): ComposerAttachment['capture'] {
  if (!isObject(value)) return undefined;
  const frame = isObject(value.frame) ? value.frame : undefined;
  if (!frame) return {};
  const time = finite(frame.time);
  if (!Number.isInteger(frame.compId) || (frame.compId as number) <= 0) return undefined;
  if (typeof frame.compName !== 'string' || time === undefined) return undefined;
  const frameRate = positive(frame.frameRate);
  return { frame: { compId: frame.compId as number, compName: frame.compName, time, ...(frameRate ? { frameRate } : {}) } };
}

export function normaliseAttachment(value: unknown): ComposerAttachment | undefined {
  if (!isObject(value) || typeof value.id !== 'string' || typeof value.name !== 'string') return undefined;
  if (finite(value.size) === undefined) return undefined;
  const optionalText = (key: string) => (typeof value[key] === 'string' ? { [key]: value[key] } : {});
  const capture = captureOf(value.capture);
  const durationSeconds = positive(value.durationSeconds);
  const fps = positive(value.fps);
  let uploadStatus: UploadStatus = value.serverAttachmentId
    ? 'available'
    : value.uploadStatus === 'uploading'
      ? 'pending'
      : ['pending', 'available', 'failed'].includes(value.uploadStatus as string)
        ? (value.uploadStatus as UploadStatus)
        : 'pending';
  let uploadError = typeof value.uploadError === 'string' ? value.uploadError : undefined;
  const localPath = typeof value.localPath === 'string' ? value.localPath : undefined;
  if (!localPath && uploadStatus === 'pending' && !capture) {
    uploadStatus = 'failed';
    uploadError = t('composer.attachment.compressionInterrupted');
  } else if (!localPath && capture) {
    uploadStatus = 'failed';
  }
  return {
    id: value.id,
    name: value.name,
    size: value.size as number,
    type: typeof value.type === 'string' ? value.type : 'file',
    ...optionalText('localPath'),
    ...optionalText('importedAt'),
    ...optionalText('textPreview'),
    ...optionalText('serverAttachmentId'),
    ...(typeof value.transparencyRemoved === 'boolean' ? { transparencyRemoved: value.transparencyRemoved } : {}),
    ...(durationSeconds ? { durationSeconds } : {}),
    ...(fps ? { fps } : {}),
    ...(typeof value.mentionedInPrompt === 'boolean' || typeof value.mentionedInPrompt === 'string'
      ? { mentionedInPrompt: value.mentionedInPrompt }
      : {}),
    ...(value.source === 'message' ? { source: 'message' as const } : {}),
    ...(capture ? { capture } : {}),
    uploadStatus,
    ...(uploadError !== undefined && uploadStatus !== 'pending' ? { uploadError } : {}),
  };
}

const REFERENCE_KINDS = ['comp', 'layer', 'property', 'keyframes', 'timeRange', 'frame', 'footage', 'effect', 'expression'];

export function normaliseReference(value: unknown): AeReference | undefined {
  if (!isObject(value)) return undefined;
  if (!['id', 'compName', 'displayText', 'label'].every((key) => typeof value[key] === 'string')) return undefined;
  if (value.kind !== undefined && (!REFERENCE_KINDS.includes(value.kind as string) || !isObject(value.target)))
    return undefined;
  if (value.type === 'comp') return value as AeReference;
  if (value.type === 'layer' && typeof value.layerName === 'string')
    return { ...value, layerIndex: typeof value.layerIndex === 'number' ? value.layerIndex : null } as unknown as AeReference;
  return undefined;
}

export function normaliseSkillToken(value: unknown): SkillToken | undefined {
  if (!isObject(value) || !['id', 'name', 'displayText'].every((key) => typeof value[key] === 'string')) return undefined;
  return {
    id: value.id as string,
    name: value.name as string,
    displayName: typeof value.displayName === 'string' ? value.displayName : (value.name as string),
    displayText: value.displayText as string,
  };
}

const listOf = <T>(value: unknown, each: (item: unknown) => T | undefined): T[] =>
  Array.isArray(value) ? value.map(each).filter((item): item is T => item !== undefined) : [];

export function normaliseComposerDraft(value: unknown): ComposerDraft {
  const raw = isObject(value) ? value : {};
  return {
    draft: typeof raw.draft === 'string' ? raw.draft : '',
    attachments: listOf(raw.attachments, normaliseAttachment),
    selectedReferences: listOf(raw.selectedReferences, normaliseReference),
    selectedSkills: listOf(raw.selectedSkills, normaliseSkillToken),
  };
}

// ---- the caret record ----------------------------------------------------------

// Where the editor last had its selection, in draft-text positions: the next
// insertion from outside the editor (a reference, a Skill) goes there. The
// editor gives a reader, so the positions are worked out only when needed.
type InsertionRange = { from: number; to: number };
let insertionRange: InsertionRange | (() => InsertionRange | undefined) | undefined;

export function rememberInsertionRange(range: InsertionRange | (() => InsertionRange | undefined) | undefined): void {
  insertionRange = range;
}

export function insertIntoDraft(draft: string, text: string): string {
  const range = typeof insertionRange === 'function' ? insertionRange() : insertionRange;
  insertionRange = undefined;
  if (range) {
    const from = draft[range.from - 1] === '@' ? range.from - 1 : range.from;
    return draft.slice(0, from) + text + draft.slice(range.to);
  }
  if (draft.endsWith('@')) return draft.slice(0, -1) + text;
  const separator = draft === '' || /\s$/.test(draft) ? '' : ' ';
  return `${draft}${separator}${text} `;
}

// ---- browser copies ------------------------------------------------------------

export const composerDraftKey = (uid: string, conversationId: string) =>
  COMPOSER_DRAFT_PREFIX + JSON.stringify([uid, conversationId]);

const queued = new Map<string, ComposerDraft>();
let timer: ReturnType<typeof setTimeout> | undefined;

export function queueComposerDraft(key: string, draft: ComposerDraft): void {
  if (!storage()) return;
  queued.set(key, draft);
  if (timer !== undefined) clearTimeout(timer);
  timer = setTimeout(flushComposerDrafts, COMPOSER_WRITE_DELAY_MS);
}

export function flushComposerDrafts(): void {
  if (timer !== undefined) clearTimeout(timer);
  timer = undefined;
  for (const [key, draft] of [...queued]) {
    if (writeJson(key, draft)) queued.delete(key);
    else console.warn('Failed to persist Corvi composer');
  }
}

// A pending write wins over the stored copy.
export function readComposerDraft(key: string): ComposerDraft | undefined {
  const pending = queued.get(key);
  if (pending) return pending;
  const stored = readJson(key);
  return stored === undefined ? undefined : normaliseComposerDraft(stored);
}

export function removeComposerDraft(key: string): void {
  queued.delete(key);
  try {
    removeKey(key);
  } catch {
    console.warn('Failed to remove archived Corvi composer');
  }
}

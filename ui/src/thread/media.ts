// What the media cards show, read from finished calls: the generated image of
// a "generate_image" call, the frames a call looked at, and the dot field of
// an image being generated.
import type { ThreadToolRecord } from '../conversation/model';
import { bareToolName } from '../conversation/toolTitles';
import { asObject, finite, text } from '../conversation/values';
import { imageReuseOf, toolPayload } from '../stores/workspace';

export interface GeneratedImage {
  reuse?: { itemId: string; fit?: number };
  creditsSaved?: number;
  clientJobId?: string;
  freshRequested: boolean;
  attachmentId?: string;
  path: string;
  url?: string;
  width?: number;
  height?: number;
  model?: string;
  quality?: string;
  credits?: number;
  prompt?: string;
  size?: string;
}

export function generatedImageOf(tool: ThreadToolRecord): GeneratedImage | undefined {
  if (tool.status !== 'completed' || bareToolName(tool.call.name) !== 'generate_image') return undefined;
  const payload = toolPayload(tool.result?.output);
  const path = text(payload?.path);
  if (!payload || !path) return undefined;
  const args = asObject(tool.call.arguments);
  const facts = imageReuseOf(payload);
  const reuseRecord = asObject(payload.reuse);
  return {
    ...(facts.itemId ? { reuse: { itemId: facts.itemId, ...(finite(reuseRecord?.fit) !== undefined ? { fit: finite(reuseRecord?.fit) } : {}) } } : {}),
    creditsSaved: finite(payload.creditsSaved) ?? finite(reuseRecord?.creditsSaved),
    clientJobId: facts.clientJobId,
    freshRequested: facts.freshRequested,
    attachmentId: text(payload.attachmentId),
    path,
    url: text(payload.url),
    width: finite(payload.width),
    height: finite(payload.height),
    model: text(payload.model),
    quality: text(payload.quality),
    credits: finite(payload.credits),
    prompt: text(payload.prompt) ?? text(args?.prompt),
    size: text(payload.size) ?? text(args?.size),
  };
}

// ---- frames ---------------------------------------------------------------------

export interface FrameContext {
  compId: number;
  compName: string;
  time: number;
}

export interface Frame {
  key: string;
  path: string;
  origin: string;
  time?: number;
  context?: FrameContext;
}

type Entry = Record<string, unknown> | undefined;

function firstBatchComp(args: Entry): Entry {
  const ops = Array.isArray(args?.ops) ? args.ops : [];
  for (const op of ops) {
    const target = asObject(asObject(asObject(op)?.args)?.target);
    const comp = asObject(target?.comp);
    if (comp && (comp.id !== undefined || text(comp.name))) return comp;
  }
  return undefined;
}

// The comp of an entry: its own, else the call's target comp, else the first
// batch operation's that names one.
function frameOf(key: string, path: string, origin: string, entry: Entry, tool: ThreadToolRecord): Frame {
  const args = asObject(tool.call.arguments);
  const comp = asObject(entry?.comp) ?? asObject(asObject(args?.target)?.comp) ?? firstBatchComp(args);
  const time = finite(entry?.time);
  const id = finite(comp?.id);
  const context =
    id !== undefined && Number.isInteger(id) && id > 0 && time !== undefined
      ? { compId: id, compName: text(comp?.name) ?? `#${id}`, time }
      : undefined;
  return { key, path, origin, ...(time !== undefined ? { time } : {}), ...(context ? { context } : {}) };
}

export function framesOfCall(tool: ThreadToolRecord): Frame[] {
  if (tool.status !== 'completed') return [];
  const id = tool.call.id;
  const name = bareToolName(tool.call.name);
  const output = toolPayload(tool.result?.output);
  const review = asObject(output?.review) ?? output;
  const sheet = text(review?.sheetPath);
  if (sheet && name !== 'snapshot_sheet') {
    const entries = Array.isArray(review?.frames) ? review.frames : [];
    return [frameOf(`${id}:sheet`, sheet, 'view_frames', entries.length === 1 ? asObject(entries[0]) : undefined, tool)];
  }
  if (Array.isArray(review?.images)) {
    return review.images.flatMap((image, index) => {
      const entry = asObject(image);
      const path = text(entry?.path);
      return path ? [frameOf(`${id}:image:${index}`, path, name, entry, tool)] : [];
    });
  }
  switch (name) {
    case 'view_image': {
      const path = text(asObject(tool.call.arguments)?.path);
      return path ? [frameOf(`${id}:view`, path, name, undefined, tool)] : [];
    }
    case 'snapshot_frame': {
      const path = text(output?.pngPath);
      return path ? [frameOf(`${id}:snap`, path, name, output, tool)] : [];
    }
    case 'snapshot_sheet':
      return sheet ? [frameOf(`${id}:sheet`, sheet, name, undefined, tool)] : [];
    case 'batch_ops': {
      const snapshots = Array.isArray(output?.snapshots) ? output.snapshots : [];
      return snapshots.flatMap((snapshot, index) => {
        const entry = asObject(snapshot);
        const path = text(entry?.pngPath);
        return path ? [frameOf(`${id}:batch:${index}`, path, name, entry, tool)] : [];
      });
    }
    default:
      return [];
  }
}

// The frames of a turn's calls, each path once (its first occurrence).
export function turnFrames(tools: readonly ThreadToolRecord[]): Frame[] {
  const seen = new Set<string>();
  return tools.flatMap(framesOfCall).filter((frame) => !seen.has(frame.path) && !!seen.add(frame.path));
}

// ---- the generating card's dot field ------------------------------------------------

export const DOT_COLUMNS = 12;
export const DOT_ROWS = 9;

export interface Dot {
  opacity: number;
  filled: boolean;
  pulsing: boolean;
}

const clamp = (value: number) => Math.min(1, Math.max(0, value));
const SOURCES: readonly [number, number][] = [
  [5.5, 4],
  [8.5, 2.5],
];

export function progressOf(progress: unknown): number {
  return typeof progress === 'number' && Number.isFinite(progress) ? clamp(progress) : 0;
}

// The dots, row by row: each lights up as the progress passes its distance
// from the nearer of two sources.
export function dotField(progress: number): Dot[] {
  const p = progressOf(progress);
  const dots: Dot[] = [];
  for (let row = 0; row < DOT_ROWS; row += 1) {
    for (let column = 0; column < DOT_COLUMNS; column += 1) {
      const distance = Math.min(...SOURCES.map(([x, y]) => Math.hypot(column - x, row - y))) / 7.5;
      const m = clamp((p - distance) / 0.35 + 0.15);
      dots.push({ opacity: 0.1 + 0.78 * m, filled: m > 0.5, pulsing: m > 0.3 && m < 0.75 });
    }
  }
  return dots;
}

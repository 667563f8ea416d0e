// What a reference shows: the display text that stands for it in the draft
// and the prompt, its id, the timecode of its times, and the icon, kind label
// and label of its chip. Also the descriptor the agent's tools receive.
import type { JsonObject } from '../../conversation/values';
import { t } from '../../foundation/locale';
import type { AeReference, PropertySegment, ReferenceKind } from '../composerDraft';

// Names inside a display text: "\" doubled, ")" written "\)".
export const escapeDisplayName = (name: string) => name.replace(/\\/g, '\\\\').replace(/\)/g, '\\)');

// Decimal seconds as display texts write them: at most three decimals.
export const secondsText = (seconds: number) => `${Number(seconds.toFixed(3))}s`;

export const compDisplayText = (compName: string) => `@[Comp](${escapeDisplayName(compName)})`;

export const layerDisplayText = (compName: string, layerName: string) =>
  `${compDisplayText(compName)}/[Layer](${escapeDisplayName(layerName)})`;

export type PropertyWord = 'Property' | 'Expression' | 'Effect';

export const propertyDisplayText = (compName: string, layerName: string, word: PropertyWord, propertyPath: string) =>
  `${layerDisplayText(compName, layerName)}/[${word}](${escapeDisplayName(propertyPath)})`;

export const keyframesDisplayText = (propertyText: string, keyIndices: readonly number[]) =>
  `${propertyText}/[Keys](${keyIndices.join(',')})`;

// A range, or the live current time (one value).
export const timeDisplayText = (compName: string, start: number, end?: number) =>
  `${compDisplayText(compName)}/[Time](${end === undefined ? secondsText(start) : `${secondsText(start)}-${secondsText(end)}`})`;

export const frameDisplayText = (compName: string, imagePath: string, time: number) =>
  `${compDisplayText(compName)}/[Frame](${escapeDisplayName(fileName(imagePath))}@${secondsText(time)})`;

export const footageDisplayText = (itemId: number, name: string) => `@[Footage](${itemId}:${escapeDisplayName(name)})`;

export function fileName(path: string): string {
  const parts = path.split(/[\\/]/);
  return parts[parts.length - 1] ?? path;
}

// ---- timecode --------------------------------------------------------------------

const twoDigits = (n: number) => String(n).padStart(2, '0');

// HH:MM:SS:FF at the comp's frame rate; seconds when there is no usable rate.
export function timecode(seconds: number, frameRate?: number): string {
  if (!Number.isFinite(seconds)) return '—';
  const rate = frameRate !== undefined && Number.isFinite(frameRate) && frameRate > 0 ? frameRate : undefined;
  const n = rate === undefined ? 0 : Math.round(rate);
  if (rate === undefined || n < 1) return `${Number(seconds.toFixed(3))}s`;
  const c = Math.round(Math.abs(seconds) * rate);
  const hh = Math.floor(c / (n * 3600));
  const mm = Math.floor(c / (n * 60)) % 60;
  const ss = Math.floor(c / n) % 60;
  const ff = c % n;
  const sign = seconds < 0 && c > 0 ? '-' : '';
  return `${sign}${twoDigits(hh)}:${twoDigits(mm)}:${twoDigits(ss)}:${twoDigits(ff)}`;
}

export const timecodeRange = (start: number, end: number, frameRate?: number) =>
  start === end ? timecode(start, frameRate) : `${timecode(start, frameRate)}–${timecode(end, frameRate)}`;

// ---- ids -------------------------------------------------------------------------------

export const compReferenceId = (compName: string) => `comp:${compName}`;
export const layerReferenceId = (compName: string, layerIndex: number | null | undefined, layerName: string) =>
  `layer:${compName}:${layerIndex ?? 'x'}:${layerName}`;
export const frameReferenceId = () => `frame:${crypto.randomUUID()}`;
export const timeReferenceId = () => `time:${crypto.randomUUID()}`;
export const footageReferenceId = (itemId: number) => `footage:${itemId}`;
export type LiveIdWord = 'comp' | 'layer' | 'property' | 'keys' | 'time';
export const liveReferenceId = (word: LiveIdWord, compId: number, position?: number | string) =>
  `live:${word}:${compId}${position === undefined ? '' : `:${position}`}`;

// Every reference put into a draft is distinct, even the same thing twice.
export const insertedReferenceId = (id: string) => `${id}:${crypto.randomUUID()}`;

// ---- builders --------------------------------------------------------------------------

export interface CompFacts {
  id?: number;
  name: string;
  frameRate?: number;
}

const compTarget = (comp: CompFacts): JsonObject => (comp.id !== undefined ? { id: comp.id } : { name: comp.name });
const frameRateOf = (comp: CompFacts) => (comp.frameRate !== undefined && comp.frameRate > 0 ? { frameRate: comp.frameRate } : {});

export function compReference(comp: CompFacts): AeReference {
  return {
    id: compReferenceId(comp.name),
    type: 'comp',
    kind: 'comp',
    compName: comp.name,
    ...(comp.id !== undefined ? { compId: comp.id } : {}),
    ...frameRateOf(comp),
    label: comp.name,
    displayText: compDisplayText(comp.name),
    target: { comp: compTarget(comp) },
  };
}

export interface LayerFacts {
  id?: number;
  index?: number | null;
  name: string;
  type?: string;
}

export function layerTarget(layer: LayerFacts): JsonObject {
  if (layer.id !== undefined) return { id: layer.id };
  if (layer.index !== undefined && layer.index !== null) return { index: layer.index, name: layer.name };
  return { name: layer.name };
}

export function layerReference(comp: CompFacts, layer: LayerFacts): AeReference {
  return {
    id: layerReferenceId(comp.name, layer.index, layer.name),
    type: 'layer',
    kind: 'layer',
    compName: comp.name,
    ...(comp.id !== undefined ? { compId: comp.id } : {}),
    ...frameRateOf(comp),
    layerName: layer.name,
    layerIndex: layer.index ?? null,
    ...(layer.id !== undefined ? { layerId: layer.id } : {}),
    ...(layer.type ? { layerType: layer.type } : {}),
    label: layer.name,
    displayText: layerDisplayText(comp.name, layer.name),
    target: { comp: compTarget(comp), layer: layerTarget(layer) },
  };
}

// A time or range of a comp known by id.
export function timeReference(comp: CompFacts & { id: number }, start: number, end: number): AeReference {
  return {
    id: timeReferenceId(),
    type: 'comp',
    kind: 'timeRange',
    compName: comp.name,
    compId: comp.id,
    ...frameRateOf(comp),
    label: timecodeRange(start, end, comp.frameRate),
    displayText: timeDisplayText(comp.name, start, end),
    target: { comp: { id: comp.id }, range: [start, end] },
  };
}

export function frameReference(comp: CompFacts & { id: number }, time: number, imagePath: string): AeReference {
  return {
    id: frameReferenceId(),
    type: 'comp',
    kind: 'frame',
    compName: comp.name,
    compId: comp.id,
    ...frameRateOf(comp),
    label: `${comp.name} · ${timecode(time, comp.frameRate)}`,
    displayText: frameDisplayText(comp.name, imagePath, time),
    target: { comp: { id: comp.id }, time, image: imagePath },
  };
}

export function footageReference(item: { id: number; name: string }): AeReference {
  return {
    id: footageReferenceId(item.id),
    type: 'comp',
    kind: 'footage',
    compName: '',
    label: item.name,
    displayText: footageDisplayText(item.id, item.name),
    target: { item: { id: item.id } },
  };
}

// ---- the chip ----------------------------------------------------------------------------

const hasPropertyPath = (reference: AeReference) => typeof reference.propertyPath === 'string' && reference.propertyPath !== '';
const isCompRecord = (reference: AeReference) => reference.kind === 'comp' || (!reference.kind && reference.type === 'comp');
const isLayerRecord = (reference: AeReference) => reference.kind === 'layer' || (!reference.kind && reference.type === 'layer');

const LAYER_ICONS: [string[], string][] = [
  [['text'], 'text_fields'],
  [['null'], 'radio_button_unchecked'],
  [['camera'], 'videocam'],
  [['shape'], 'pentagon'],
  [['solid', 'background'], 'rectangle'],
  [['image', '.png', '.jpg'], 'image'],
];

const KIND_ICONS: Partial<Record<ReferenceKind, string>> = {
  timeRange: 'schedule',
  keyframes: 'diamond',
  frame: 'image',
  footage: 'perm_media',
  effect: 'auto_fix_high',
  expression: 'code',
};

// A Material Symbols name.
export function chipIcon(reference: AeReference): string {
  const byKind = reference.kind ? KIND_ICONS[reference.kind] : undefined;
  if (byKind) return byKind;
  if (hasPropertyPath(reference)) return 'timer';
  if (isCompRecord(reference)) return 'movie';
  const words = `${reference.layerType ?? ''} ${reference.layerName ?? ''}`.toLowerCase();
  return LAYER_ICONS.find(([needles]) => needles.some((needle) => words.includes(needle)))?.[1] ?? 'layers';
}

export function kindLabel(reference: AeReference): string {
  switch (reference.kind) {
    case 'timeRange':
      return '时间';
    case 'keyframes':
      return '关键帧';
    case 'frame':
      return t('reference.kind.frame');
    case 'footage':
      return t('reference.kind.footage');
    case 'effect':
      return t('reference.kind.effect');
    case 'expression':
      return t('reference.kind.expression');
    default:
      if (hasPropertyPath(reference)) return '属性';
      return isCompRecord(reference) ? '合成' : '图层';
  }
}

const numberAt = (value: unknown) => (typeof value === 'number' && Number.isFinite(value) ? value : Number.NaN);

export function chipLabel(reference: AeReference): string {
  const target = reference.target ?? {};
  if (reference.kind === 'frame') return `${reference.compName} · ${timecode(numberAt(target.time), reference.frameRate)}`;
  if (reference.kind === 'timeRange') {
    const range = Array.isArray(target.range) ? target.range : [];
    return timecodeRange(numberAt(range[0]), numberAt(range[1]), reference.frameRate);
  }
  if (isCompRecord(reference) && !hasPropertyPath(reference)) return reference.compName;
  if (isLayerRecord(reference) && !hasPropertyPath(reference)) return reference.layerName ?? reference.label;
  return reference.label;
}

// ---- the descriptor ------------------------------------------------------------------------

export interface ReferenceDescriptor {
  id: string;
  kind: ReferenceKind;
  target: JsonObject;
  implicit?: true;
}

export function referenceDescriptor(reference: AeReference): ReferenceDescriptor {
  const implicit = reference.implicit === true ? { implicit: true as const } : {};
  if (reference.kind) return { id: reference.id, kind: reference.kind, target: reference.target ?? {}, ...implicit };
  const comp = reference.compId !== undefined ? { id: reference.compId } : { name: reference.compName };
  if (reference.type === 'comp') return { id: reference.id, kind: 'comp', target: { comp }, ...implicit };
  const layer: JsonObject =
    reference.layerId !== undefined
      ? { id: reference.layerId }
      : typeof reference.layerIndex === 'number'
        ? { index: reference.layerIndex, name: reference.layerName }
        : { name: reference.layerName };
  const property = propertySelector(reference);
  return property
    ? { id: reference.id, kind: 'property', target: { comp, layer, property }, ...implicit }
    : { id: reference.id, kind: 'layer', target: { comp, layer }, ...implicit };
}

function propertySelector(reference: AeReference): JsonObject | undefined {
  const path = reference.propertyMatchNamePath;
  if (Array.isArray(path) && path.length > 0) return { matchNamePath: path };
  const segments: PropertySegment[] | undefined = reference.propertySegments;
  if (Array.isArray(segments)) return { segments };
  if (typeof reference.propertyMatchName === 'string') return { matchName: reference.propertyMatchName };
  return undefined;
}

// Same kind and same target: the same thing in After Effects.
export function sameThing(a: AeReference, b: AeReference): boolean {
  const left = referenceDescriptor(a);
  const right = referenceDescriptor(b);
  return left.kind === right.kind && JSON.stringify(left.target) === JSON.stringify(right.target);
}

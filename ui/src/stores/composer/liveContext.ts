// The live After Effects context: what the active comp, its current time and
// the selection offer as references, read one at a time and published only
// while it is still the newest read of the same connection.
import { asObject, isObject, nowIso, text } from '../../conversation/values';
import type { AeReference, PropertySegment } from '../composerDraft';
import type { WorkspaceApi } from '../workspaceState';
import {
  compReference,
  keyframesDisplayText,
  layerReference,
  liveReferenceId,
  propertyDisplayText,
  timecode,
  timeDisplayText,
} from './referenceDisplay';
import { envelopeData, readCompFrameRate, runtimeTool } from './runtimeTools';

export const LIVE_CONTEXT_DEADLINE_MS = 2000;

export interface TimeComp {
  id: number;
  name: string;
  frameRate: number;
}

const positiveInteger = (value: unknown): value is number => Number.isInteger(value) && (value as number) > 0;
const finiteNumber = (value: unknown): value is number => typeof value === 'number' && Number.isFinite(value);

function validPath(value: unknown): (string | PropertySegment)[] | undefined {
  if (!Array.isArray(value) || value.length === 0) return undefined;
  const valid = value.every(
    (item) => (typeof item === 'string' && item !== '') || (isObject(item) && typeof item.matchName === 'string' && item.matchName !== '' && positiveInteger(item.index)),
  );
  return valid ? (value as (string | PropertySegment)[]) : undefined;
}

// The layer a selected property or keyframe belongs to: {id} or {index}.
function ownerOf(item: Record<string, unknown>): { id?: number; index?: number } {
  const layer = asObject(item.layer) ?? {};
  const id = layer.id ?? item.layerId;
  const index = layer.index ?? item.layerIndex;
  return { ...(positiveInteger(id) ? { id } : {}), ...(Number.isInteger(index) ? { index: index as number } : {}) };
}

// The references the active context offers, in bar order.
export function liveEntries(context: Record<string, unknown>, frameRate?: number): AeReference[] {
  const active = asObject(context.activeComp);
  if (!active || !positiveInteger(active.id) || typeof active.name !== 'string') return [];
  const rate = frameRate ?? (finiteNumber(active.frameRate) && active.frameRate > 0 ? active.frameRate : undefined);
  const comp = { id: active.id, name: active.name, ...(rate ? { frameRate: rate } : {}) };
  const shared = {
    compId: comp.id,
    compName: comp.name,
    ...(rate ? { frameRate: rate } : {}),
    capturedAt: nowIso(),
    implicit: true,
    projectName: text(context.projectName) ?? null,
  };
  const entries: AeReference[] = [{ ...compReference(comp), ...shared, id: liveReferenceId('comp', comp.id) }];
  if (finiteNumber(context.currentTime)) {
    const time = context.currentTime;
    entries.push({
      id: liveReferenceId('time', comp.id),
      type: 'comp',
      kind: 'timeRange',
      ...shared,
      label: timecode(time, rate),
      displayText: timeDisplayText(comp.name, time),
      target: { comp: { id: comp.id }, range: [time, time] },
    });
  }
  const layers: AeReference[] = [];
  for (const item of Array.isArray(context.selectedLayers) ? context.selectedLayers : []) {
    const layer = asObject(item);
    if (!layer || typeof layer.name !== 'string' || !Number.isInteger(layer.index) || (layer.index as number) < 1) continue;
    const facts = {
      ...(positiveInteger(layer.id) ? { id: layer.id } : {}),
      index: layer.index as number,
      name: layer.name,
      ...(typeof layer.type === 'string' ? { type: layer.type } : {}),
    };
    layers.push({ ...layerReference(comp, facts), ...shared, id: liveReferenceId('layer', comp.id, facts.index) });
  }
  entries.push(...layers);
  const keyframes = (Array.isArray(context.selectedKeyframes) ? context.selectedKeyframes : []).filter(isObject);
  (Array.isArray(context.selectedProperties) ? context.selectedProperties : []).forEach((item, position) => {
    const property = asObject(item);
    const path = validPath(property?.matchNamePath);
    if (!property || typeof property.name !== 'string' || !path) return;
    const owner = ownerOf(property);
    const layer = layers.find((entry) => (owner.id !== undefined ? entry.layerId === owner.id : entry.layerIndex === owner.index));
    if (!layer) return;
    const target = { ...layer.target, property: { matchNamePath: path } };
    const displayText = propertyDisplayText(comp.name, layer.layerName!, 'Property', property.name);
    const base = { ...layer, propertyPath: property.name, propertyMatchNamePath: path };
    entries.push({ ...base, id: liveReferenceId('property', comp.id, position), kind: 'property', label: property.name, displayText, target });
    const pathText = JSON.stringify(path);
    const keys = keyframes.filter((key) => {
      const keyOwner = ownerOf(key);
      const sameLayer = keyOwner.id !== undefined ? keyOwner.id === layer.layerId : keyOwner.index === layer.layerIndex;
      return positiveInteger(key.keyIndex) && finiteNumber(key.time) && sameLayer && JSON.stringify(key.matchNamePath) === pathText;
    });
    if (keys.length === 0) return;
    const indices = keys.map((key) => key.keyIndex as number);
    entries.push({
      ...base,
      id: liveReferenceId('keys', comp.id, position),
      kind: 'keyframes',
      label: `${property.name} · ${keys.map((key) => `${key.keyIndex as number}@${timecode(key.time as number, rate)}`).join(', ')}`,
      displayText: keyframesDisplayText(displayText, indices),
      target: { ...target, keyIndices: indices },
    });
  });
  return entries;
}

let running: Promise<void> | undefined;
let latest = 0;

const connected = (api: WorkspaceApi) => api.getState().runtimeStatus.aeConnection === 'connected';

async function readLiveContext(api: WorkspaceApi): Promise<void> {
  const request = ++latest;
  const root = api.getState().settings.aeServerRoot;
  const current = () => connected(api) && api.getState().settings.aeServerRoot === root && request === latest;
  api.setState({ liveContextRequestedAt: Date.now() });
  try {
    const context = envelopeData(await runtimeTool('get_active_context', {}, LIVE_CONTEXT_DEADLINE_MS, root || undefined));
    let entries = liveEntries(context);
    const active = asObject(context.activeComp);
    let timeComp: TimeComp | undefined;
    if (entries.length > 0 && active) {
      let rate = finiteNumber(active.frameRate) && active.frameRate > 0 ? active.frameRate : undefined;
      if (rate === undefined) {
        if (current()) api.setState({ liveReferences: entries, referenceTimeComp: undefined });
        rate = await readCompFrameRate(active.id as number, root || undefined);
        if (rate !== undefined) entries = liveEntries(context, rate);
      }
      if (rate !== undefined) timeComp = { id: active.id as number, name: active.name as string, frameRate: rate };
    }
    if (current()) api.setState({ liveReferences: entries, referenceTimeComp: timeComp });
  } catch {
    if (current()) api.setState({ liveReferences: [], referenceTimeComp: undefined });
  }
}

export async function refreshLiveContext(api: WorkspaceApi, force = false): Promise<void> {
  if (!connected(api)) {
    api.setState({ liveReferences: [], referenceTimeComp: undefined, liveContextRequestedAt: undefined });
    return;
  }
  if (running && !force) return running;
  if (running) await running.catch(() => {});
  const read = readLiveContext(api).finally(() => {
    if (running === read) running = undefined;
  });
  running = read;
  return read;
}

// One chip of the live context bar: an entry, or more than five layers folded.
export interface LiveChip {
  key: string;
  references: AeReference[];
  folded: boolean;
}

export const LAYERS_SHOWN_APART = 5;

export function liveChips(entries: readonly AeReference[]): LiveChip[] {
  const layers = entries.filter((entry) => entry.kind === 'layer');
  const fold = layers.length > LAYERS_SHOWN_APART;
  const chips: LiveChip[] = [];
  for (const entry of entries) {
    if (fold && entry.kind === 'layer') {
      if (entry === layers[0]) chips.push({ key: 'layers', references: layers, folded: true });
      continue;
    }
    chips.push({ key: entry.id, references: [entry], folded: false });
  }
  return chips;
}

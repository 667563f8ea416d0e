// The comps and layers a finished tool call's output names, offered as
// references under the call in the thread.
import { asObject, isObject, type JsonObject } from '../conversation/values';
import type { AeReference } from '../stores/composerDraft';
import { compReference, layerReference } from '../stores/composer/referenceDisplay';

export const WALK_DEPTH = 32;

interface Named {
  id?: number;
  name?: string;
}

const positiveInteger = (value: unknown): value is number => Number.isInteger(value) && (value as number) > 0;
const nonBlank = (value: unknown): value is string => typeof value === 'string' && value.trim() !== '';

// Comp or layer data: a positive integer id where one is given, else a non-blank name.
function named(value: unknown): Named | undefined {
  const record = asObject(value);
  if (!record) return undefined;
  if (record.id !== undefined && record.id !== null) {
    if (!positiveInteger(record.id)) return undefined;
    return { id: record.id, ...(nonBlank(record.name) ? { name: record.name } : {}) };
  }
  return nonBlank(record.name) ? { name: record.name } : undefined;
}

const pair = (idKey: string, nameKey: string, record: JsonObject) =>
  record[idKey] !== undefined || record[nameKey] !== undefined ? named({ id: record[idKey], name: record[nameKey] }) : undefined;

const COMP_KEYS = new Set(['comp', 'comps', 'activeComp']);
const LAYER_KEYS = new Set(['layer', 'layers', 'selectedLayers']);

const shown = (item: Named) => item.name ?? `#${item.id}`;

// References for the comps and layers an output names, each once.
export function toolResultReferences(output: unknown, args: unknown): AeReference[] {
  const given = asObject(args) ?? {};
  const start = named(asObject(given.target)?.comp) ?? pair('compId', 'compName', given);
  const offered = new Map<string, AeReference>();
  const offerComp = (comp: Named) => {
    const key = JSON.stringify(['comp', comp.id ?? null, comp.id === undefined ? comp.name : null]);
    if (!offered.has(key)) offered.set(key, compReference({ ...(comp.id !== undefined ? { id: comp.id } : {}), name: shown(comp) }));
  };
  const offerLayer = (comp: Named, layer: Named, index?: number) => {
    const key = JSON.stringify(['layer', comp.id ?? comp.name, layer.id ?? null, layer.id === undefined ? layer.name : null]);
    if (offered.has(key)) return;
    const compFacts = { ...(comp.id !== undefined ? { id: comp.id } : {}), name: shown(comp) };
    offered.set(key, layerReference(compFacts, { ...(layer.id !== undefined ? { id: layer.id } : {}), ...(index !== undefined ? { index } : {}), name: shown(layer) }));
  };

  const walk = (value: unknown, depth: number, inherited: Named | undefined, key: string | undefined) => {
    if (depth > WALK_DEPTH) return;
    if (Array.isArray(value)) {
      for (const item of value) walk(item, depth + 1, inherited, key);
      return;
    }
    if (!isObject(value) || value.ok === false) return;
    if (value.comp !== undefined && !named(value.comp)) return;
    const own =
      named(value.comp) ??
      named(value.activeComp) ??
      pair('compId', 'compName', value) ??
      ((key !== undefined && COMP_KEYS.has(key)) || value.type === 'comp' ? named(value) : undefined);
    if (own) offerComp(own);
    const comp = own ?? inherited;
    if (comp) {
      const layer = named(value.layer) ?? pair('layerId', 'layerName', value) ?? (key !== undefined && LAYER_KEYS.has(key) ? named(value) : undefined);
      if (layer) {
        const layerRecord = asObject(value.layer);
        const index = [layerRecord?.index, value.layerIndex, value.index].find((item) => Number.isInteger(item)) as number | undefined;
        offerLayer(comp, layer, index);
      }
      for (const id of Array.isArray(value.layerIds) ? value.layerIds : []) if (positiveInteger(id)) offerLayer(comp, { id });
    }
    for (const [childKey, child] of Object.entries(value)) {
      if (isObject(child) || Array.isArray(child)) walk(child, depth + 1, comp, childKey);
    }
  };
  walk(output, 0, start, undefined);
  return [...offered.values()];
}

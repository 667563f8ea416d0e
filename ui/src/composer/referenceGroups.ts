// What the reference panel lists: five groups built from the project
// snapshot, the live context and the account's recent references, and the
// search that filters them (and reads "@t …" as a time).
import { asObject } from '../conversation/values';
import type { AeReference } from '../stores/composerDraft';
import type { ReferenceSnapshot } from '../stores/workspaceState';
import type { TimeComp } from '../stores/composer/liveContext';
import { chipLabel, compReference, footageReference, kindLabel, layerReference, timeReference } from '../stores/composer/referenceDisplay';
import { parseTimeQuery } from './timeQuery';

export const GROUPS = ['recent', 'layers', 'comps', 'assets', 'time'] as const;
export type Group = (typeof GROUPS)[number];

export interface PanelSources {
  snapshot: ReferenceSnapshot;
  recent: readonly AeReference[];
  live: readonly AeReference[];
}

const positiveInteger = (value: unknown): value is number => Number.isInteger(value) && (value as number) > 0;

interface SnapshotComp {
  itemId?: number;
  name: string;
}

export function snapshotComps(snapshot: ReferenceSnapshot): SnapshotComp[] {
  return snapshot.comps.flatMap((item) => {
    const comp = asObject(item);
    if (!comp || typeof comp.name !== 'string') return [];
    const itemId = positiveInteger(comp.itemId) ? comp.itemId : positiveInteger(comp.id) ? comp.id : undefined;
    return [{ ...(itemId !== undefined ? { itemId } : {}), name: comp.name }];
  });
}

export function selectedComp(snapshot: ReferenceSnapshot): SnapshotComp | undefined {
  const comps = snapshotComps(snapshot);
  return comps.find((comp) => comp.name === snapshot.selectedCompName) ?? comps[0];
}

const compFacts = (comp: SnapshotComp) => ({ ...(comp.itemId !== undefined ? { id: comp.itemId } : {}), name: comp.name });

function withoutRepeats(references: readonly AeReference[]): AeReference[] {
  const seen = new Set<string>();
  return references.filter((reference) => !seen.has(reference.displayText) && Boolean(seen.add(reference.displayText)));
}

const isKind = (reference: AeReference, ...kinds: string[]) => kinds.includes(reference.kind ?? '');

export function groupEntries(group: Group, { snapshot, recent, live }: PanelSources): AeReference[] {
  const ofProject = recent.filter((reference) => !reference.projectName || reference.projectName === snapshot.projectName);
  switch (group) {
    case 'recent':
      return ofProject;
    case 'layers': {
      const comp = selectedComp(snapshot);
      if (!comp) return [];
      const layers = snapshot.layers.flatMap((item) => {
        const layer = asObject(item);
        if (!layer || typeof layer.name !== 'string') return [];
        return [
          layerReference(compFacts(comp), {
            ...(positiveInteger(layer.id) ? { id: layer.id } : {}),
            ...(Number.isInteger(layer.index) ? { index: layer.index as number } : {}),
            name: layer.name,
            ...(typeof layer.type === 'string' ? { type: layer.type } : {}),
          }),
        ];
      });
      const narrower = ofProject.filter(
        (reference) => reference.compName === comp.name && (isKind(reference, 'effect', 'expression', 'property') || Boolean(reference.propertyPath)),
      );
      return [...layers, ...narrower];
    }
    case 'comps':
      return snapshotComps(snapshot).map((comp) => compReference(compFacts(comp)));
    case 'assets': {
      const footage = (snapshot.footage ?? []).flatMap((item) => {
        const record = asObject(item);
        const id = record?.itemId ?? record?.id;
        return record && positiveInteger(id) && typeof record.name === 'string' ? [footageReference({ id, name: record.name })] : [];
      });
      return withoutRepeats([...footage, ...ofProject.filter((reference) => isKind(reference, 'footage', 'frame'))]);
    }
    case 'time':
      return withoutRepeats([...live, ...ofProject.filter((reference) => isKind(reference, 'timeRange', 'keyframes'))]);
  }
}

export function matchesQuery(reference: AeReference, query: string): boolean {
  const wanted = query.trim().toLowerCase();
  if (!wanted) return true;
  const layerIndex = reference.kind === 'layer' || (!reference.kind && reference.type === 'layer') ? String(reference.layerIndex ?? '') : '';
  return [chipLabel(reference), reference.label, reference.compName, kindLabel(reference), layerIndex].join(' ').toLowerCase().includes(wanted);
}

const TIME_WORD = /^(?:@t|t)(?:\s|$)/i;

// "t 36f" reads as "@t 36f".
const asTimeQuery = (query: string) => query.trim().replace(/^t(\s|$)/i, '@t$1');

export const isTimeQuery = (query: string, timeComp: TimeComp | undefined) =>
  TIME_WORD.test(query.trim()) || (query.trim() !== '' && parseTimeQuery(query, timeComp?.frameRate) !== undefined);

// The group a query moves the panel to: "time" for a time, else the current
// one while it has a match, else the first that has one.
export function groupForQuery(current: Group, query: string, sources: PanelSources, timeComp: TimeComp | undefined): Group {
  if (!query.trim()) return current;
  if (isTimeQuery(query, timeComp)) return 'time';
  const has = (group: Group) => groupEntries(group, sources).some((reference) => matchesQuery(reference, query));
  if (has(current)) return current;
  return GROUPS.find(has) ?? current;
}

// The entries shown: in the time group a readable time query comes first as
// a new time reference.
export function shownEntries(group: Group, query: string, sources: PanelSources, timeComp: TimeComp | undefined): AeReference[] {
  if (group === 'time' && query.trim()) {
    const range = timeComp ? parseTimeQuery(asTimeQuery(query), timeComp.frameRate) : undefined;
    const timed = TIME_WORD.test(query.trim());
    const rest = groupEntries('time', sources).filter((reference) => timed || matchesQuery(reference, query));
    return range && timeComp ? [timeReference(timeComp, range.start, range.end), ...rest] : rest;
  }
  return groupEntries(group, sources).filter((reference) => matchesQuery(reference, query));
}

// The store's side of After Effects references: the project snapshot and the
// layers of a comp for the reference panel, putting a reference into the
// draft and taking one out, following the editor's lists, and the panels.
import { asObject, nowIso } from '../../conversation/values';
import { t } from '../../foundation/locale';
import { aeReferenceLayers, aeReferenceSnapshot } from '../../foundation/native';
import { getCurrentUser } from '../../session/store';
import { type AeReference, insertIntoDraft, rememberInsertionRange, type SkillToken } from '../composerDraft';
import type { ReferenceSnapshot, WorkspaceApi } from '../workspaceState';
import { recordRecentReference } from './recentReferences';
import { insertedReferenceId } from './referenceDisplay';

export const SNAPSHOT_TIMEOUT_SECONDS = 12;
export const LAYERS_TIMEOUT_SECONDS = 8;

const errorText = (error: unknown) => (error instanceof Error ? error.message : String(error));
const connected = (api: WorkspaceApi) => api.getState().runtimeStatus.aeConnection === 'connected';
const serverRoot = (api: WorkspaceApi) => api.getState().settings.aeServerRoot || undefined;

export function rememberRecent(reference: AeReference): void {
  const accountId = getCurrentUser()?.id;
  if (accountId) void recordRecentReference(accountId, reference);
}

export const emptySnapshot = (status: string): ReferenceSnapshot => ({
  projectName: null,
  activeCompName: null,
  selectedCompName: null,
  status,
  source: 'none',
  comps: [],
  layers: [],
});

const nameOrNull = (value: unknown) => (typeof value === 'string' ? value : null);
const list = (value: unknown) => (Array.isArray(value) ? value : []);

function snapshotOf(answer: Record<string, unknown>, status: string): ReferenceSnapshot {
  return {
    projectName: nameOrNull(answer.projectName),
    activeCompName: nameOrNull(answer.activeCompName),
    selectedCompName: nameOrNull(answer.selectedCompName),
    status,
    source: typeof answer.source === 'string' ? answer.source : 'none',
    comps: list(answer.comps),
    layers: list(answer.layers),
    footage: list(answer.footage),
  };
}

export async function refreshReferences(api: WorkspaceApi): Promise<void> {
  if (!connected(api)) {
    const status = t('errors.reference.checkConnection');
    api.setState({ referenceSnapshot: emptySnapshot(status), referenceStatus: status, isReferenceLoading: false });
    return;
  }
  api.setState({ isReferenceLoading: true, referenceStatus: t('errors.reference.reading') });
  try {
    const root = serverRoot(api);
    const answer = asObject(await aeReferenceSnapshot({ ...(root ? { serverRoot: root } : {}), timeoutSeconds: SNAPSHOT_TIMEOUT_SECONDS }));
    if (!answer) throw new Error(t('errors.reference.requiresDesktop'));
    const status = typeof answer.status === 'string' && answer.status ? answer.status : t('errors.reference.read');
    api.setState({ referenceSnapshot: snapshotOf(answer, status), referenceStatus: status });
  } catch (error) {
    api.setState({ referenceSnapshot: emptySnapshot(errorText(error)), referenceStatus: errorText(error) });
  } finally {
    api.setState({ isReferenceLoading: false });
  }
}

export async function selectReferenceComp(api: WorkspaceApi, compName: string): Promise<void> {
  const readingStatus = t('errors.reference.readingLayers', { comp: compName });
  api.setState({
    isReferenceLayerLoading: true,
    referenceSnapshot: { ...api.getState().referenceSnapshot, selectedCompName: compName, layers: [], status: readingStatus },
    referenceStatus: readingStatus,
  });
  try {
    const root = serverRoot(api);
    const answer = asObject(await aeReferenceLayers({ ...(root ? { serverRoot: root } : {}), compName, timeoutSeconds: LAYERS_TIMEOUT_SECONDS }));
    if (!answer) throw new Error(t('errors.reference.layersRequireDesktop'));
    const selected = typeof answer.selectedCompName === 'string' ? answer.selectedCompName : compName;
    const status = typeof answer.status === 'string' && answer.status ? answer.status : t('errors.reference.readLayers', { comp: selected });
    api.setState({
      referenceSnapshot: { ...api.getState().referenceSnapshot, selectedCompName: selected, status, layers: list(answer.layers) },
      referenceStatus: status,
    });
  } catch (error) {
    api.setState({
      referenceSnapshot: { ...api.getState().referenceSnapshot, layers: [], status: errorText(error) },
      referenceStatus: errorText(error),
    });
  } finally {
    api.setState({ isReferenceLayerLoading: false });
  }
}

function snapshotCompId(api: WorkspaceApi, compName: string): number | undefined {
  for (const comp of api.getState().referenceSnapshot.comps) {
    const record = asObject(comp);
    if (record?.name !== compName) continue;
    const id = record.itemId ?? record.id;
    if (Number.isInteger(id) && (id as number) > 0) return id as number;
  }
  return undefined;
}

export function insertReference(api: WorkspaceApi, picked: AeReference): void {
  const members = api.getState();
  const compId = picked.compId ?? snapshotCompId(api, picked.compName);
  const projectName = picked.projectName ?? members.referenceSnapshot.projectName;
  const reference: AeReference = {
    ...picked,
    id: insertedReferenceId(picked.id),
    implicit: false,
    ...(compId !== undefined ? { compId } : {}),
    ...(projectName !== undefined && projectName !== null ? { projectName } : {}),
    capturedAt: picked.capturedAt ?? nowIso(),
  };
  rememberRecent(reference);
  api.setState({
    draft: insertIntoDraft(members.draft, reference.displayText),
    selectedReferences: [...members.selectedReferences, reference],
    isReferencePanelOpen: false,
  });
}

// Position of the `nth` occurrence (from 0) of `text` in `draft`, or -1.
function occurrence(draft: string, text: string, nth: number): number {
  let at = -1;
  for (let seen = 0; seen <= nth; seen += 1) {
    at = draft.indexOf(text, at + 1);
    if (at < 0) return -1;
  }
  return at;
}

// The reference leaves the lists and its own occurrence of its display text
// leaves the draft (the n-th, n counting earlier references with the same text).
export function removeReference(api: WorkspaceApi, id: string): void {
  const members = api.getState();
  const index = members.selectedReferences.findIndex((reference) => reference.id === id);
  if (index < 0) return;
  const reference = members.selectedReferences[index]!;
  const nth = members.selectedReferences.slice(0, index).filter((item) => item.displayText === reference.displayText).length;
  const at = occurrence(members.draft, reference.displayText, nth);
  api.setState({
    selectedReferences: members.selectedReferences.filter((item) => item.id !== id),
    ...(at >= 0 ? { draft: members.draft.slice(0, at) + members.draft.slice(at + reference.displayText.length) } : {}),
  });
}

// A narrower (or wider) reference in place of one in the draft: the same id
// in the lists, and the same occurrence of its display text in the draft.
export function replaceReference(api: WorkspaceApi, old: AeReference, next: AeReference): void {
  const members = api.getState();
  const index = members.selectedReferences.findIndex((reference) => reference.id === old.id);
  if (index < 0) return;
  const nth = members.selectedReferences.slice(0, index).filter((item) => item.displayText === old.displayText).length;
  const at = occurrence(members.draft, old.displayText, nth);
  const replaced = { ...next, id: old.id };
  rememberRecent(replaced);
  api.setState({
    selectedReferences: members.selectedReferences.map((reference, position) => (position === index ? replaced : reference)),
    ...(at >= 0 ? { draft: members.draft.slice(0, at) + next.displayText + members.draft.slice(at + old.displayText.length) } : {}),
  });
}

// Pins live references one after another; the next insertion goes right
// after the last one pinned.
export function pinReferences(api: WorkspaceApi, references: readonly AeReference[]): void {
  let end: number | undefined;
  for (const reference of references) {
    const before = api.getState().draft;
    insertReference(api, reference);
    const after = api.getState().draft;
    const text = reference.displayText;
    let at = 0;
    while (at < before.length && before[at] === after[at]) at += 1;
    // The common start may run into the display text ("@" before it, say).
    let start = at;
    while (start > 0 && start > at - text.length && !after.startsWith(text, start)) start -= 1;
    end = start + text.length;
  }
  if (end !== undefined) rememberInsertionRange({ from: end, to: end });
}

export function setComposerTokens(api: WorkspaceApi, references: AeReference[], skills: SkillToken[]): void {
  const known = api.getState().selectedReferences;
  for (const reference of references) {
    if (!known.some((item) => item.id === reference.id && item.displayText === reference.displayText)) rememberRecent(reference);
  }
  api.setState({ selectedReferences: references, selectedSkills: skills });
}

export function toggleReferencePanel(api: WorkspaceApi): void {
  const open = !api.getState().isReferencePanelOpen;
  api.setState(open ? { isReferencePanelOpen: true, isSkillPanelOpen: false } : { isReferencePanelOpen: false });
  if (open && connected(api)) void refreshReferences(api);
}

export function setReferencePanelOpen(api: WorkspaceApi, open: boolean): void {
  api.setState(open ? { isReferencePanelOpen: true, isSkillPanelOpen: false } : { isReferencePanelOpen: false });
  const members = api.getState();
  if (open && connected(api) && members.referenceSnapshot.comps.length === 0 && !members.isReferenceLoading && !members.isReferenceLayerLoading) {
    void refreshReferences(api);
  }
}

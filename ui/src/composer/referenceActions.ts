// The store's side of After Effects references: putting one into the draft,
// taking one out, following the editor's lists, and remembering recent ones.
import { asObject, nowIso } from '../conversation/values';
import { getCurrentUser } from '../session/store';
import { type AeReference, insertIntoDraft } from '../stores/composerDraft';
import type { WorkspaceApi } from '../stores/workspaceState';
import { recordRecentReference } from './recentReferences';
import { insertedReferenceId } from './referenceDisplay';

export function rememberRecent(reference: AeReference): void {
  const accountId = getCurrentUser()?.id;
  if (accountId) void recordRecentReference(accountId, reference);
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

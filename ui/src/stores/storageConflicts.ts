// Conflicts resolved without losing either side: a conversation or workspace
// state saved (or archived) elsewhere keeps the other side's copy as a
// recovery copy. The saves module calls these and saves what they answer.
import { newConversation } from '../conversation/conversationRecord';
import { eventsForStorage } from '../conversation/eventLists';
import type { ConversationRecord } from '../conversation/model';
import { deriveThreadState } from '../conversation/thread';
import { loadConversation, loadConversationWorkspaceState, type StorageAccount } from '../foundation/native';
import { keysWithPrefix, removeKey, storage, writeJson } from './browserStorage';
import { sameJson } from './canonicalJson';
import { isEmptyDraft } from './composerDraft';
import {
  book,
  books,
  composerOf,
  errorText,
  inConflict,
  loadedRecord,
  markSaved,
  RECOVERY_COPIES_KEPT,
  recoveryCopyOf,
  recoveryKey,
  recoveryPrefixFor,
  setSaveError,
  storageAccount,
  uid,
  withRecoverySuffix,
  workspace,
  WORKSPACE_RECOVERY_PREFIX,
} from './storageBooks';
import { type WorkspaceApi, workspaceModule } from './workspaceState';

const RECOVERY_STORAGE_UNAVAILABLE = 'Recovery storage unavailable';

// The conversation (already marked in conflict) against the stored copy:
// adopted when equal, removed when archived elsewhere and unchanged here,
// otherwise kept as a recovery copy. Answers the record to save next, if any.
export async function resolveConversationConflict(
  api: WorkspaceApi,
  id: string,
  archivedElsewhere: boolean,
  generation: number,
): Promise<ConversationRecord | undefined> {
  const entry = book(id);
  let archived = archivedElsewhere;
  let stored: ReturnType<typeof loadedRecord> | undefined;
  try {
    if (!archived) {
      try {
        const answer = await loadConversation(entry.recoveryId ?? id, storageAccount());
        stored = loadedRecord(answer, entry.recoveryId ?? id, api.getState().settings.modelId);
      } catch (error) {
        if (!errorText(error).includes('conversation_not_found')) throw error;
        archived = true;
      }
    }
    if (generation !== workspaceModule.generation) return undefined;
    const members = api.getState();
    const local = members.sessions.find((item) => item.id === id);
    if (!local) return undefined;
    const dirty =
      (members.activeSessionId === id && !isEmptyDraft(composerOf(members))) ||
      !entry.record ||
      !sameJson(local, entry.record);
    if (archived && !dirty) {
      removeFromList(api, id);
      inConflict.delete(id);
      books.delete(id);
      return undefined;
    }
    if (stored && sameJson({ ...local, events: eventsForStorage(local.events) }, stored.record)) {
      markSaved(id, stored.revision, stored.events, local);
      inConflict.delete(id);
      return undefined;
    }
    if (local.status === 'running') {
      const recoveryId = crypto.randomUUID();
      const renamed = { ...local, title: withRecoverySuffix(local.title) };
      Object.assign(entry, { recoveryId, revision: 0, events: [], record: undefined });
      api.setState({
        sessions: api.getState().sessions.map((item) => (item.id === id ? renamed : item)),
        recoveryCopies: [...new Set([...members.recoveryCopies, JSON.stringify(renamed, null, 2)])],
      });
      inConflict.delete(id);
      return renamed;
    }
    const copy = recoveryCopyOf(local, crypto.randomUUID());
    if (stored) markSaved(id, stored.revision, stored.events, stored.record);
    const replacement = stored ? [stored.record, copy] : [copy];
    if (workspaceModule.quickOwned.has(id)) workspaceModule.quickOwned.add(copy.id);
    api.setState({
      sessions: api.getState().sessions.flatMap((item) => (item.id === id ? replacement : [item])),
      ...(members.activeSessionId === id ? { activeSessionId: copy.id, state: deriveThreadState(copy.events) } : {}),
    });
    if (!stored) books.delete(id);
    inConflict.delete(id);
    return copy;
  } catch (error) {
    if (generation === workspaceModule.generation) setSaveError(api, id, errorText(error));
    return undefined;
  }
}

function removeFromList(api: WorkspaceApi, id: string): void {
  const members = api.getState();
  let sessions = members.sessions.filter((item) => item.id !== id);
  const firstLoaded = () => sessions.find((item) => item.historyLoaded !== false);
  if (!firstLoaded()) sessions = [newConversation(undefined, [], members.defaultModelId), ...sessions];
  if (members.activeSessionId !== id) return api.setState({ sessions });
  const active = firstLoaded()!;
  api.setState({ sessions, activeSessionId: active.id, state: deriveThreadState(active.events), pendingRun: active.pendingRun });
}

// The stored state becomes a recovery copy; answers true when the local state
// may now be written over it (workspace saving stays stopped otherwise).
export async function resolveWorkspaceConflict(
  api: WorkspaceApi,
  account: StorageAccount,
  generation: number,
): Promise<boolean> {
  workspace.stopped = true;
  try {
    const stored = await loadConversationWorkspaceState(account);
    if (generation !== workspaceModule.generation) return false;
    const text = JSON.stringify(stored?.state ?? null, null, 2);
    if (!storage()) throw new Error(RECOVERY_STORAGE_UNAVAILABLE);
    const revision = typeof stored?.revision === 'number' ? stored.revision : 0;
    const id = uid();
    if (!writeJson(recoveryKey(id, revision), stored?.state ?? null, 2)) throw new Error(RECOVERY_STORAGE_UNAVAILABLE);
    pruneRecoveryCopies(id);
    workspace.revision = revision;
    const copies = api.getState().recoveryCopies;
    if (!copies.includes(text)) api.setState({ recoveryCopies: [...copies, text] });
    workspace.stopped = false;
    return true;
  } catch (error) {
    if (generation === workspaceModule.generation) api.setState({ workspaceSaveError: errorText(error) });
    return false;
  }
}

// Only the newest few recovery copies stay in browser storage.
function pruneRecoveryCopies(id: string): void {
  const revisionOf = (key: string) => {
    try {
      const parsed: unknown = JSON.parse(key.slice(WORKSPACE_RECOVERY_PREFIX.length));
      return Array.isArray(parsed) && typeof parsed[1] === 'number' ? parsed[1] : -1;
    } catch {
      return -1;
    }
  };
  const keys = keysWithPrefix(recoveryPrefixFor(id)).sort((a, b) => revisionOf(b) - revisionOf(a));
  for (const key of keys.slice(RECOVERY_COPIES_KEPT)) removeKey(key);
}

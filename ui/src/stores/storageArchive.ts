// Archiving a conversation: natively first (after its pending saves), then
// out of the list, the archived list and the server.
import { newConversation } from '../conversation/conversationRecord';
import { pendingRunFromEvents } from '../conversation/eventLists';
import type { ConversationRecord } from '../conversation/model';
import { deriveThreadState } from '../conversation/thread';
import { isDesktopHost } from '../foundation/commands';
import { archiveConversation } from '../foundation/native';
import { composerDraftKey, emptyDraft, removeComposerDraft } from './composerDraft';
import { archivedHere, archiveFailed, archiving, book, books, composerOf, errorText, storageAccount, uid } from './storageBooks';
import { loadConversationHistory } from './storageHistory';
import { persistWorkspace, saveConversation } from './storageSaves';
import { type WorkspaceApi, workspaceHooks, workspaceModule } from './workspaceState';

export async function archiveSession(api: WorkspaceApi, id: string): Promise<void> {
  const members = api.getState();
  const conversation = members.sessions.find((item) => item.id === id);
  if (!conversation || conversation.status === 'running' || workspaceModule.readOnly.has(id)) return;
  const generation = workspaceModule.generation;
  if (members.activeSessionId === id) {
    const next = members.sessions.find((item) => item.id !== id);
    if (next && next.historyLoaded === false) {
      if (await loadConversationHistory(api, next.id)) await archiveSession(api, id);
      return;
    }
  }
  if (isDesktopHost() && !archivedHere.has(id)) {
    if (archiving.has(id)) return;
    const entry = book(id);
    if (!entry.record && conversation.historyLoaded !== false) saveConversation(api, conversation);
    archiving.add(id);
    try {
      await entry.chain.catch(() => {});
      await archiveConversation(entry.recoveryId ?? id, storageAccount(), entry.revision);
      if (generation !== workspaceModule.generation) return;
      archiving.delete(id);
      const errors = { ...api.getState().archiveSaveErrors };
      delete errors[id];
      api.setState({ archiveSaveErrors: errors });
      archivedHere.add(id);
    } catch (error) {
      if (generation !== workspaceModule.generation) return;
      archiving.delete(id);
      archiveFailed.add(id);
      api.setState({ archiveSaveErrors: { ...api.getState().archiveSaveErrors, [id]: errorText(error) } });
      return;
    }
  }
  finishArchive(api, id, conversation);
}

function finishArchive(api: WorkspaceApi, id: string, conversation: ConversationRecord): void {
  workspaceHooks.closeHarnessSession(id);
  void workspaceHooks.archiveOnServer(conversation);
  const members = api.getState();
  const wasActive = members.activeSessionId === id;
  let sessions = members.sessions.filter((item) => item.id !== id);
  if (sessions.length === 0) sessions = [newConversation(undefined, [conversation.corviAvatar], members.defaultModelId)];
  const active = wasActive ? sessions[0]! : (sessions.find((item) => item.id === members.activeSessionId) ?? sessions[0]!);
  const drafts = { ...members.composerDrafts };
  delete drafts[id];
  let composer = composerOf(members);
  if (wasActive) {
    workspaceModule.selection += 1;
    composer = drafts[active.id] ?? emptyDraft();
    delete drafts[active.id];
  }
  const runEnds = members.activeRunId !== undefined && (wasActive || conversation.localRunId === members.activeRunId);
  api.setState({
    sessions,
    activeSessionId: active.id,
    state: wasActive ? deriveThreadState(active.events) : members.state,
    pendingRun: active.pendingRun ?? pendingRunFromEvents(active.events),
    composerDrafts: drafts,
    ...composer,
    ...(runEnds ? { isRunning: false, activeRunId: undefined } : {}),
  });
  books.delete(id);
  archivedHere.delete(id);
  persistWorkspace(api, { composer });
  const userId = uid();
  if (userId) removeComposerDraft(composerDraftKey(userId, id));
}

// A failed archive is tried again; otherwise the current record is saved.
export function retryConversationSave(api: WorkspaceApi, id: string): void {
  if (archiveFailed.has(id)) {
    archiveFailed.delete(id);
    void archiveSession(api, id);
    return;
  }
  const conversation = api.getState().sessions.find((item) => item.id === id);
  if (conversation) saveConversation(api, conversation);
}

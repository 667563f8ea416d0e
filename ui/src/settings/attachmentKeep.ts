// The attachments a cache clear must keep. A conversation listed without its
// history may still hold queued messages whose attachments are on disk only:
// its history is loaded first, so those are counted too.
import { attachmentsInUse } from '../stores/composer/attachmentActions';
import { loadConversationHistory } from '../stores/conversationStorage';
import type { WorkspaceApi } from '../stores/workspaceState';

export async function attachmentsToKeep(api: WorkspaceApi): Promise<string[]> {
  const unloaded = api
    .getState()
    .sessions.filter((conversation) => conversation.historyLoaded === false && (conversation.queuedMessageCount ?? 0) > 0);
  await Promise.all(unloaded.map((conversation) => loadConversationHistory(api, conversation.id)));
  const { sessions, activeRunId, activeSessionId } = api.getState();
  const running = (id: string) =>
    sessions.find((conversation) => conversation.id === id)?.status === 'running' || (Boolean(activeRunId) && id === activeSessionId);
  return attachmentsInUse(api, running);
}

// Exporting one conversation as a Markdown file through the native command.
import { conversationMarkdown } from '../conversation/exportDocument';
import { currentLocale, t } from '../foundation/locale';
import { exportConversationSession } from '../foundation/native';
import { loadConversationHistory } from './storageHistory';
import type { WorkspaceApi } from './workspaceState';

export interface ExportAnswer {
  path?: string;
  cancelled?: boolean;
}

export async function exportSession(api: WorkspaceApi, id: string): Promise<ExportAnswer | undefined> {
  if (!api.getState().sessions.some((conversation) => conversation.id === id)) return undefined;
  if (!(await loadConversationHistory(api, id))) throw new Error(t('errors.conversationLoad.title'));
  const conversation = api.getState().sessions.find((item) => item.id === id);
  if (!conversation) throw new Error(t('errors.conversationLoad.title'));
  const answer = await exportConversationSession({
    sessionId: conversation.serverConversationId ?? conversation.id,
    title: conversation.title,
    content: conversationMarkdown(conversation, currentLocale()),
  });
  if (answer === undefined || answer === null) throw new Error(t('errors.desktop.export'));
  return answer as ExportAnswer;
}

// Until the sidebar stands, a developer (and the thread's Chromium suite)
// opens a conversation or adds an event to one from a page script. Turns are
// sent from the composer. The hook exists only in developer mode.
import type { ConversationEvent } from '../conversation/model';
import { readBrowserSettings, type Settings } from '../stores/settings';
import { workspaceApi } from '../stores/workspace';

declare global {
  interface Window {
    __CORVI_AGENT__?: {
      selectConversation(id: string): Promise<void>;
      appendEvent(event: ConversationEvent, conversationId?: string): void;
    };
  }
}

const currentSettings = (): Settings => {
  const members = workspaceApi.getState();
  return members.hydrated ? members.settings : (readBrowserSettings() ?? members.settings);
};

export function installDeveloperHook(): void {
  if (currentSettings().developerMode !== true) return;
  window.__CORVI_AGENT__ = {
    selectConversation: (id) => workspaceApi.getState().selectSession(id),
    appendEvent: (event, conversationId) => workspaceApi.getState().appendEvent(event, conversationId),
  };
}

// Until the composer sends prompts, a developer (and the real-window check)
// drives a turn from a page script, and until the sidebar stands, opens a
// conversation or adds an event to one. The hook exists only in developer mode.
import type { ConversationEvent } from '../conversation/model';
import { readBrowserSettings, type Settings } from '../stores/settings';
import { workspaceApi } from '../stores/workspace';
import { type LiveTurnResult, startLiveAgentTurn } from './liveTurn';

declare global {
  interface Window {
    __CORVI_AGENT__?: {
      startTurn(prompt: string, conversationId?: string): Promise<LiveTurnResult>;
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
    startTurn: (prompt, conversationId = crypto.randomUUID()) =>
      startLiveAgentTurn(prompt, currentSettings(), { runSessionId: conversationId }),
    selectConversation: (id) => workspaceApi.getState().selectSession(id),
    appendEvent: (event, conversationId) => workspaceApi.getState().appendEvent(event, conversationId),
  };
}

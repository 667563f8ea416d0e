// Until the composer sends prompts, a developer (and the real-window check)
// drives a turn from a page script. The hook exists only in developer mode.
import { readBrowserSettings, type Settings } from '../stores/settings';
import { workspaceApi } from '../stores/workspace';
import { type LiveTurnResult, startLiveAgentTurn } from './liveTurn';

declare global {
  interface Window {
    __CORVI_AGENT__?: { startTurn(prompt: string, conversationId?: string): Promise<LiveTurnResult> };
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
  };
}

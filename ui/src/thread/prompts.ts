// The fixed prompts a card sends as a new task, in the current language. The
// path is put in plain or JSON-quoted; other braces in the text (such as
// "place:{name, keying:auto}") stay as written.
import { t } from '../foundation/locale';
import { useWorkspaceStore } from '../stores/workspace';

export type PromptKey =
  | 'thread.media.importPrompt'
  | 'thread.deliverable.runInAePrompt'
  | 'thread.deliverable.importToAePrompt'
  | 'thread.deliverable.openInAePrompt'
  | 'thread.deliverable.addToDockPrompt';

export function taskPrompt(key: PromptKey, path: string, quoted: boolean): string {
  return t(key, { path: quoted ? JSON.stringify(path) : path });
}

export function sendTaskPrompt(key: PromptKey, path: string, quoted: boolean): Promise<void> {
  return useWorkspaceStore.getState().runTask(taskPrompt(key, path, quoted));
}

// The workspace belongs to the account it was hydrated for. When that account
// leaves the window (signed out, or another account signed in), the saves it
// still had pending are handed to its own store, and everything the
// workspace holds of it is emptied at once: nothing of it is drawn for, or
// saved under, the next account, and every answer still on its way to it is
// dropped (the generation moves on).
import { useAuthStore } from '../session/store';
import type { AuthState } from '../session/model';
import { flushComposerDrafts } from './composerDraft';
import { resetSendFlags } from './sendQueue';
import { flushWorkspaceSave } from './storageSaves';
import { initialMembers, type WorkspaceApi, workspaceHooks, workspaceModule } from './workspaceState';

// The signed-in user's id as hydrate reads it; undefined when nobody is signed in.
export function signedInUserId(auth: AuthState): string | undefined {
  if (auth.status !== 'signedIn') return undefined;
  return (auth.user ?? auth.session.user)?.id ?? '';
}

export function leaveAccount(api: WorkspaceApi): void {
  flushComposerDrafts();
  flushWorkspaceSave();
  workspaceModule.generation += 1;
  workspaceModule.selection += 1;
  workspaceModule.account = undefined;
  workspaceModule.readOnly.clear();
  workspaceModule.quickOwned.clear();
  resetSendFlags();
  void workspaceHooks.closeAllHarnessSessions().catch(() => {});
  api.setState(initialMembers());
}

// Whether the workspace holds the store of an account other than `userId`.
export const holdsAnotherAccount = (userId: string | undefined) =>
  workspaceModule.account !== undefined && (workspaceModule.account?.corviUserId ?? '') !== userId;

// Empties the workspace whenever the signed-in user is no longer the one it holds.
export function followSignedInAccount(api: WorkspaceApi): () => void {
  return useAuthStore.subscribe((auth) => {
    if (holdsAnotherAccount(signedInUserId(auth))) leaveAccount(api);
  });
}

// What runs while someone is signed in to this window: the workspace loaded
// for that account, the account memory sync, the credit and readiness caches
// kept warm, and the After Effects status read every 2 s (never two reads at
// once). Signing out or in as someone else stops all of it and empties the
// workspace, so nothing of one account shows to the next.
import type { AuthState } from '../session/model';
import { getAccessToken, getRefreshToken, useAuthStore } from '../session/store';
import { startMemorySync } from '../stores/memorySync';
import { warmProfileCaches } from '../stores/profileCaches';
import { connectionFor } from '../stores/settings';
import { useWorkspaceStore } from '../stores/workspace';
import { initialMembers } from '../stores/workspaceState';

export const RUNTIME_STATUS_INTERVAL_MS = 2000;

function pollRuntimeStatus(intervalMs: number): () => void {
  let busy = false;
  let stopped = false;
  const read = (healthOnly: boolean) => {
    if (busy || stopped) return;
    busy = true;
    void useWorkspaceStore
      .getState()
      .refreshRuntimeStatus({ healthOnly })
      .finally(() => {
        busy = false;
      });
  };
  read(false);
  const timer = setInterval(() => read(true), intervalMs);
  return () => {
    stopped = true;
    clearInterval(timer);
  };
}

const signedInUser = (auth: AuthState) => (auth.status === 'signedIn' ? (auth.user?.id ?? '') : undefined);

export function startLiveSession(intervalMs = RUNTIME_STATUS_INTERVAL_MS): () => void {
  let current: { userId: string; stop: () => void } | undefined;
  const follow = (auth: AuthState) => {
    const userId = signedInUser(auth);
    if (current && current.userId === userId) return;
    if (current) {
      current.stop();
      current = undefined;
      useWorkspaceStore.setState(initialMembers());
    }
    if (userId === undefined) return;
    const workspace = useWorkspaceStore.getState();
    void workspace.hydrate();
    const stops = [
      startMemorySync(),
      warmProfileCaches(() =>
        connectionFor(useWorkspaceStore.getState().settings, { accessToken: getAccessToken(), refreshToken: getRefreshToken() }),
      ),
      pollRuntimeStatus(intervalMs),
    ];
    current = { userId, stop: () => stops.forEach((stop) => stop()) };
  };
  follow(useAuthStore.getState());
  const unsubscribe = useAuthStore.subscribe(follow);
  return () => {
    unsubscribe();
    current?.stop();
    current = undefined;
  };
}

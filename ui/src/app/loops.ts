// The main window's five loops, run for the life of its page whoever is signed
// in: update checks, the proactive session refresh, the craft-candidate sync,
// the account memory sync and the credit and readiness cache warm-up. They
// stop in the order 1, 2, 4, 3, 5.
import { getAccessToken, getRefreshToken, startProactiveRefresh } from '../session/store';
import { startMemorySync } from '../stores/memorySync';
import { warmProfileCaches } from '../stores/profileCaches';
import { connectionFor } from '../stores/settings';
import { useWorkspaceStore } from '../stores/workspace';
import { startCraftSync } from './craftSync';
import { updateController } from '../settings/updateController';

export type Loop = () => () => void;

export const LIVE_LOOPS: readonly Loop[] = [
  () => updateController.startPeriodicChecks(),
  () => startProactiveRefresh(),
  () => startCraftSync(),
  () => startMemorySync(),
  () =>
    warmProfileCaches(() =>
      connectionFor(useWorkspaceStore.getState().settings, { accessToken: getAccessToken(), refreshToken: getRefreshToken() }),
    ),
];

const STOP_ORDER = [0, 1, 3, 2, 4];

export function startLoops(loops: readonly Loop[] = LIVE_LOOPS): () => void {
  const stops = loops.map((start) => start());
  return () => STOP_ORDER.forEach((index) => stops[index]?.());
}

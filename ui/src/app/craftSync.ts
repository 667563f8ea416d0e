// The craft-candidate sync: once at start, every 60 s, and when the page comes
// online, gains focus or the sign-in changes. One pass at a time; a trigger
// during a pass asks for exactly one more when it ends.
import { isDesktopHost } from '../foundation/commands';
import { currentConnection } from '../foundation/connection';
import { syncCraftCandidates } from '../foundation/native';
import { AUTH_CHANGED, getCurrentUser } from '../session/store';

export const CRAFT_SYNC_INTERVAL_MS = 60_000;
const TRIGGERS = ['online', 'focus', AUTH_CHANGED] as const;

export function startCraftSync(intervalMs = CRAFT_SYNC_INTERVAL_MS): () => void {
  let stopped = false;
  let running = false;
  let again = false;

  const pass = async () => {
    const accountId = getCurrentUser()?.id;
    if (!accountId) return;
    await syncCraftCandidates(accountId, currentConnection()).catch(() => {});
  };

  const trigger = () => {
    if (stopped || !isDesktopHost()) return;
    if (running) {
      again = true;
      return;
    }
    running = true;
    void (async () => {
      do {
        again = false;
        await pass();
      } while (again && !stopped);
      running = false;
    })();
  };

  trigger();
  const timer = setInterval(trigger, intervalMs);
  for (const name of TRIGGERS) window.addEventListener(name, trigger);
  return () => {
    stopped = true;
    clearInterval(timer);
    for (const name of TRIGGERS) window.removeEventListener(name, trigger);
  };
}

// Background work that should only run while someone can see its result:
// every 15 s, and at once when the window comes back into view, regains focus
// or goes online.
import type { Unlisten } from './commands';

export const POLL_INTERVAL_MS = 15_000;

export type ExtraTrigger = (trigger: () => void) => Promise<Unlisten>;

function online(): boolean {
  return typeof navigator === 'undefined' || navigator.onLine !== false;
}

export function startVisibilityPoller(tick: () => void, subscribeExtra?: ExtraTrigger): () => void {
  let stopped = false;
  let unsubscribeExtra: Unlisten | undefined;

  const trigger = () => {
    if (stopped || document.visibilityState !== 'visible' || !online()) return;
    tick();
  };

  const timer = setInterval(trigger, POLL_INTERVAL_MS);
  window.addEventListener('online', trigger);
  window.addEventListener('focus', trigger);
  document.addEventListener('visibilitychange', trigger);

  subscribeExtra?.(trigger).then(
    (unsubscribe) => {
      if (stopped) unsubscribe();
      else unsubscribeExtra = unsubscribe;
    },
    () => {},
  );

  return () => {
    if (stopped) return;
    stopped = true;
    clearInterval(timer);
    window.removeEventListener('online', trigger);
    window.removeEventListener('focus', trigger);
    document.removeEventListener('visibilitychange', trigger);
    unsubscribeExtra?.();
  };
}

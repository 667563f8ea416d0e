// The signed-in workspace's polls, which follow the window's focus and the
// page's visibility: the After Effects health check, the model catalogue on
// focus and the server titles every 15 s.
import type { Unlisten } from '../foundation/commands';
import { startVisibilityPoller } from '../foundation/poller';
import { onWindowFocusChanged } from '../foundation/window';
import { useWorkspaceStore } from '../stores/workspace';

export const HEALTH_FOCUSED_MS = 1000;
export const HEALTH_CONNECTED_MS = 10_000;
export const HEALTH_OTHERWISE_MS = 2000;
export const CATALOG_MIN_AGE_MS = 30_000;

// The window's focus as the framework last reported it; the page's own focus until then.
function focusTracker(onChange: () => void): { focused: () => boolean; stop: () => void } {
  let focused = typeof document !== 'undefined' && document.hasFocus();
  let stopped = false;
  let unlisten: Unlisten | undefined;
  const set = (value: boolean) => {
    focused = value;
    onChange();
  };
  const onFocus = () => set(true);
  const onBlur = () => set(false);
  window.addEventListener('focus', onFocus);
  window.addEventListener('blur', onBlur);
  document.addEventListener('visibilitychange', onChange);
  onWindowFocusChanged(set).then(
    (stop) => (stopped ? stop() : (unlisten = stop)),
    () => {},
  );
  return {
    focused: () => focused,
    stop: () => {
      stopped = true;
      window.removeEventListener('focus', onFocus);
      window.removeEventListener('blur', onBlur);
      document.removeEventListener('visibilitychange', onChange);
      unlisten?.();
    },
  };
}

// Health checks one at a time: 1 s apart while the window is visible and
// focused, else 10 s while After Effects is connected, else 2 s. Gaining
// focus or visibility also starts a full status read at once.
export function startRuntimeStatusPoll(connected: boolean): () => void {
  let timer: ReturnType<typeof setTimeout> | undefined;
  let checking = false;
  let stopped = false;
  const visibleAndFocused = () => document.visibilityState === 'visible' && tracker.focused();
  const delay = () => (visibleAndFocused() ? HEALTH_FOCUSED_MS : connected ? HEALTH_CONNECTED_MS : HEALTH_OTHERWISE_MS);
  const schedule = () => {
    if (stopped) return;
    clearTimeout(timer);
    timer = setTimeout(check, delay());
  };
  const check = () => {
    if (checking || stopped) return;
    checking = true;
    void useWorkspaceStore
      .getState()
      .refreshRuntimeStatus({ healthOnly: true })
      .catch(() => {})
      .finally(() => {
        checking = false;
        schedule();
      });
  };
  const tracker = focusTracker(() => {
    if (stopped) return;
    if (visibleAndFocused()) void useWorkspaceStore.getState().refreshRuntimeStatus({ healthOnly: false }).catch(() => {});
    if (!checking) schedule();
  });
  schedule();
  return () => {
    stopped = true;
    clearTimeout(timer);
    tracker.stop();
  };
}

// The model catalogue is read again on focus or "online" once it is 30 s old or failed.
export function startModelCatalogRefresh(now: () => number = Date.now): () => void {
  let last = now();
  const refresh = () => {
    const state = useWorkspaceStore.getState();
    const status = state.modelCatalogStatus.state;
    if (status === 'loading' || (status !== 'error' && now() - last < CATALOG_MIN_AGE_MS)) return;
    last = now();
    void state.refreshModelCatalog().catch(() => {});
  };
  window.addEventListener('focus', refresh);
  window.addEventListener('online', refresh);
  return () => {
    window.removeEventListener('focus', refresh);
    window.removeEventListener('online', refresh);
  };
}

export function startTitlePoll(): () => void {
  return startVisibilityPoller(
    () => void useWorkspaceStore.getState().refreshServerConversations({ titlesOnly: true }).catch(() => {}),
    (trigger) => onWindowFocusChanged((focused) => focused && trigger()),
  );
}

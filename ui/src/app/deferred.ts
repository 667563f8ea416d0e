// What the page loads after its first script, and when. The window's view
// comes in chunks of its own: the workspace (most of the interface's code)
// and the quick window's view; so does the agent loop (app/agentLoop).
// - The quick window: its view at once.
// - A signed-in user (the session's restore says so, beside the rest of the
//   page's start): the workspace at once, the agent loop once the workspace
//   has read its store and painted. A page whose last start ended signed in
//   (a mark in the page's storage) loads the workspace with its first script,
//   beside the session's restore rather than after it.
// - Anyone else: both once the sign-in screen has painted with its fonts
//   (it does not wait for them), so they are in when the user has signed in.
// The main window's loops start with the agent loop's load, in either case.
// The entry imports this module among its first. A running turn found at
// start-up loads the agent loop when the workspace asks to resume it. The
// page's first script holds the sign-in screen and what it needs, nothing of
// the workspace's store: the chunks here put in place what a window needs
// before its view renders (app/windowStart) as they load.
import { afterTexts } from '../foundation/locale';
import { useAuthStore } from '../session/store';
import type { AuthState } from '../session/model';
import { interfaceMode } from './mode';
import { preloadable } from './onDemand';

// The chunks below make the workspace's store, whose first state holds texts
// (the After Effects status "checking", the model list's): they load once the
// table of the interface's language is in, so those are in that language.

export const liveModule = () => afterTexts(() => import('./live'));
const windowStart = () => afterTexts(() => import('./windowStart'));
export const workspaceView = preloadable(async () => (await liveModule()).SignedIn);
export const quickView = preloadable(async () => {
  const [{ startWindow }, { QuickView }] = await Promise.all([windowStart(), afterTexts(() => import('../quick/QuickView'))]);
  startWindow();
  return QuickView;
});

export function windowView() {
  return interfaceMode(window.location.pathname, window.location.search) === 'quick-corvi' ? quickView : workspaceView;
}

// A failed load is tried again when the view mounts, and the loop's when the
// workspace next needs it.
const loadView = (view: typeof workspaceView) => void view.load().catch(() => {});
const loadLoop = () =>
  void windowStart()
    .then(({ loadStartedAgentLoop }) => loadStartedAgentLoop())
    .catch(() => {});

// Runs `run` once the page has painted with its fonts: the next frame lays
// the page out, which starts the loads of the fonts it uses; the frame after
// they are in paints with them, and `run` waits for the one after that, so
// its work (fetching, compiling and running chunks) does not hold back the
// frame that shows the page. (A document that loads no fonts, as under test,
// paints without them.)
function afterPaint(run: () => void): void {
  requestAnimationFrame(() => {
    const fonts = (document.fonts as FontFaceSet | undefined)?.ready ?? Promise.resolve();
    void fonts.then(() => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(run, 0))));
  });
}

// The mark a start that ended signed in leaves for the next one.
export const SIGNED_IN_MARK = 'corvi.desktop.signedInAtLastStart';

export function signedInAtLastStart(): boolean {
  try {
    return localStorage.getItem(SIGNED_IN_MARK) === '1';
  } catch {
    return false;
  }
}

function markSignedIn(auth: AuthState): void {
  if (auth.status === 'checking' || (auth.status === 'signedIn') === signedInAtLastStart()) return;
  try {
    if (auth.status === 'signedIn') localStorage.setItem(SIGNED_IN_MARK, '1');
    else localStorage.removeItem(SIGNED_IN_MARK);
  } catch {
    // Without storage every start waits for the session's restore.
  }
}

// Calls `settled` with the store's state once `done` holds for it.
function once<T>(store: { getState(): T; subscribe(listener: (state: T) => void): () => void }, done: (state: T) => boolean, settled: (state: T) => void) {
  if (done(store.getState())) return settled(store.getState());
  const stop = store.subscribe((state) => {
    if (!done(state)) return;
    stop();
    settled(state);
  });
}

// Settles once the main window's first screen has painted: the sign-in
// screen, or the workspace with its store read. The window's loops start then
// (app/App), not beside the workspace's own start.
let painted: () => void = () => {};
export const firstScreenPainted = new Promise<void>((done) => (painted = done));

function startLive(auth: AuthState): void {
  if (auth.status === 'signedIn') {
    loadView(workspaceView);
    const started = () => {
      painted();
      loadLoop();
    };
    liveModule().then(({ whenHydrated }) => whenHydrated(() => afterPaint(started)), () => {});
    return;
  }
  afterPaint(() => {
    painted();
    loadView(workspaceView);
    loadLoop();
  });
}

if (windowView() === quickView) {
  loadView(quickView);
  afterPaint(loadLoop);
} else {
  if (signedInAtLastStart()) loadView(workspaceView);
  once(useAuthStore, (auth) => auth.status !== 'checking', startLive);
  markSignedIn(useAuthStore.getState());
  useAuthStore.subscribe(markSignedIn);
}

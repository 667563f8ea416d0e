// The window's sign-in. Each window keeps its own copy; the native session
// file is the persistent one and numbers its versions with a generation, so a
// window can tell when its view is stale and must not write over a newer one.
// Outside the desktop host the copy lives in browser storage instead.
import { create } from 'zustand';
import { isBackendAuthFailure } from '../foundation/backendError';
import { callBackendCommand, callCommand, isDesktopHost, listenWindowEvent, emitWindowEvent } from '../foundation/commands';
import {
  anonymousConfig,
  type BackendCommandConfig,
  currentConnection,
  defaultConnection,
  setSessionTokenSource,
} from '../foundation/connection';
import { t } from '../foundation/locale';
import {
  type AuthState,
  type CorviSession,
  committedGeneration,
  generationOf,
  mentionsAuthFailure,
  parseSession,
  parseUser,
  requireCompleteSession,
  type SessionUser,
} from './model';
import { createWriteChain, type WriteRecord } from './writeChain';

export const SESSION_STORAGE_KEY = 'corvi.desktop.session.v1';
export const SESSION_CHANGED = 'corvi-session-changed';
export const AUTH_CHANGED = 'corvi-auth-changed';
export const PROFILE_UPDATED = 'corvi-profile-updated';

const CHANGED_DURING_LOGIN = 'Corvi session changed during login';
const CHANGED_DURING_REFRESH = 'Corvi session changed during refresh';
const CHANGED_DURING_PROFILE_READ = 'Corvi session changed during profile read';
const MISSING_GENERATION = 'Missing native session generation';

type ChangeKind = 'replace' | 'refresh' | 'clear';

export const useAuthStore = create<AuthState>()(() => ({ status: 'checking' }));
useAuthStore.subscribe(() => window.dispatchEvent(new Event(AUTH_CHANGED)));

// Generations of this window's view (see the file's header).
let local = 0;
let native: number | undefined;
let lastSeen: number | undefined;
let syncSequence = 0;
let started = false;
const writes = createWriteChain();
const sourceId = typeof crypto.randomUUID === 'function' ? crypto.randomUUID() : `${Date.now()}-${Math.random()}`;

const setAuth = (state: AuthState) => useAuthStore.setState(state, true);
const signedIn = (session: CorviSession, user: SessionUser | null = session.user ?? null) =>
  setAuth({ status: 'signedIn', session, user });
const signedOut = () => setAuth({ status: 'signedOut' });

// ---- browser storage -------------------------------------------------------

function readStoredSession(): CorviSession | undefined {
  let text: string | null;
  try {
    text = window.localStorage.getItem(SESSION_STORAGE_KEY);
  } catch {
    return undefined;
  }
  if (text === null) return undefined;
  try {
    return parseSession(JSON.parse(text));
  } catch {
    removeStoredSession();
    return undefined;
  }
}

function writeStoredSession(session: CorviSession): void {
  try {
    window.localStorage.setItem(SESSION_STORAGE_KEY, JSON.stringify(session));
  } catch {
    // Kept in memory for this page.
  }
}

function removeStoredSession(): void {
  try {
    window.localStorage.removeItem(SESSION_STORAGE_KEY);
  } catch {
    // Nothing to remove.
  }
}

// ---- the native file -------------------------------------------------------

interface NativeSession {
  session: unknown;
  generation: number;
}

// Shown once when the desktop says no secret store answered, so the sign-in
// tokens are kept in the private session file; the user may dismiss it.
export const useTokenFileNotice = create<{ shown: boolean }>()(() => ({ shown: false }));

export function dismissTokenFileNotice(): void {
  useTokenFileNotice.setState({ shown: false });
}

function noteTokenStorage(answer: unknown): void {
  if ((answer as { tokensInSessionFile?: unknown } | null)?.tokensInSessionFile === true)
    useTokenFileNotice.setState({ shown: true });
}

async function loadNative(): Promise<NativeSession> {
  const answer = await callCommand('load_corvi_session');
  noteTokenStorage(answer);
  const generation = generationOf(answer);
  if (generation === undefined) throw new Error(MISSING_GENERATION);
  const session = (answer as { session?: unknown }).session;
  return { session: session ?? null, generation };
}

function seeNative(generation: number): void {
  native = generation;
  lastSeen = generation;
}

function notify(kind: ChangeKind): void {
  emitWindowEvent(SESSION_CHANGED, { source: sourceId, kind }).catch(() => {});
}

function saveRequest(session: CorviSession, expected: number | undefined) {
  return {
    request: {
      session,
      newLogin: true,
      ...(expected === undefined ? {} : { expectedNativeSessionGeneration: expected }),
    },
  };
}

// ---- start-up and notices from other windows -------------------------------

function ensureStarted(): void {
  if (started) return;
  started = true;
  void start();
}

async function start(): Promise<void> {
  if (!isDesktopHost()) {
    const stored = readStoredSession();
    if (!stored) return signedOut();
    signedIn(stored);
    writeStoredSession(stored);
    readProfileInBackground();
    return;
  }
  try {
    await listenWindowEvent(SESSION_CHANGED, ({ payload }) => void onSessionChanged(payload));
  } catch {
    console.warn('Corvi session listener unavailable');
  }
  try {
    await restore();
  } catch (error) {
    console.warn('Restoring the Corvi session from native storage failed', error);
    if (useAuthStore.getState().status === 'checking') signedOut();
  }
}

async function restore(): Promise<void> {
  const at = local;
  const answer = await loadNative();
  if (local !== at) return;
  seeNative(answer.generation);
  if (!answer.session) {
    const older = readStoredSession();
    if (older) {
      signedIn(older);
      void persist(older);
      readProfileInBackground();
    } else if (useAuthStore.getState().status === 'checking') {
      signedOut();
    }
    return;
  }
  const session = parseSession(answer.session);
  const state = useAuthStore.getState();
  if (state.status === 'signedIn' && state.session.accessToken !== session.accessToken) return;
  signedIn(session);
  readProfileInBackground();
}

async function onSessionChanged(payload: unknown): Promise<void> {
  const notice = (payload ?? {}) as { source?: unknown; kind?: unknown };
  if (typeof notice.source !== 'string' || !['replace', 'refresh', 'clear'].includes(notice.kind as string)) return;
  if (notice.source === sourceId) return;
  const at = local;
  const sequence = ++syncSequence;
  try {
    const answer = await loadNative();
    if (local !== at || syncSequence !== sequence) return;
    if (answer.generation !== native) {
      // Another writer moved the file on: writes queued against the old
      // generation would be refused anyway.
      local += 1;
      writes.forget();
    }
    seeNative(answer.generation);
    if (answer.session) signedIn(parseSession(answer.session));
    else signedOut();
  } catch (error) {
    console.warn('Corvi session synchronization failed', error);
  }
}

// ---- applying and persisting a session -------------------------------------

function persist(session: CorviSession): Promise<void> {
  if (!isDesktopHost()) {
    writeStoredSession(session);
    return Promise.resolve();
  }
  const record = writes.append(local);
  return writes.run(async () => {
    if (local !== record.local) return;
    try {
      const answer = await callCommand('save_corvi_session', saveRequest(session, writes.expectedFor(record, lastSeen)));
      noteTokenStorage(answer);
      const generation = committedGeneration(answer);
      if (generation === undefined) throw new Error('Corvi session save was not confirmed');
      record.committed = generation;
      if (local !== record.local) return;
      seeNative(generation);
      removeStoredSession();
      notify('replace');
      readProfileInBackground();
    } catch (error) {
      if (local !== record.local) return;
      console.warn('Saving the Corvi session to native storage failed', error);
      await adoptNativeAfterFailedSave(record.local);
    }
  });
}

// A refused save means another writer won: take whatever the file holds.
async function adoptNativeAfterFailedSave(at: number): Promise<void> {
  try {
    const answer = await loadNative();
    if (local !== at) return;
    seeNative(answer.generation);
    local += 1;
    if (answer.session) signedIn(parseSession(answer.session));
    else signedOut();
  } catch {
    if (local !== at) return;
    local += 1;
    signedOut();
  }
}

function applyNewSession(session: CorviSession): void {
  requireCompleteSession(session);
  local += 1;
  syncSequence += 1;
  if (isDesktopHost()) native = undefined;
  void persist(session);
  signedIn(session);
}

// ---- reads -----------------------------------------------------------------

function heldSession(): CorviSession | undefined {
  const state = useAuthStore.getState();
  return state.status === 'signedIn' ? state.session : readStoredSession();
}

export function useAuth(): AuthState {
  ensureStarted();
  return useAuthStore();
}

export function getAuthState(): AuthState {
  ensureStarted();
  return useAuthStore.getState();
}

export function getAccessToken(): string | undefined {
  const state = getAuthState();
  return state.status === 'signedIn' ? state.session.accessToken : undefined;
}

export function getRefreshToken(): string | undefined {
  const state = getAuthState();
  return state.status === 'signedIn' ? state.session.refreshToken : undefined;
}

export function getCurrentUser(): SessionUser | null {
  const state = getAuthState();
  return state.status === 'signedIn' ? (state.user ?? state.session.user ?? null) : null;
}

setSessionTokenSource(() => ({ accessToken: getAccessToken(), refreshToken: getRefreshToken() }));

export interface AuthGeneration {
  local: number;
  native: number | undefined;
}

export function captureAuthGeneration(): AuthGeneration {
  return { local, native };
}

export function isAuthGenerationCurrent(captured: AuthGeneration): boolean {
  if (captured.local !== local || useAuthStore.getState().status !== 'signedIn') return false;
  return !isDesktopHost() || (captured.native !== undefined && captured.native === native);
}

export function isAuthFailure(failure: unknown): boolean {
  return isBackendAuthFailure(failure) || mentionsAuthFailure(failure);
}

// ---- sign-in ---------------------------------------------------------------

export async function signInWithEmail(email: string, password: string): Promise<CorviSession> {
  ensureStarted();
  const at = local;
  const connection = defaultConnection();
  const answer = await callBackendCommand('backend_auth_email_login', {
    config: anonymousConfig(connection),
    request: { email: email.trim(), password, installationId: connection.installationId },
  });
  const session = parseSession(answer);
  if (local !== at) throw new Error(CHANGED_DURING_LOGIN);
  applyNewSession(session);
  readProfileInBackground();
  return session;
}

// Taken before a browser hand-off starts; `commitLogin` refuses the hand-off's
// session when the window's sign-in moved on meanwhile.
export async function beginLogin(): Promise<AuthGeneration> {
  ensureStarted();
  const at = local;
  let generation = native ?? lastSeen;
  if (isDesktopHost() && generation === undefined) {
    let answer: NativeSession;
    try {
      answer = await loadNative();
    } catch (error) {
      if (error instanceof Error && error.message === MISSING_GENERATION) throw new Error(CHANGED_DURING_LOGIN);
      throw error;
    }
    if (local !== at || (lastSeen !== undefined && lastSeen !== answer.generation)) {
      throw new Error(CHANGED_DURING_LOGIN);
    }
    seeNative(answer.generation);
    generation = answer.generation;
  }
  return { local: at, native: generation };
}

export async function commitLogin(input: CorviSession, captured: AuthGeneration): Promise<void> {
  const session = requireCompleteSession(input);
  if (local !== captured.local) throw new Error(CHANGED_DURING_LOGIN);
  if (!isDesktopHost()) return applyNewSession(session);
  if (captured.native === undefined) throw new Error(CHANGED_DURING_LOGIN);
  const record = writes.append(local);
  const committed = await writes.run(async () => {
    if (local !== captured.local || captured.native !== lastSeen) throw new Error(CHANGED_DURING_LOGIN);
    const answer = await callCommand('save_corvi_session', saveRequest(session, captured.native));
    noteTokenStorage(answer);
    const generation = committedGeneration(answer);
    if (generation === undefined) throw new Error(CHANGED_DURING_LOGIN);
    record.committed = generation;
    return generation;
  });
  if (local !== captured.local) {
    notify('replace');
    const state = useAuthStore.getState();
    if (state.status === 'signedIn' && native === committed) return;
    throw new Error(CHANGED_DURING_LOGIN);
  }
  local += 1;
  syncSequence += 1;
  seeNative(committed);
  removeStoredSession();
  signedIn(session);
  notify('replace');
}

// ---- refresh ---------------------------------------------------------------

export async function refreshSession(config: BackendCommandConfig = currentConnection()): Promise<CorviSession> {
  ensureStarted();
  const refreshToken = config.refreshToken || getRefreshToken();
  if (!refreshToken) throw new Error(t('auth.session.refreshRequiresLogin'));
  const remembered = heldSession();
  const at = local;
  if (isDesktopHost()) await writes.idle();
  if (local !== at) throw new Error(CHANGED_DURING_REFRESH);
  const captured = captureAuthGeneration();
  if (!isAuthGenerationCurrent(captured)) throw new Error(CHANGED_DURING_REFRESH);
  const answer = await callBackendCommand('backend_auth_session_refresh', {
    config,
    request: { refreshToken, installationId: config.installationId },
  });
  const parsed = parseSession(answer);
  const otherUser = remembered?.user && parsed.user && remembered.user.id !== parsed.user.id;
  const movedOn = isDesktopHost() && generationOf(answer) !== captured.native;
  if (!isAuthGenerationCurrent(captured) || movedOn || otherUser) throw new Error(CHANGED_DURING_REFRESH);
  const session: CorviSession = { ...parsed };
  const user = parsed.user ?? remembered?.user;
  if (user) session.user = user;
  if (isDesktopHost()) {
    removeStoredSession();
    signedIn(session);
    notify('refresh');
  } else {
    writeStoredSession(session);
    signedIn(session);
  }
  readProfileInBackground();
  return session;
}

export interface ProactiveRefreshOptions {
  intervalMs?: number;
  leadMs?: number;
  now?: () => number;
  refresh?: () => Promise<unknown>;
  setInterval?: (tick: () => void, ms: number) => unknown;
  clearInterval?: (handle: unknown) => void;
}

export function startProactiveRefresh(options: ProactiveRefreshOptions = {}): () => void {
  const {
    intervalMs = 60_000,
    leadMs = 5 * 60_000,
    now = Date.now,
    refresh = () => refreshSession(),
    setInterval: every = (tick, ms) => window.setInterval(tick, ms),
    clearInterval: stop = (handle) => window.clearInterval(handle as number),
  } = options;
  let running = false;
  const tick = () => {
    if (running) return;
    const state = getAuthState();
    if (state.status !== 'signedIn' || !state.session.accessTokenExpiresAt) return;
    const expiry = Date.parse(state.session.accessTokenExpiresAt);
    if (Number.isNaN(expiry) || expiry - now() > leadMs) return;
    running = true;
    refresh()
      .catch(() => console.warn('Proactive Corvi session refresh failed; the next request will retry'))
      .finally(() => {
        running = false;
      });
  };
  tick();
  const handle = every(tick, intervalMs);
  return () => stop(handle);
}

// ---- sign-out --------------------------------------------------------------

// Signs the window out at once and clears the native file. A clear that fails
// is tried once more against the file's current generation; when the file
// still cannot be cleared the window shows what the file holds and the call
// fails, so the user is never shown as signed out while the next launch would
// sign them back in.
export async function signOut(config: BackendCommandConfig = currentConnection()): Promise<void> {
  ensureStarted();
  const known = native ?? lastSeen;
  const refreshToken = config.refreshToken || getRefreshToken();
  local += 1;
  syncSequence += 1;
  removeStoredSession();
  const record = writes.append(local);
  signedOut();
  if (!isDesktopHost()) {
    if (refreshToken) logout(config, refreshToken);
    return;
  }
  await writes.run(() => clearNative(record, writes.expectedFor(record, known), config));
}

function logout(config: BackendCommandConfig, refreshToken: string): void {
  callBackendCommand('backend_auth_logout', { config, request: { refreshToken } }).catch(() => {});
}

const CLEAR_ATTEMPTS = 2;

async function clearNative(record: WriteRecord, known: number | undefined, config: BackendCommandConfig) {
  let expected = known;
  for (let attempt = 0; attempt < CLEAR_ATTEMPTS; attempt += 1) {
    try {
      if (expected === undefined) {
        const current = await loadNative();
        if (!current.session) {
          if (local === record.local) seeNative(current.generation);
          return;
        }
        expected = current.generation;
      }
      const answer = await callCommand('clear_corvi_session', {
        expectedNativeSessionGeneration: expected,
        forLogout: true,
      });
      const generation = committedGeneration(answer);
      if (generation === undefined) throw new Error('Corvi session clear was not confirmed');
      record.committed = generation;
      if (local === record.local) seeNative(generation);
      notify('clear');
      const revoked = (answer as { refreshToken?: unknown }).refreshToken;
      if (typeof revoked === 'string' && revoked !== '') logout(config, revoked);
      return;
    } catch (error) {
      console.warn('Clearing the Corvi session failed', error);
      // The next attempt learns the file's generation afresh.
      expected = undefined;
    }
  }
  await showStoredSignIn(record.local);
}

async function showStoredSignIn(at: number): Promise<void> {
  try {
    const current = await loadNative();
    if (!current.session) {
      if (local === at) seeNative(current.generation);
      return;
    }
    if (local === at) {
      seeNative(current.generation);
      local += 1;
      signedIn(parseSession(current.session));
    }
  } catch {
    // Unknown: the window stays signed out, and says the file may not be.
  }
  throw new Error(t('auth.session.signOutFailed'));
}

// ---- profile ---------------------------------------------------------------

export async function readProfile(config: BackendCommandConfig = currentConnection()): Promise<unknown> {
  ensureStarted();
  const at = local;
  if (isDesktopHost()) await writes.idle();
  if (local !== at) throw new Error(CHANGED_DURING_PROFILE_READ);
  if (!isDesktopHost()) throw new Error(t('auth.profile.requiresDesktop'));
  const captured = captureAuthGeneration();
  const profile = await callBackendCommand('backend_get_profile', { config });
  if (!isAuthGenerationCurrent(captured)) throw new Error(CHANGED_DURING_PROFILE_READ);
  applyProfile(profile);
  return profile;
}

function readProfileInBackground(): void {
  readProfile().catch(() => console.warn('Corvi profile refresh after login failed'));
}

export function applyProfile(profile: unknown): void {
  const user = parseUser(profile, ['corviUserId', 'userId']);
  const session = heldSession();
  if (session && user) {
    const sessionUserId = session.user?.id;
    if (!sessionUserId || sessionUserId === user.id) return signedIn(session, user);
    return;
  }
  window.dispatchEvent(new CustomEvent(PROFILE_UPDATED, { detail: profile }));
}

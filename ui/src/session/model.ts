// The sign-in as the interface holds it, and how answers of the server and
// the native session file are read into it.
import { t } from '../foundation/locale';

export interface SessionUser {
  id: string;
  email: string | null;
  displayName: string | null;
  avatarUrl: string | null;
  status: string | null;
}

export interface CorviSession {
  accessToken: string;
  refreshToken: string;
  accessTokenExpiresAt?: string;
  refreshTokenExpiresAt?: string;
  tokenType?: string;
  sessionId?: string;
  user?: SessionUser;
}

export type AuthState =
  | { status: 'checking' }
  | { status: 'signedIn'; session: CorviSession; user: SessionUser | null }
  | { status: 'signedOut' };

type Json = Record<string, unknown>;

export function asObject(value: unknown): Json {
  return typeof value === 'object' && value !== null && !Array.isArray(value) ? (value as Json) : {};
}

export function trimmed(value: unknown): string | undefined {
  if (typeof value !== 'string') return undefined;
  const text = value.trim();
  return text === '' ? undefined : text;
}

// A user needs an id; `alternateIds` are read in order when `id` is missing.
export function parseUser(value: unknown, alternateIds: readonly string[] = ['corviUserId']): SessionUser | undefined {
  const raw = asObject(value);
  const id = [raw.id, ...alternateIds.map((key) => raw[key])].map(trimmed).find(Boolean);
  if (!id) return undefined;
  return {
    id,
    email: trimmed(raw.email) ?? null,
    displayName: trimmed(raw.displayName) ?? trimmed(raw.nickname) ?? null,
    avatarUrl: trimmed(raw.avatarUrl) ?? null,
    status: trimmed(raw.status) ?? null,
  };
}

export function parseSession(answer: unknown): CorviSession {
  const raw = asObject(answer);
  const accessToken = trimmed(raw.accessToken);
  const refreshToken = trimmed(raw.refreshToken);
  if (!accessToken || !refreshToken) throw new Error(t('auth.session.missingTokens'));
  const session: CorviSession = { accessToken, refreshToken };
  for (const key of ['accessTokenExpiresAt', 'refreshTokenExpiresAt', 'tokenType', 'sessionId'] as const) {
    const text = trimmed(raw[key]);
    if (text) session[key] = text;
  }
  const user = parseUser(raw.user);
  if (user) session.user = user;
  return session;
}

// A session a caller hands in must hold both tokens.
export function requireCompleteSession(session: CorviSession | null | undefined): CorviSession {
  if (!trimmed(session?.accessToken) || !trimmed(session?.refreshToken)) {
    throw new Error(t('auth.session.incomplete'));
  }
  return session as CorviSession;
}

// The generation number of a native answer, when it has one.
export function generationOf(answer: unknown): number | undefined {
  const generation = asObject(answer).nativeSessionGeneration;
  return typeof generation === 'number' && Number.isFinite(generation) ? generation : undefined;
}

// The generation of a confirmed native write: the answer must say `ok`.
export function committedGeneration(answer: unknown): number | undefined {
  return asObject(answer).ok === true ? generationOf(answer) : undefined;
}

const AUTH_FAILURE_WORDS = /corvi_login_required|corvi_session_required|corvi_session_invalid|olvane_claim_session_required|unauthorized|\b401\b/i;

export function mentionsAuthFailure(failure: unknown): boolean {
  const raw = asObject(failure);
  const code = typeof raw.code === 'string' ? raw.code : '';
  const message = failure instanceof Error ? failure.message : typeof failure === 'string' ? failure : '';
  return AUTH_FAILURE_WORDS.test(`${code} ${message}`);
}

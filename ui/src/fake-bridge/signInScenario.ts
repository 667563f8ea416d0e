// A scripted Corvi-Server and native session file behind the fake host: what
// the sign-in screen needs, with switches for each way it can go wrong.
import { BACKEND_ERROR_MARKER } from '../foundation/backendError';
import type { FakeHost } from './fakeHost';

export interface SignInScenario {
  // "ok": Olvane usable; "legacy": server up without Olvane; "down": no answer.
  readiness?: 'ok' | 'legacy' | 'down';
  registrationAvailable?: boolean;
  email?: string;
  password?: string;
  // How the browser hand-off ends: a session, an error code in the status
  // answer, or a failure text of the start command.
  handoff?: { kind: 'session' } | { kind: 'statusError'; code: string } | { kind: 'startFailure'; message: string };
  portalOrigin?: string;
  // Start with a stored session, as after an earlier sign-in.
  signedIn?: boolean;
}

export const SCENARIO_USER = {
  id: 'user-7',
  email: 'ada@example.com',
  displayName: 'Ada',
  avatarUrl: null,
  status: 'active',
};

function backendError(code: string, message: string, status: number | null) {
  return JSON.stringify({ marker: BACKEND_ERROR_MARKER, code, message, status, retryable: false });
}

function sessionAnswer(n: number) {
  const expires = new Date(Date.now() + 3_600_000).toISOString();
  return {
    accessToken: `access-${n}`,
    refreshToken: `refresh-${n}`,
    accessTokenExpiresAt: expires,
    refreshTokenExpiresAt: expires,
    tokenType: 'Bearer',
    sessionId: `session-${n}`,
    user: SCENARIO_USER,
  };
}

export function playSignIn(host: FakeHost, scenario: SignInScenario = {}): void {
  const {
    readiness = 'ok',
    registrationAvailable = true,
    email = SCENARIO_USER.email,
    password = 'correct horse',
    handoff = { kind: 'session' },
    portalOrigin = 'https://account.olvane.com',
  } = scenario;
  let issued = 0;
  let file: unknown = scenario.signedIn ? sessionAnswer(++issued) : null;
  let generation = 1;
  let polls = 0;

  host.handle('set_ui_locale', (args) => args.locale);
  host.handle('load_corvi_session', () => ({ session: file, path: '/fake/auth/corvi-session.json', nativeSessionGeneration: generation }));
  host.handle('save_corvi_session', (args) => {
    const request = args.request as { session: unknown; expectedNativeSessionGeneration?: number };
    const expected = request.expectedNativeSessionGeneration;
    if (expected !== undefined && expected !== generation) throw 'Corvi session has changed';
    file = request.session;
    generation += 1;
    return { ok: true, path: '/fake/auth/corvi-session.json', nativeSessionGeneration: generation };
  });
  host.handle('clear_corvi_session', (args) => {
    if (args.expectedNativeSessionGeneration !== generation) throw 'Corvi session has changed';
    const refreshToken = (file as { refreshToken?: string } | null)?.refreshToken;
    file = null;
    generation += 1;
    return { ok: true, path: '/fake/auth/corvi-session.json', nativeSessionGeneration: generation, refreshToken };
  });
  host.handle('backend_get_ready', () => {
    if (readiness === 'down') throw backendError('network_error', 'error sending request: connection refused', null);
    const usable = readiness === 'ok';
    return {
      status: 'ok',
      identity: {
        olvane: {
          enabled: usable,
          configured: usable,
          authEntryMode: usable ? 'dual' : 'legacy',
          registrationAvailable,
          issuer: `${portalOrigin}/realms/olvane`,
        },
      },
    };
  });
  host.handle('backend_auth_email_login', (args) => {
    const request = args.request as { email: string; password: string };
    if (request.email !== email || request.password !== password) {
      throw backendError('invalid_credentials', 'Email or password is incorrect.', 401);
    }
    return sessionAnswer(++issued);
  });
  host.handle('backend_get_profile', () => SCENARIO_USER);
  host.handle('backend_auth_logout', () => null);
  host.handle('backend_desktop_olvane_start', () => {
    if (handoff.kind === 'startFailure') throw handoff.message;
    return {
      sessionId: 'handoff-1',
      authorizationUrl: `${portalOrigin}/realms/olvane/protocol/openid-connect/auth?handoff=1`,
      expiresAt: new Date(Date.now() + 600_000).toISOString(),
      pollAfterMs: 250,
    };
  });
  host.handle('backend_desktop_olvane_session', () => {
    polls += 1;
    if (handoff.kind === 'statusError') return { status: 'failed', error: { code: handoff.code, message: handoff.code } };
    return polls < 2 ? { status: 'pending' } : { status: 'completed', ticket: 'ticket-1' };
  });
  host.handle('backend_desktop_olvane_exchange', () => sessionAnswer(++issued));
}

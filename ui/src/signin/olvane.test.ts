// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import commandList from '../../../src/shell/app_commands.json?raw';
import { commandNames, createFakeHost, type FakeHost } from '../fake-bridge/fakeHost';
import { removeFakeBridge } from '../test/fakeBridge';
import { CorviBackendCommandError } from '../foundation/backendError';
import { handoffFailureKey, passwordFailureKey } from './handoffErrors';
import { clampPollInterval, startOlvaneSignIn, waitForOlvaneOutcome } from './olvane';

const config = { baseUrl: 'https://api.example', installationId: 'install-1', modelId: 'corvi-lite', authorizationToken: 'a' };
const PORTAL = 'https://account.olvane.com';
let host: FakeHost;

function startAnswer(extra: Record<string, unknown> = {}) {
  return {
    session_id: 'h-1',
    authorization_url: `${PORTAL}/realms/olvane/auth`,
    expires_at: new Date(Date.now() + 60_000).toISOString(),
    ...extra,
  };
}

const calls = (command: string) => host.calls.filter((call) => call.command === command).map((call) => call.args);

beforeEach(() => {
  host = createFakeHost(commandNames(commandList));
  window.__CORVI_BRIDGE__ = host.bridge;
  host.handle('backend_desktop_olvane_start', () => startAnswer({ poll_after_ms: 10 }));
});

afterEach(() => {
  removeFakeBridge();
  vi.useRealTimers();
});

describe('Olvane hand-off', () => {
  it.each([
    [10, 250],
    [100_000, 30_000],
    [undefined, 1000],
    [1234.4, 1234],
  ])('polls every clamped interval (%s → %i)', (given, used) => {
    expect(clampPollInterval(given)).toBe(used);
  });

  it.each([
    ['another origin', 'https://evil.example/realms/olvane/auth'],
    ['plain http', 'http://account.olvane.com/realms/olvane/auth'],
  ])('refuses an authorization address on %s without opening a browser', async (_, address) => {
    host.handle('backend_desktop_olvane_start', () => startAnswer({ authorization_url: address }));
    await expect(startOlvaneSignIn(config)).rejects.toMatchObject({ code: 'invalid_start_response' });
    expect(calls('opener:open_url')).toEqual([]);
  });

  it('sends a challenge of its verifier and opens the portal', async () => {
    const start = await startOlvaneSignIn(config, { intent: 'register', passwordRecovery: true });
    const [{ request }] = calls('backend_desktop_olvane_start') as [{ request: Record<string, unknown> }];
    expect(request).toMatchObject({ handoffChallengeMethod: 'S256', intent: 'register', passwordRecovery: true, appVersion: '0.10.0' });
    expect(request.handoffChallenge).toMatch(/^[A-Za-z0-9_-]{43}$/);
    expect(start.pollAfterMs).toBe(250);
    expect(calls('opener:open_url')).toEqual([{ url: `${PORTAL}/realms/olvane/auth` }]);
  });

  it('ends with the unmapped outcome of a status error code, not a failure', async () => {
    host.handle('backend_desktop_olvane_session', () => ({ status: 'pending', error: { code: 'olvane_identity_conflict' } }));
    const start = await startOlvaneSignIn(config);
    await expect(waitForOlvaneOutcome(config, start)).resolves.toMatchObject({ kind: 'unmapped', reason: 'identity_conflict' });
  });

  it('exchanges once per pass, retries a network failure with the same request id, and sends no tokens', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'Date'] });
    host.handle('backend_desktop_olvane_session', () => ({ status: 'completed', ticket: 't-1' }));
    let exchanges = 0;
    host.handle('backend_desktop_olvane_exchange', () => {
      exchanges += 1;
      if (exchanges === 1) throw 'error sending request: network unreachable';
      return { accessToken: 'a-1', refreshToken: 'r-1', user: { corviUserId: 'u-1', nickname: 'Ada' } };
    });
    const start = await startOlvaneSignIn(config);
    const outcome = waitForOlvaneOutcome(config, start);
    expect(waitForOlvaneOutcome(config, start)).toBe(outcome);
    await vi.advanceTimersByTimeAsync(250);
    await expect(outcome).resolves.toMatchObject({ kind: 'session', session: { user: { id: 'u-1', displayName: 'Ada' } } });
    const sent = calls('backend_desktop_olvane_exchange') as { request: { exchangeRequestId: string }; config: object }[];
    expect(sent).toHaveLength(2);
    expect(sent[0]!.request.exchangeRequestId).toBe(sent[1]!.request.exchangeRequestId);
    expect(sent[0]!.config).not.toHaveProperty('authorizationToken');
    expect(calls('backend_desktop_olvane_session')).toHaveLength(1);
  });

  it('gives up when a status answer shortens the expiry', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'Date'] });
    host.handle('backend_desktop_olvane_session', () => ({
      status: 'pending',
      expiresAt: new Date(Date.now() + 1_000).toISOString(),
    }));
    const start = await startOlvaneSignIn(config);
    const outcome = waitForOlvaneOutcome(config, start).catch((error: { code: string }) => error.code);
    await vi.advanceTimersByTimeAsync(1_500);
    expect(await outcome).toBe('olvane_transaction_expired');
    expect(calls('backend_desktop_olvane_session').length).toBeLessThanOrEqual(5);
  });

  it('is cancelled at once during a pause', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'Date'] });
    host.handle('backend_desktop_olvane_session', () => ({ status: 'pending' }));
    const start = await startOlvaneSignIn(config);
    const controller = new AbortController();
    const outcome = waitForOlvaneOutcome(config, start, { signal: controller.signal }).catch((error: Error) => error.name);
    await vi.advanceTimersByTimeAsync(10);
    controller.abort();
    expect(await outcome).toBe('AbortError');
  });
});

describe('sign-in card texts for hand-off failures', () => {
  it.each([
    ['backend returned 503', undefined, 'auth.error.serverTemporarilyUnavailable'],
    ['backend returned 401', undefined, 'auth.error.signInFailed'],
    ['network down, backend returned 502', undefined, 'auth.error.network'],
    ['Corvi-Server is temporarily unavailable. Try again in a moment.', 'olvane_server_unavailable', 'auth.error.serverTemporarilyUnavailable'],
    ['something else', undefined, undefined],
  ])('%s', (message, code, key) => {
    expect(handoffFailureKey(message, code)).toBe(key);
  });
});

describe('the e-mail sign-in failure', () => {
  const backend = (code: string, status: number | null, retryable: boolean) =>
    new CorviBackendCommandError({ code, message: code, status, retryable });
  it.each([
    ['a refused connection', backend('network_error', null, true), 'auth.error.serverUnreachable'],
    ['a connection time-out', backend('connect_timeout', null, true), 'auth.error.serverUnreachable'],
    ['a request time-out', backend('request_timeout', null, true), 'auth.error.serverUnreachable'],
    ['a server outage', backend('server_error', 503, true), 'auth.error.serverTemporarilyUnavailable'],
    ['wrong details', backend('invalid_credentials', 401, false), 'auth.error.signInFailed'],
    ['a server fault that may not be repeated', backend('server_error', 501, false), 'auth.error.signInFailed'],
    ['a failure of the page itself', new Error('network'), 'auth.error.signInFailed'],
  ])('names %s', (_, failure, key) => {
    expect(passwordFailureKey(failure)).toBe(key);
  });
});

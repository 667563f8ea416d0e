// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { commandNames, createFakeHost, type FakeHost } from '../fake-bridge/fakeHost';
import commandList from '../../../src/shell/app_commands.json?raw';
import { removeFakeBridge } from '../test/fakeBridge';

type Store = typeof import('./store');

const session = (n: number, extra: Record<string, unknown> = {}) => ({
  accessToken: `access-${n}`,
  refreshToken: `refresh-${n}`,
  user: { id: 'user-1', email: 'ada@example.com' },
  ...extra,
});

// A native session file with a generation, as the desktop host keeps it.
function nativeFile(host: FakeHost, initial: unknown = null, generation = 5) {
  const file = { session: initial, generation, clearFailures: 0 };
  host.handle('load_corvi_session', () => ({ session: file.session, path: 'p', nativeSessionGeneration: file.generation }));
  host.handle('save_corvi_session', ({ request }) => {
    const { session: saved, expectedNativeSessionGeneration: expected } = request as {
      session: unknown;
      expectedNativeSessionGeneration?: number;
    };
    if (expected !== undefined && expected !== file.generation) throw 'Corvi session has changed';
    file.session = saved;
    file.generation += 1;
    return { ok: true, path: 'p', nativeSessionGeneration: file.generation };
  });
  host.handle('clear_corvi_session', ({ expectedNativeSessionGeneration }) => {
    if (file.clearFailures > 0) {
      file.clearFailures -= 1;
      throw 'failed to remove Corvi session: permission denied';
    }
    if (expectedNativeSessionGeneration !== file.generation) throw 'Corvi session has changed';
    const refreshToken = (file.session as { refreshToken?: string } | null)?.refreshToken;
    file.session = null;
    file.generation += 1;
    return { ok: true, path: 'p', nativeSessionGeneration: file.generation, refreshToken };
  });
  return file;
}

let host: FakeHost;

async function freshStore(): Promise<Store> {
  vi.resetModules();
  host = createFakeHost(commandNames(commandList));
  window.__CORVI_BRIDGE__ = host.bridge;
  return import('./store');
}

const calls = (command: string) => host.calls.filter((call) => call.command === command).map((call) => call.args);

beforeEach(() => {
  localStorage.clear();
  // Background failures only warn; the tests look at their effects.
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});
afterEach(() => {
  removeFakeBridge();
  vi.useRealTimers();
});

describe('start-up', () => {
  it('moves a session kept by an older version into the native file', async () => {
    localStorage.setItem('corvi.desktop.session.v1', JSON.stringify(session(1)));
    const store = await freshStore();
    const file = nativeFile(host);
    expect(store.getAuthState().status).toBe('checking');
    await vi.waitFor(() => expect(file.session).toMatchObject({ accessToken: 'access-1' }));
    expect(calls('save_corvi_session')[0]).toMatchObject({ request: { newLogin: true, expectedNativeSessionGeneration: 5 } });
    expect(store.getAuthState().status).toBe('signedIn');
    expect(localStorage.getItem('corvi.desktop.session.v1')).toBeNull();
  });

  it('keeps a sign-in completed before the native file answered', async () => {
    const store = await freshStore();
    const file = nativeFile(host, session(1));
    let answer: (value: unknown) => void = () => {};
    host.handle('load_corvi_session', () => new Promise((resolve) => (answer = resolve)));
    host.handle('backend_auth_email_login', () => session(2));
    store.getAuthState();
    await store.signInWithEmail('ada@example.com', 'pw');
    answer({ session: file.session, nativeSessionGeneration: 5 });
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(store.getAccessToken()).toBe('access-2');
  });
});

describe('sessions in step with the file and the other window', () => {
  it('adopts what the file holds when a save is refused, and signs out when it holds nothing', async () => {
    const store = await freshStore();
    const file = nativeFile(host);
    await vi.waitFor(() => expect(store.getAuthState().status).toBe('signedOut'));
    host.handle('save_corvi_session', () => {
      throw 'Corvi session has changed';
    });
    host.handle('backend_auth_email_login', () => session(1));
    await store.signInWithEmail('ada@example.com', 'pw');
    expect(store.getAuthState().status).toBe('signedIn');
    await vi.waitFor(() => expect(store.getAuthState().status).toBe('signedOut'));
    expect(file.session).toBeNull();
  });

  it('follows notices of the other window: a refresh keeps captured work current, a clear signs out', async () => {
    const store = await freshStore();
    const file = nativeFile(host, session(1));
    await vi.waitFor(() => expect(store.getAccessToken()).toBe('access-1'));
    const captured = store.captureAuthGeneration();

    file.session = session(2);
    host.deliver('corvi-session-changed', { source: 'quick-window', kind: 'refresh' });
    await vi.waitFor(() => expect(store.getAccessToken()).toBe('access-2'));
    expect(store.isAuthGenerationCurrent(captured)).toBe(true);

    // Its own notices and malformed ones are ignored.
    const loads = calls('load_corvi_session').length;
    host.deliver('corvi-session-changed', { source: 'x', kind: 'delete' });
    host.deliver('corvi-session-changed', { kind: 'clear' });
    expect(calls('load_corvi_session')).toHaveLength(loads);

    file.session = null;
    file.generation += 1;
    host.deliver('corvi-session-changed', { source: 'quick-window', kind: 'clear' });
    await vi.waitFor(() => expect(store.getAuthState().status).toBe('signedOut'));
    expect(store.isAuthGenerationCurrent(captured)).toBe(false);
  });

  it('refuses a refresh answered for another generation or another user', async () => {
    const store = await freshStore();
    nativeFile(host, session(1));
    await vi.waitFor(() => expect(store.getAccessToken()).toBe('access-1'));
    host.handle('backend_auth_session_refresh', () => ({ ...session(2), nativeSessionGeneration: 6 }));
    await expect(store.refreshSession()).rejects.toThrow('Corvi session changed during refresh');
    host.handle('backend_auth_session_refresh', () => ({
      ...session(2, { user: { id: 'someone-else' } }),
      nativeSessionGeneration: 5,
    }));
    await expect(store.refreshSession()).rejects.toThrow('Corvi session changed during refresh');

    host.handle('backend_auth_session_refresh', () => ({ ...session(3, { user: undefined }), nativeSessionGeneration: 5 }));
    await expect(store.refreshSession()).resolves.toMatchObject({ accessToken: 'access-3', user: { id: 'user-1' } });
    expect(calls('event:emit').at(-1)).toMatchObject({ event: 'corvi-session-changed', payload: { kind: 'refresh' } });
  });

  it('ignores a profile of another user', async () => {
    const store = await freshStore();
    nativeFile(host, session(1));
    await vi.waitFor(() => expect(store.getAccessToken()).toBe('access-1'));
    store.applyProfile({ corviUserId: 'user-1', nickname: 'Ada L.' });
    expect(store.getCurrentUser()?.displayName).toBe('Ada L.');
    store.applyProfile({ id: 'user-2', nickname: 'Mallory' });
    expect(store.getCurrentUser()?.displayName).toBe('Ada L.');
  });
});

describe('sign-out', () => {
  it('clears the file and revokes the refresh token it held', async () => {
    const store = await freshStore();
    const file = nativeFile(host, session(1));
    await vi.waitFor(() => expect(store.getAccessToken()).toBe('access-1'));
    await store.signOut();
    expect(store.getAuthState().status).toBe('signedOut');
    expect(file.session).toBeNull();
    expect(calls('backend_auth_logout')[0]).toMatchObject({ request: { refreshToken: 'refresh-1' } });
  });

  it('learns the generation first when none is known', async () => {
    const store = await freshStore();
    const file = nativeFile(host, session(1));
    host.handle('load_corvi_session', () => new Promise(() => {}));
    store.getAuthState();
    // The restore never answers, so no generation is known yet.
    host.handle('load_corvi_session', () => ({ session: file.session, nativeSessionGeneration: file.generation }));
    await store.signOut();
    expect(file.session).toBeNull();
  });

  it('retries a failed clear, and shows the stored sign-in when the file cannot be cleared', async () => {
    const store = await freshStore();
    const file = nativeFile(host, session(1));
    await vi.waitFor(() => expect(store.getAccessToken()).toBe('access-1'));
    file.clearFailures = 1;
    await store.signOut();
    expect(file.session).toBeNull();

    file.session = session(2);
    file.generation += 1;
    host.deliver('corvi-session-changed', { source: 'quick-window', kind: 'replace' });
    await vi.waitFor(() => expect(store.getAccessToken()).toBe('access-2'));
    file.clearFailures = 2;
    await expect(store.signOut()).rejects.toThrow(/could not remove the saved sign-in/);
    expect(store.getAccessToken()).toBe('access-2');
    expect(file.session).not.toBeNull();
  });
});

describe('proactive refresh', () => {
  it.each([
    ['4 minutes away', 4 * 60_000, 1],
    ['6 minutes away', 6 * 60_000, 0],
    ['unparsable', Number.NaN, 0],
  ])('with an expiry %s refreshes %i times on the first tick', async (_, inMs, times) => {
    const store = await freshStore();
    const expiry = Number.isNaN(inMs) ? 'soon' : new Date(Date.now() + inMs).toISOString();
    nativeFile(host, session(1, { accessTokenExpiresAt: expiry }));
    await vi.waitFor(() => expect(store.getAccessToken()).toBe('access-1'));
    vi.useFakeTimers();
    const refresh = vi.fn(async () => {});
    const stop = store.startProactiveRefresh({ refresh });
    expect(refresh).toHaveBeenCalledTimes(times);
    stop();
  });

  it('ticks every minute and never overlaps a running refresh', async () => {
    const store = await freshStore();
    nativeFile(host, session(1, { accessTokenExpiresAt: new Date(Date.now() + 60_000).toISOString() }));
    await vi.waitFor(() => expect(store.getAccessToken()).toBe('access-1'));
    vi.useFakeTimers();
    let finish: () => void = () => {};
    const refresh = vi.fn(() => new Promise<void>((resolve) => (finish = resolve)));
    const stop = store.startProactiveRefresh({ refresh });
    await vi.advanceTimersByTimeAsync(60_000);
    expect(refresh).toHaveBeenCalledTimes(1);
    finish();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(refresh).toHaveBeenCalledTimes(2);
    stop();
  });
});

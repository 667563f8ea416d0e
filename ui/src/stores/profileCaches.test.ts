// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { FakeHost } from '../fake-bridge/fakeHost';
import { removeFakeBridge } from '../test/fakeBridge';
import { callsOf, signedInHost } from '../test/signedIn';
import { cachedCredits, cachedReadiness, clearProfileCaches, warmProfileCaches } from './profileCaches';

const connection = (token = 'access-1') => ({ baseUrl: 'https://corvi.example', installationId: 'i', modelId: 'corvi-lite', authorizationToken: token });

let host: FakeHost;
beforeEach(() => {
  vi.useFakeTimers();
  host = signedInHost();
  host.handle('backend_get_credits', () => ({ balance: 10 }));
  host.handle('backend_get_ready', () => ({ ready: true }));
  clearProfileCaches();
});
afterEach(() => {
  removeFakeBridge();
  vi.useRealTimers();
});

describe('profile caches', () => {
  it('shares one fetch, answers from memory for 60 s and fetches again after', async () => {
    const [first, second] = await Promise.all([cachedCredits(connection()), cachedCredits(connection())]);
    expect(first).toEqual({ balance: 10 });
    expect(second).toEqual({ balance: 10 });
    expect(callsOf(host, 'backend_get_credits')).toHaveLength(1);
    expect(callsOf(host, 'backend_get_credits')[0]?.args.request).toEqual({ limit: 1 });

    await vi.advanceTimersByTimeAsync(59_000);
    await cachedCredits(connection());
    expect(callsOf(host, 'backend_get_credits')).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(2_000);
    await cachedCredits(connection());
    expect(callsOf(host, 'backend_get_credits')).toHaveLength(2);
  });

  it('fetches again for a new access token and caches nothing outside the desktop host', async () => {
    await cachedReadiness(connection());
    await cachedReadiness(connection('access-2'));
    expect(callsOf(host, 'backend_get_ready')).toHaveLength(2);

    removeFakeBridge();
    clearProfileCaches();
    expect(await cachedReadiness(connection())).toBeUndefined();
    window.__CORVI_BRIDGE__ = host.bridge;
    await cachedReadiness(connection());
    expect(callsOf(host, 'backend_get_ready')).toHaveLength(3);
  });

  it('keeps both warm every 30 s while signed in, and stops when unsubscribed', async () => {
    let token: string | undefined = 'access-1';
    const stop = warmProfileCaches(() => ({ ...connection(), authorizationToken: token }));
    await vi.advanceTimersByTimeAsync(0);
    expect(callsOf(host, 'backend_get_credits')).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(callsOf(host, 'backend_get_credits')).toHaveLength(2);
    expect(callsOf(host, 'backend_get_ready')).toHaveLength(2);

    token = undefined;
    await vi.advanceTimersByTimeAsync(120_000);
    expect(callsOf(host, 'backend_get_credits')).toHaveLength(2);
    stop();
    token = 'access-1';
    await vi.advanceTimersByTimeAsync(120_000);
    expect(callsOf(host, 'backend_get_credits')).toHaveLength(2);
  });
});

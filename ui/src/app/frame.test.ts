// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeBridge, removeFakeBridge } from '../test/fakeBridge';
import { useAuthStore } from '../session/store';
import { TEST_USER } from '../test/signedIn';
import { startCraftSync } from './craftSync';
import { startLoops } from './loops';
import { interfaceMode } from './mode';

afterEach(() => {
  vi.useRealTimers();
  removeFakeBridge();
});

describe('interface mode', () => {
  it.each([
    ['/index.html', '?mode=quick-corvi', 'quick-corvi'],
    ['/quick-corvi/index.html', '', 'quick-corvi'],
    ['/index.html', '', 'live'],
    ['/', '', 'live'],
    ['/', '?mode=live', 'live'],
  ])('%s%s is %s', (path, query, mode) => expect(interfaceMode(path, query)).toBe(mode));
});

describe('the five loops', () => {
  it('stop in the order 1, 2, 4, 3, 5', () => {
    const stopped: number[] = [];
    const stop = startLoops([1, 2, 3, 4, 5].map((n) => () => () => stopped.push(n)));
    expect(stopped).toEqual([]);
    stop();
    expect(stopped).toEqual([1, 2, 4, 3, 5]);
  });
});

describe('craft-candidate sync', () => {
  beforeEach(() => vi.useFakeTimers());

  it('runs one pass at a time and repeats once for any number of triggers during a pass', async () => {
    const bridge = installFakeBridge();
    useAuthStore.setState({ status: 'signedIn', session: { accessToken: 'a', refreshToken: 'r' }, user: TEST_USER }, true);
    const finishes: (() => void)[] = [];
    bridge.invoke.mockImplementation(async (command) => {
      if (command === 'sync_craft_candidates') await new Promise<void>((resolve) => finishes.push(resolve));
      return null;
    });
    const stop = startCraftSync(60_000);
    const passes = () => bridge.invoke.mock.calls.filter(([command]) => command === 'sync_craft_candidates');
    await vi.advanceTimersByTimeAsync(0);
    expect(passes()).toHaveLength(1);
    expect(passes()[0]![1]).toMatchObject({ accountId: TEST_USER.id });
    window.dispatchEvent(new Event('focus'));
    window.dispatchEvent(new Event('online'));
    window.dispatchEvent(new Event('focus'));
    await vi.advanceTimersByTimeAsync(0);
    expect(passes()).toHaveLength(1);
    finishes.shift()!();
    await vi.advanceTimersByTimeAsync(0);
    expect(passes()).toHaveLength(2);
    finishes.shift()!();
    await vi.advanceTimersByTimeAsync(0);
    expect(passes()).toHaveLength(2);
    stop();
    window.dispatchEvent(new Event('focus'));
    await vi.advanceTimersByTimeAsync(120_000);
    expect(passes()).toHaveLength(2);
  });

  it('does nothing without a signed-in user or outside the desktop host', async () => {
    const stopOutside = startCraftSync();
    await vi.advanceTimersByTimeAsync(0);
    stopOutside();
    const bridge = installFakeBridge();
    useAuthStore.setState({ status: 'signedOut' }, true);
    const stop = startCraftSync();
    await vi.advanceTimersByTimeAsync(0);
    stop();
    expect(bridge.invoke.mock.calls.filter(([command]) => command === 'sync_craft_candidates')).toEqual([]);
  });
});

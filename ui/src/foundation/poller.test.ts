// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { POLL_INTERVAL_MS, startVisibilityPoller } from './poller';

let visibility: DocumentVisibilityState;
let online: boolean | undefined;

beforeEach(() => {
  vi.useFakeTimers();
  visibility = 'visible';
  online = true;
  vi.spyOn(document, 'visibilityState', 'get').mockImplementation(() => visibility);
  vi.spyOn(navigator, 'onLine', 'get').mockImplementation(() => online as boolean);
});

afterEach(() => vi.useRealTimers());

describe('startVisibilityPoller', () => {
  it('ticks on its interval only while visible and online, and at once when shown again', () => {
    const tick = vi.fn();
    const stop = startVisibilityPoller(tick);
    vi.advanceTimersByTime(POLL_INTERVAL_MS);
    expect(tick).toHaveBeenCalledTimes(1);

    visibility = 'hidden';
    vi.advanceTimersByTime(POLL_INTERVAL_MS * 3);
    expect(tick).toHaveBeenCalledTimes(1);
    visibility = 'visible';
    document.dispatchEvent(new Event('visibilitychange'));
    expect(tick).toHaveBeenCalledTimes(2);

    online = false;
    window.dispatchEvent(new Event('focus'));
    expect(tick).toHaveBeenCalledTimes(2);
    online = undefined; // a browser that does not say counts as online
    window.dispatchEvent(new Event('online'));
    expect(tick).toHaveBeenCalledTimes(3);

    stop();
    vi.advanceTimersByTime(POLL_INTERVAL_MS);
    window.dispatchEvent(new Event('focus'));
    expect(tick).toHaveBeenCalledTimes(3);
  });

  it('fires on the extra trigger and unsubscribes it, also when stopped before it was in place', async () => {
    const tick = vi.fn();
    const unsubscribe = vi.fn();
    let fire = () => {};
    const stop = startVisibilityPoller(tick, async (trigger) => {
      fire = trigger;
      return unsubscribe;
    });
    await Promise.resolve();
    fire();
    expect(tick).toHaveBeenCalledTimes(1);
    stop();
    expect(unsubscribe).toHaveBeenCalledOnce();

    let answer: (value: () => void) => void = () => {};
    const late = vi.fn();
    const stopEarly = startVisibilityPoller(tick, () => new Promise((resolve) => (answer = resolve)));
    stopEarly();
    answer(late);
    await Promise.resolve();
    expect(late).toHaveBeenCalledOnce();
  });
});

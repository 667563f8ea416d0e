// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useWorkspaceStore } from '../stores/workspace';
import { initialMembers } from '../stores/workspaceState';
import { startRuntimeStatusPoll } from './polls';

let calls: boolean[];
let finish: (() => void)[];
let focused: boolean;

beforeEach(() => {
  vi.useFakeTimers();
  calls = [];
  finish = [];
  focused = false;
  vi.spyOn(document, 'hasFocus').mockImplementation(() => focused);
  useWorkspaceStore.setState({
    ...initialMembers(),
    refreshRuntimeStatus: (async (options?: { healthOnly?: boolean }) => {
      calls.push(options?.healthOnly === true);
      await new Promise<void>((resolve) => finish.push(resolve));
    }) as never,
  });
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
  useWorkspaceStore.setState(initialMembers());
});

const settleAll = async () => {
  while (finish.length) finish.shift()!();
  await vi.advanceTimersByTimeAsync(0);
};

describe('the runtime-status poll', () => {
  it.each([
    ['unfocused and disconnected', false, false, 2000],
    ['unfocused and connected', false, true, 10_000],
    ['focused and visible', true, false, 1000],
  ])('checks health every so often when %s', async (_name, hasFocus, connected, interval) => {
    focused = hasFocus;
    const stop = startRuntimeStatusPoll(connected);
    await vi.advanceTimersByTimeAsync(interval - 1);
    expect(calls).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(calls).toEqual([true]);
    await settleAll();
    await vi.advanceTimersByTimeAsync(interval);
    expect(calls).toEqual([true, true]);
    stop();
  });

  it('never runs two health checks at once, and a focus gain reads the full status at once', async () => {
    const stop = startRuntimeStatusPoll(false);
    await vi.advanceTimersByTimeAsync(2000);
    expect(calls).toEqual([true]);
    // The check hangs; time passes and nothing else starts.
    await vi.advanceTimersByTimeAsync(20_000);
    expect(calls).toEqual([true]);
    focused = true;
    window.dispatchEvent(new Event('focus'));
    expect(calls).toEqual([true, false]);
    await settleAll();
    await vi.advanceTimersByTimeAsync(1000);
    expect(calls).toEqual([true, false, true]);
    stop();
    await settleAll();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(calls).toHaveLength(3);
  });
});

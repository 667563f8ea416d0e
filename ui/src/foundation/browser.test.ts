// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeBridge, removeFakeBridge } from '../test/fakeBridge';
import { openInSystemBrowser } from './browser';

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  vi.useRealTimers();
  removeFakeBridge();
});

const never = () => new Promise<never>(() => {});

describe('openInSystemBrowser', () => {
  it('answers false outside the desktop host', async () => {
    await expect(openInSystemBrowser('https://example.com')).resolves.toBe(false);
  });

  it('falls back to the application command with the time left, and names a time-out', async () => {
    const bridge = installFakeBridge();
    const started: Record<string, number> = {};
    bridge.invoke.mockImplementation((command) => {
      started[command] = Date.now();
      return never();
    });
    const t0 = Date.now();
    const result = openInSystemBrowser('https://example.com').catch((error: Error) => error.message);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(await result).toBe('System browser could not be opened within 10 seconds.');
    expect(started['open_external_url']! - t0).toBe(4_000);
  });

  it('opens through the fallback when the opener fails, and says so when both fail', async () => {
    const bridge = installFakeBridge();
    bridge.invoke.mockImplementation(async (command) => {
      if (command === 'opener:open_url') throw 'no handler';
      return null;
    });
    await expect(openInSystemBrowser('https://example.com')).resolves.toBe(true);
    expect(bridge.invoke).toHaveBeenLastCalledWith('open_external_url', { url: 'https://example.com' });

    bridge.invoke.mockRejectedValue('refused');
    await expect(openInSystemBrowser('https://example.com')).rejects.toThrow('System browser could not be opened.');
  });
});

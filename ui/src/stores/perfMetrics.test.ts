// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from 'vitest';
import { record, setMetricsEnabled, snapshot } from './perfMetrics';
import { PERF_TURN_PREFIX, turnPerfLogger } from './turnPerf';

afterEach(() => setMetricsEnabled(false));

describe('interface metrics', () => {
  it('keeps the last 500 samples, counts all, and ignores invalid durations', () => {
    setMetricsEnabled(true);
    for (let n = 0; n <= 500; n += 1) record('input.frame', n);
    record('input.frame', -1);
    record('input.frame', Number.NaN);
    const metric = snapshot().metrics['input.frame'];
    expect(metric).toMatchObject({ count: 501, samples: 500, max: 500 });
    expect(window.__CORVI_PERF__?.snapshot().metrics['input.frame']?.count).toBe(501);
  });

  it('computes percentiles by rank and records nothing while off', () => {
    setMetricsEnabled(true);
    for (const value of [4, 1, 3, 2]) record('scroll.frame', value);
    expect(snapshot().metrics['scroll.frame']).toMatchObject({ p50: 2, p95: 4, max: 4 });
    setMetricsEnabled(false);
    record('scroll.frame', 1);
    expect(snapshot().metrics).toEqual({});
    expect(window.__CORVI_PERF__).toBeUndefined();
  });
});

describe('turn performance log', () => {
  it('writes phase lines only when enabled, also when the awaited step fails', async () => {
    const info = vi.spyOn(console, 'info').mockImplementation(() => {});
    const logger = turnPerfLogger(true, performance.now() - 5);
    logger.mark('send');
    logger.execution('host');
    await expect(logger.wait('backend.credits', async () => Promise.reject(new Error('x')))).rejects.toThrow('x');
    turnPerfLogger(false).mark('send');
    const lines = info.mock.calls.map(([line]) => String(line));
    expect(lines).toHaveLength(3);
    expect(lines.every((line) => line.startsWith(PERF_TURN_PREFIX))).toBe(true);
    const [send, execution, credits] = lines.map((line) => JSON.parse(line.slice(PERF_TURN_PREFIX.length)));
    expect(send.sinceSendMs).toBeGreaterThanOrEqual(5);
    expect(execution).toEqual({ phase: 'execution', mode: 'host' });
    expect(credits.phase).toBe('backend.credits');
  });
});

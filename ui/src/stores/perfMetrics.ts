// Rolling duration samples of the running interface (event handling, frame
// latency, render time) that a developer reads through `__CORVI_PERF__`.
export const SAMPLE_LIMIT = 500;

export type EventKind = 'delta' | 'tool';

export interface MetricSummary {
  count: number;
  samples: number;
  p50: number | null;
  p95: number | null;
  max: number | null;
}

export interface MetricsSnapshot {
  schemaVersion: 1;
  enabled: boolean;
  timeOrigin: number;
  capturedAt: string;
  unit: 'ms';
  sampleLimit: number;
  metrics: Record<string, MetricSummary>;
  jsHeapBytes: { used: number; total: number; limit: number } | null;
}

export interface EventTiming {
  kind: EventKind;
  start: number;
  generation: number;
}

declare global {
  interface Window {
    __CORVI_PERF__?: { snapshot: () => MetricsSnapshot; reset: () => void; report: () => MetricsSnapshot };
  }
}

interface Metric {
  values: number[];
  count: number;
}

let enabled = false;
let generation = 0;
const metrics = new Map<string, Metric>();
const pendingFrames = new Map<string, number>();

export function record(name: string, ms: number): void {
  if (!enabled || !Number.isFinite(ms) || ms < 0) return;
  let metric = metrics.get(name);
  if (!metric) metrics.set(name, (metric = { values: [], count: 0 }));
  metric.count += 1;
  metric.values.push(ms);
  if (metric.values.length > SAMPLE_LIMIT) metric.values.shift();
}

const visible = () => typeof document === 'undefined' || document.visibilityState !== 'hidden';

// Two frames: the second runs after the first one was painted.
export function measureFrame(name: string, start: number): void {
  if (!enabled || typeof requestAnimationFrame !== 'function' || !visible() || pendingFrames.has(name)) return;
  const at = generation;
  const first = requestAnimationFrame(() => {
    const second = requestAnimationFrame(() => {
      pendingFrames.delete(name);
      if (generation === at && visible()) record(name, performance.now() - start);
    });
    pendingFrames.set(name, second);
  });
  pendingFrames.set(name, first);
}

// Cancels every pending frame measurement; one begun before is discarded.
export function resetPendingMeasurements(): void {
  for (const id of pendingFrames.values()) cancelAnimationFrame(id);
  pendingFrames.clear();
  generation += 1;
}

export function startEventTiming(type: string): EventTiming | undefined {
  const kind: EventKind | undefined =
    type === 'conversation.message.delta' ? 'delta' : type.startsWith('tool.') ? 'tool' : undefined;
  return kind && enabled ? { kind, start: performance.now(), generation } : undefined;
}

export function finishEventTiming(timing: EventTiming | undefined, conversationShown: boolean): void {
  if (!timing || timing.generation !== generation) return;
  record(`event.${timing.kind}.handle`, performance.now() - timing.start);
  if (conversationShown) measureFrame(`event.${timing.kind}.frame`, timing.start);
}

function percentile(sorted: readonly number[], fraction: number): number | null {
  return sorted.length === 0 ? null : (sorted[Math.ceil(sorted.length * fraction) - 1] ?? null);
}

function heap(): MetricsSnapshot['jsHeapBytes'] {
  const memory = (performance as { memory?: { usedJSHeapSize: number; totalJSHeapSize: number; jsHeapSizeLimit: number } })
    .memory;
  return enabled && memory
    ? { used: memory.usedJSHeapSize, total: memory.totalJSHeapSize, limit: memory.jsHeapSizeLimit }
    : null;
}

export function snapshot(): MetricsSnapshot {
  const summaries: Record<string, MetricSummary> = {};
  for (const [name, metric] of metrics) {
    const sorted = [...metric.values].sort((a, b) => a - b);
    summaries[name] = {
      count: metric.count,
      samples: sorted.length,
      p50: percentile(sorted, 0.5),
      p95: percentile(sorted, 0.95),
      max: sorted.at(-1) ?? null,
    };
  }
  return {
    schemaVersion: 1,
    enabled,
    timeOrigin: performance.timeOrigin,
    capturedAt: new Date().toISOString(),
    unit: 'ms',
    sampleLimit: SAMPLE_LIMIT,
    metrics: summaries,
    jsHeapBytes: heap(),
  };
}

export function reset(): void {
  metrics.clear();
  resetPendingMeasurements();
}

function report(): MetricsSnapshot {
  const taken = snapshot();
  console.table(taken.metrics);
  console.info('Corvi performance', taken);
  return taken;
}

// Turning metrics off empties them; the window property exists only while on.
export function setMetricsEnabled(on: boolean): void {
  if (on === enabled) return;
  enabled = on;
  if (on) {
    window.__CORVI_PERF__ = { snapshot, reset, report };
  } else {
    reset();
    delete window.__CORVI_PERF__;
  }
}

export const metricsEnabled = () => enabled;

// One logger per turn: a line per phase, for developers, when developer mode
// is on.
import { perfLogTurn } from '../foundation/native';

export const PERF_TURN_PREFIX = 'CORVI_PERF_TURN ';

export interface TurnPerfLogger {
  enabled: boolean;
  startedAtMs: number;
  mark(phase: string, from?: number): void;
  execution(mode: string): void;
  wait<T>(phase: string, operation: () => Promise<T>): Promise<T>;
}

function write(record: Record<string, unknown>): void {
  const line = PERF_TURN_PREFIX + JSON.stringify(record);
  console.info(line);
  perfLogTurn(line).catch(() => {});
}

export function turnPerfLogger(enabled: boolean, sendMoment: number = performance.now()): TurnPerfLogger {
  const startedAtMs = Math.round(performance.timeOrigin + sendMoment);
  const mark = (phase: string, from: number = sendMoment) => {
    if (!enabled) return;
    const now = performance.now();
    write({ phase, ms: now - from, sinceSendMs: now - sendMoment });
  };
  return {
    enabled,
    startedAtMs,
    mark,
    execution: (mode) => {
      if (enabled) write({ phase: 'execution', mode });
    },
    wait: async (phase, operation) => {
      const start = performance.now();
      try {
        return await operation();
      } finally {
        mark(phase, start);
      }
    },
  };
}

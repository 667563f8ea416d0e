import { describe, expect, it } from 'vitest';
import { EventOrder, type ToolExecution } from './eventOrder';
import type { HarnessEvent } from './harnessEvents';

const event = (sequence: number, generation = 1, type = 'assistant.delta'): HarnessEvent => ({
  sessionId: 's',
  runId: 'r',
  generation,
  sequence,
  type,
  payload: {},
});

function handled(mode: ToolExecution, arrivals: HarnessEvent[], cursor?: { generation: number; sequence: number }) {
  const order = new EventOrder(cursor, () => mode);
  return arrivals.flatMap((arrival) => order.accept(arrival)).map((item) => [item.generation, item.sequence]);
}

describe('EventOrder', () => {
  it.each([
    ['handles 5, 7, 6 as 5, 6, 7', 'host', [event(5), event(7), event(6)], [[1, 5], [1, 6], [1, 7]]],
    ['holds 7 back behind the missing 6', 'host', [event(5), event(7), event(8)], [[1, 5]]],
    ['drops what the cursor already passed', 'host', [event(5), event(5), event(4), event(6)], [[1, 5], [1, 6]]],
    ['starts again at a new generation, even with a lower sequence', 'host', [event(5), event(7), event(2, 2), event(3, 2)], [[1, 5], [2, 2], [2, 3]]],
    ['hands webview events on as they come, dropping an equal sequence', 'webview', [event(5), event(7), event(7), event(6)], [[1, 5], [1, 7]]],
  ] as const)('%s', (_name, mode, arrivals, expected) => {
    expect(handled(mode, [...arrivals])).toEqual(expected);
  });

  it('waits for the event after a restored cursor and hands on an event without a sequence at once', () => {
    const order = new EventOrder({ generation: 1, sequence: 10 }, () => 'host');
    expect(order.accept(event(12))).toEqual([]);
    expect(order.accept({ sessionId: 's', type: 'session.ready', payload: {} })).toHaveLength(1);
    expect(order.accept(event(11)).map((item) => item.sequence)).toEqual([11, 12]);
  });
});

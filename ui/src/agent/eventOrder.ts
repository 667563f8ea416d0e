// The order in which one listener handles a session's harness events.
import type { HarnessEvent } from './harnessEvents';

export interface Cursor {
  generation: number;
  sequence: number;
}

export type ToolExecution = 'host' | 'webview';

// One listener's ordering: in host mode events are handed on strictly by
// sequence (a gap holds back everything after it); in webview mode in arrival
// order, older ones dropped. A new generation starts the count again.
export class EventOrder {
  private readonly held = new Map<number, HarnessEvent>();

  constructor(
    public cursor: Cursor | undefined,
    private readonly mode: () => ToolExecution | undefined,
  ) {}

  // The events that may be handled now, in order.
  accept(event: HarnessEvent): HarnessEvent[] {
    const { generation, sequence } = event;
    if (generation === undefined || sequence === undefined) return [event];
    const cursor = this.cursor;
    if (cursor && (generation < cursor.generation || (generation === cursor.generation && sequence <= cursor.sequence))) {
      return [];
    }
    if (this.mode() !== 'host') {
      this.cursor = { generation, sequence };
      return [event];
    }
    if (!cursor || cursor.generation !== generation) {
      this.held.clear();
      this.cursor = { generation, sequence: sequence - 1 };
    }
    this.held.set(sequence, event);
    const ready: HarnessEvent[] = [];
    for (let next = this.held.get(this.cursor!.sequence + 1); next; next = this.held.get(this.cursor!.sequence + 1)) {
      this.held.delete(next.sequence!);
      this.cursor = { generation, sequence: next.sequence! };
      ready.push(next);
    }
    return ready;
  }
}

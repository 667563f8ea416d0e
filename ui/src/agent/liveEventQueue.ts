// The live events of a running turn, applied to the page in batches: the
// first event of a burst goes on at once; what follows while a frame is due
// waits for it and goes on in one batch, in the order it came. A window that
// is hidden gets no animation frames, so a timer stands in for the frame.
// Progress reports of one tool call or one subagent, which nothing joins on
// the way here and whose view shows only the latest, are folded within a
// batch to the latest; nothing else is dropped or moved.
import type { ConversationEvent } from '../conversation/model';
import { asObject, text } from '../conversation/values';

export const HIDDEN_FRAME_MS = 100;

// Runs `work` at the next frame; the function it gives cancels that.
export type FrameScheduler = (work: () => void) => () => void;

// The next animation frame, or the timer when that comes first (always so in a hidden window).
export const nextFrame: FrameScheduler = (work) => {
  let done = false;
  const once = () => {
    if (done) return;
    done = true;
    cancelAnimationFrame(frame);
    clearTimeout(timer);
    work();
  };
  const frame = typeof requestAnimationFrame === 'function' ? requestAnimationFrame(once) : 0;
  const timer = setTimeout(once, HIDDEN_FRAME_MS);
  return () => {
    done = true;
    if (typeof cancelAnimationFrame === 'function') cancelAnimationFrame(frame);
    clearTimeout(timer);
  };
};

// What a progress report is of ("tool:<call>", "agent:<id>"); undefined for other events.
function progressOf(event: ConversationEvent): string | undefined {
  if (event.type === 'tool.progress') return `tool:${text(event.callId) ?? ''}`;
  if (event.type === 'subagent.progress') return `agent:${text(asObject(event.subagent)?.id) ?? ''}`;
  return undefined;
}

// What an event other than a progress report tells of a call or a subagent,
// after which an earlier report of it is no longer the latest.
function subjectOf(event: ConversationEvent): string[] {
  const call = text(event.callId) ?? text(asObject(event.call)?.id);
  const agent = text(asObject(event.subagent)?.id);
  return [...(call ? [`tool:${call}`] : []), ...(agent ? [`agent:${agent}`] : [])];
}

export class LiveEventQueue {
  // Null where a report was folded into a later one.
  private queued: (ConversationEvent | null)[] = [];
  private folded: ConversationEvent[] = [];
  private lastReport = new Map<string, number>();
  private cancelFrame: (() => void) | undefined;

  // `apply` takes each batch in order and the reports folded away meanwhile.
  constructor(
    private readonly apply: (events: ConversationEvent[], folded: ConversationEvent[]) => void,
    private readonly schedule: FrameScheduler = nextFrame,
  ) {}

  push(event: ConversationEvent): void {
    if (!this.cancelFrame) {
      // Nothing is due: this one goes on now, and a frame is awaited before the next.
      this.apply([event], []);
      this.awaitFrame();
      return;
    }
    const report = progressOf(event);
    if (report !== undefined) {
      const earlier = this.lastReport.get(report);
      if (earlier !== undefined) {
        this.folded.push(this.queued[earlier]!);
        this.queued[earlier] = null;
      }
      this.lastReport.set(report, this.queued.length);
    } else {
      for (const subject of subjectOf(event)) this.lastReport.delete(subject);
    }
    this.queued.push(event);
  }

  // Applies what waits, at once.
  flush(): void {
    const events = this.queued.filter((event): event is ConversationEvent => event !== null);
    const folded = this.folded;
    this.queued = [];
    this.folded = [];
    this.lastReport.clear();
    if (events.length > 0 || folded.length > 0) this.apply(events, folded);
  }

  // Applies what waits and stops awaiting frames.
  close(): void {
    this.cancelFrame?.();
    this.cancelFrame = undefined;
    this.flush();
  }

  private awaitFrame(): void {
    this.cancelFrame = this.schedule(() => {
      this.cancelFrame = undefined;
      if (this.queued.length === 0 && this.folded.length === 0) return;
      this.flush();
      this.awaitFrame();
    });
  }
}

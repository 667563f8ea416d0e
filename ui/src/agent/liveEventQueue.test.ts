import { afterEach, describe, expect, it, vi } from 'vitest';
import type { ConversationEvent } from '../conversation/model';
import { HIDDEN_FRAME_MS, LiveEventQueue, nextFrame } from './liveEventQueue';

const delta = (n: number): ConversationEvent => ({ type: 'conversation.message.delta', delta: `${n} `, messageId: 'm', key: `d${n}` });
const toolProgress = (call: string, progress: number): ConversationEvent => ({ type: 'tool.progress', callId: call, progress });
const agentProgress = (id: string, step: string): ConversationEvent => ({ type: 'subagent.progress', subagent: { id, currentTool: step } });
const toolDone = (call: string): ConversationEvent => ({ type: 'tool.completed', callId: call });

// A queue on frames the test runs by hand; what each batch applied.
function queueOnFrames() {
  const frames: (() => void)[] = [];
  const batches: ConversationEvent[][] = [];
  const folded: ConversationEvent[] = [];
  const queue = new LiveEventQueue(
    (events, away) => {
      batches.push(events);
      folded.push(...away);
    },
    (work) => {
      frames.push(work);
      return () => frames.splice(frames.indexOf(work), 1);
    },
  );
  const frame = () => frames.shift()?.();
  return { queue, batches, folded, frame, frames };
}

describe('live event queue', () => {
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });

  it('applies the first event at once and the rest of a burst in one batch per frame, in order', () => {
    const { queue, batches, frame, frames } = queueOnFrames();
    for (const n of [0, 1, 2, 3]) queue.push(delta(n));
    expect(batches).toEqual([[delta(0)]]);
    frame();
    queue.push(delta(4));
    frame();
    expect(batches).toEqual([[delta(0)], [delta(1), delta(2), delta(3)], [delta(4)]]);
    // A frame with nothing to apply ends the burst: the next event goes on at once.
    frame();
    expect(frames).toEqual([]);
    queue.push(delta(5));
    expect(batches.at(-1)).toEqual([delta(5)]);
    // Closing applies what waits and awaits no frame.
    queue.push(delta(6));
    queue.close();
    expect(batches.at(-1)).toEqual([delta(6)]);
    expect(frames).toEqual([]);
    expect(batches.flat()).toEqual([0, 1, 2, 3, 4, 5, 6].map(delta));
  });

  it.each([
    {
      name: 'reports of one call fold to the latest, in its place',
      pushed: [toolProgress('a', 0.1), delta(1), toolProgress('a', 0.2), delta(2), toolProgress('a', 0.3)],
      applied: [delta(1), delta(2), toolProgress('a', 0.3)],
    },
    {
      name: 'reports of other calls and subagents stay apart',
      pushed: [toolProgress('a', 0.1), toolProgress('b', 0.1), agentProgress('s', 'one'), agentProgress('t', 'one'), agentProgress('s', 'two')],
      applied: [toolProgress('a', 0.1), toolProgress('b', 0.1), agentProgress('t', 'one'), agentProgress('s', 'two')],
    },
    {
      name: 'a report before its call ended is not folded into one after',
      pushed: [toolProgress('a', 0.9), toolDone('a'), toolProgress('a', 0.1), toolProgress('a', 0.2)],
      applied: [toolProgress('a', 0.9), toolDone('a'), toolProgress('a', 0.2)],
    },
  ])('$name', ({ pushed, applied }) => {
    const { queue, batches, folded, frame } = queueOnFrames();
    queue.push(delta(0));
    for (const event of pushed) queue.push(event);
    frame();
    expect(batches).toEqual([[delta(0)], applied]);
    // What was folded away is handed on too, so nothing is counted as never applied.
    expect(folded).toHaveLength(pushed.length - applied.length);
    expect([...folded, ...applied].sort((a, b) => JSON.stringify(a).localeCompare(JSON.stringify(b)))).toEqual(
      [...pushed].sort((a, b) => JSON.stringify(a).localeCompare(JSON.stringify(b))),
    );
  });

  it('a hidden window, which gets no animation frames, has its batch applied by the timer', () => {
    vi.useFakeTimers();
    const frames: FrameRequestCallback[] = [];
    vi.stubGlobal('requestAnimationFrame', (work: FrameRequestCallback) => frames.push(work));
    vi.stubGlobal('cancelAnimationFrame', vi.fn());
    const batches: ConversationEvent[][] = [];
    const queue = new LiveEventQueue((events) => batches.push(events), nextFrame);
    queue.push(delta(0));
    queue.push(delta(1));
    vi.advanceTimersByTime(HIDDEN_FRAME_MS - 1);
    expect(batches).toEqual([[delta(0)]]);
    vi.advanceTimersByTime(1);
    expect(batches).toEqual([[delta(0)], [delta(1)]]);
    // A frame that comes after all applies nothing twice; a visible window's
    // frame goes first and the timer then does nothing.
    frames.splice(0).forEach((work) => work(0));
    queue.push(delta(2));
    queue.push(delta(3));
    frames.splice(0).forEach((work) => work(0));
    expect(batches).toEqual([[delta(0)], [delta(1)], [delta(2)], [delta(3)]]);
    vi.advanceTimersByTime(HIDDEN_FRAME_MS);
    expect(batches).toHaveLength(4);
  });
});

// @vitest-environment jsdom
// What a live event of the running turn draws again: only that turn. The
// views are memoised; these cases hold the thread and the turn to props that
// stay the same for what did not change.
import { cleanup, render } from '@testing-library/react';
import { memo } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { ConversationEvent } from '../conversation/model';
import { deriveThreadState } from '../conversation/thread';
import { ConversationThread } from './Thread';
import { cutTurns } from './turns';

const drawn = vi.hoisted(() => ({ turns: [] as string[], userMessages: [] as string[] }));

vi.mock('./TurnView', async (original) => {
  const actual = await original<typeof import('./TurnView')>();
  // The thread's own test double: memoised as the real view is.
  const CountedTurn = memo(function CountedTurn(props: Parameters<typeof actual.TurnView>[0]) {
    drawn.turns.push(props.turn.key);
    return <actual.TurnView {...props} />;
  });
  return { ...actual, TurnView: CountedTurn };
});

vi.mock('./MessageViews', async (original) => {
  const actual = await original<typeof import('./MessageViews')>();
  const CountedUserMessage = memo(function CountedUserMessage(props: Parameters<typeof actual.UserMessageView>[0]) {
    drawn.userMessages.push(props.text);
    return <actual.UserMessageView {...props} />;
  });
  return { ...actual, UserMessageView: CountedUserMessage };
});

const at = (second: number) => new Date(Date.UTC(2026, 0, 1, 12, 0, second)).toISOString();
const finished: ConversationEvent[] = [
  { type: 'conversation.message', role: 'user', text: 'first', createdAt: at(0) },
  { type: 'conversation.message', role: 'assistant', text: 'The first answer.', messageId: 'a1', createdAt: at(1) },
  { type: 'task.completed', result: { title: 'Done', summary: '', kind: 'turn', affectedItems: [], stats: [], followUps: [], completedAt: at(1) } },
] as ConversationEvent[];
const running: ConversationEvent[] = [
  ...finished,
  { type: 'conversation.message', role: 'user', text: 'second', createdAt: at(2) },
  { type: 'tool.started', call: { id: 'read', name: 'get_project_info', arguments: {}, startedAt: at(2) } },
] as ConversationEvent[];
const event = { type: 'tool.completed', callId: 'read', result: { ok: true, summary: 'Read.' }, createdAt: at(3) } as ConversationEvent;

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] });
  vi.setSystemTime(Date.parse(at(4)));
  vi.spyOn(HTMLElement.prototype, 'clientHeight', 'get').mockReturnValue(800);
  vi.spyOn(HTMLElement.prototype, 'clientWidth', 'get').mockReturnValue(800);
  drawn.turns = [];
  drawn.userMessages = [];
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe('a live event of the running turn', () => {
  it('draws only that turn again, though the host hands new callbacks with each render', () => {
    const thread = (events: ConversationEvent[]) => (
      <ConversationThread state={deriveThreadState(events)} conversationId="c" running onFollowUp={() => {}} onRecovery={() => {}} />
    );
    const { rerender } = render(thread(running));
    const [first, second] = cutTurns(deriveThreadState(running)).map((turn) => turn.key);
    expect(drawn.turns).toEqual([first, second]);
    rerender(thread([...running, event]));
    expect(drawn.turns).toEqual([first, second, second]);
  });

  it('leaves the prompt of the running turn as it was drawn', () => {
    const { rerender } = render(<ConversationThread state={deriveThreadState(running)} conversationId="c" running />);
    expect(drawn.userMessages).toEqual(['first', 'second']);
    rerender(<ConversationThread state={deriveThreadState([...running, event])} conversationId="c" running />);
    expect(drawn.userMessages).toEqual(['first', 'second']);
  });
});

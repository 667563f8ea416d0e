// @vitest-environment jsdom
import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { ConversationEvent, ConversationRecord } from '../conversation/model';
import * as thread from '../conversation/thread';
import { applyConversationEvent, useWorkspaceStore } from './workspace';
import { initialMembers } from './workspaceState';

vi.mock('../conversation/thread', async (original) => {
  const actual = await original<typeof import('../conversation/thread')>();
  return { ...actual, deriveThreadState: vi.fn(actual.deriveThreadState) };
});
const derive = vi.mocked(thread.deriveThreadState);

const at = '2026-01-01T00:00:00.000Z';
const record = (id: string, events: ConversationEvent[]): ConversationRecord => ({
  id,
  title: id,
  modelId: 'corvi-lite',
  corviAvatar: 'corvi',
  status: 'idle',
  createdAt: at,
  updatedAt: at,
  events,
});
const delta = (n: number): ConversationEvent => ({ type: 'conversation.message.delta', role: 'assistant', delta: `w${n} `, messageId: 'm1' });
const hidden = () => useWorkspaceStore.getState().sessions.find((item) => item.id === 'running')!;

beforeEach(() => {
  const shown = record('shown', [{ type: 'conversation.message', role: 'user', text: 'hello' }]);
  const running = record('running', [{ type: 'conversation.message', role: 'user', text: 'go', createdAt: at }]);
  useWorkspaceStore.setState({
    ...initialMembers(),
    sessions: [shown, running],
    activeSessionId: 'shown',
    state: thread.deriveThreadState(shown.events),
  });
  derive.mockClear();
});

describe('live events of a conversation not shown', () => {
  it('apply on the thread the last event left, deriving it whole at most once, to what opening it derives', () => {
    for (let n = 0; n < 50; n += 1) applyConversationEvent(delta(n), 'running', 'none');
    expect(derive.mock.calls.length).toBeLessThanOrEqual(1);
    const applied = hidden();
    expect(applied.events).toHaveLength(51);
    const opened = thread.deriveThreadState(applied.events);
    expect(opened.streamingAssistantMessage).toMatchObject({ role: 'assistant', text: Array.from({ length: 50 }, (_, n) => `w${n} `).join('') });
    expect(applied.status).toBe(thread.conversationStatus(opened, false));
  });

  it('derive again once the record holds a list no event produced', () => {
    applyConversationEvent(delta(0), 'running', 'none');
    const replaced = [{ type: 'conversation.message', role: 'user', text: 'edited', createdAt: at }] as ConversationEvent[];
    useWorkspaceStore.setState({ sessions: [useWorkspaceStore.getState().sessions[0]!, record('running', replaced)] });
    derive.mockClear();
    applyConversationEvent(delta(1), 'running', 'none');
    expect(derive).toHaveBeenCalledTimes(1);
    expect(hidden().events.map((event) => event.text ?? event.delta)).toEqual(['edited', 'w1 ']);
  });

  it('take over the thread the conversation had while it was shown', () => {
    useWorkspaceStore.setState({ activeSessionId: 'running', state: thread.deriveThreadState(hidden().events) });
    applyConversationEvent(delta(0), 'running', 'none');
    useWorkspaceStore.setState({ activeSessionId: 'shown' });
    derive.mockClear();
    applyConversationEvent(delta(1), 'running', 'none');
    expect(derive).not.toHaveBeenCalled();
    expect(hidden().events).toHaveLength(3);
  });
});

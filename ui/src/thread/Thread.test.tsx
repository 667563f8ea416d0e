// @vitest-environment jsdom
import { act, cleanup, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { ConversationEvent } from '../conversation/model';
import { deriveThreadState } from '../conversation/thread';
import { useWorkspaceStore } from '../stores/workspace';
import { initialMembers } from '../stores/workspaceState';
import { ConversationThread } from './Thread';

const START = Date.parse('2026-01-01T12:00:00Z');

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] });
  vi.setSystemTime(START + 5_000);
  // The virtual list draws what fits in a measured area; jsdom measures nothing.
  vi.spyOn(HTMLElement.prototype, 'clientHeight', 'get').mockReturnValue(800);
  vi.spyOn(HTMLElement.prototype, 'clientWidth', 'get').mockReturnValue(800);
  useWorkspaceStore.setState({ settings: { ...useWorkspaceStore.getState().settings, developerMode: true } });
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  useWorkspaceStore.setState(initialMembers());
});

describe('the thread clock', () => {
  it('ticks every second in earlier turns too while the latest turn runs', async () => {
    const at = (ms: number) => new Date(START + ms).toISOString();
    const events: ConversationEvent[] = [
      { type: 'conversation.message', role: 'user', text: 'first', createdAt: at(0) },
      { type: 'tool.started', call: { id: 'slow', name: 'run_shell', arguments: { cmd: 'render' }, startedAt: at(0) } },
      { type: 'conversation.message', role: 'user', text: 'second', createdAt: at(1_000) },
    ] as ConversationEvent[];
    render(<ConversationThread state={deriveThreadState(events)} conversationId="c" running />);
    const first = () => screen.getAllByTestId('thread-turn')[0]!.textContent ?? '';
    await act(async () => void (await vi.advanceTimersByTimeAsync(1_000)));
    expect(first()).toContain('Run Shell6.0s');
    await act(async () => void (await vi.advanceTimersByTimeAsync(1_000)));
    expect(first()).toContain('Run Shell7.0s');
  });
});

import { describe, expect, it } from 'vitest';
import { mapHarnessEvent } from './harnessEvents';

describe('mapHarnessEvent', () => {
  const map = (type: string, payload: Record<string, unknown>) =>
    mapHarnessEvent({ sessionId: 's', runId: 'r', generation: 1, sequence: 3, type, payload });

  it('maps streamed text, tools and the end of a turn into interface events', () => {
    expect(map('assistant.delta', { delta: 'Hi', messageId: 'm' })[0]).toMatchObject({
      type: 'conversation.message.delta',
      delta: 'Hi',
      messageId: 'm',
      key: 's:r:3',
    });
    expect(map('tool.started', { toolCallId: 'c', toolName: 'get_comp', preparing: true })[0]).toMatchObject({
      type: 'tool.started',
      call: { id: 'c', name: 'get_comp', preparing: true },
    });
    expect(map('turn.completed', { stopReason: 'error_max_turns', summary: 'Done' })[0]).toMatchObject({ type: 'task.completed' });
    expect(map('error', { code: 'X', message: 'Broke' })[0]).toMatchObject({ type: 'task.failed' });
  });

  it.each([
    ['a skill name starting with a digit', 'skill.learned', { skill: { name: '1abc', displayName: 'A', summary: 'B' } }, 0],
    ['a learned skill', 'skill.learned', { skill: { name: 'abc', displayName: 'A', summary: 'B' } }, 1],
    ['an unknown type', 'session.state', { revision: 2 }, 0],
    ['a compacted context', 'context.compacted', {}, 1],
  ])('gives %s %i events', (_name, type, payload, count) => {
    expect(map(type, payload)).toHaveLength(count);
  });

  it('shows a plan-approval question as a request without questions', () => {
    const planApproval = { planId: 'p', steps: [] };
    expect(map('client_tool.request', { requestId: 'q', phase: 'approval', question: { title: 'Plan', planApproval } })).toEqual([
      { type: 'user_input.requested', request: { id: 'q', title: 'Plan', questions: [], planApproval } },
    ]);
  });
});

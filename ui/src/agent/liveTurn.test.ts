// @vitest-environment jsdom
import { afterEach, describe, expect, it } from 'vitest';
import type { ConversationEvent, ConversationRecord } from '../conversation/model';
import { deriveThreadState } from '../conversation/thread';
import { workspaceApi } from '../stores/workspace';
import { previousConversationSummary } from './liveTurn';

const user = (text: string, messageId: string): ConversationEvent => ({ type: 'conversation.message', role: 'user', text, messageId });
const answer = (text: string): ConversationEvent => ({ type: 'conversation.message', role: 'assistant', text, messageId: `a-${text}` });
const toolDone: ConversationEvent[] = [
  { type: 'tool.started', callId: 'c1', call: { id: 'c1', name: 'get_project_info', arguments: {} } },
  { type: 'tool.completed', callId: 'c1', result: { summary: 'Read the tree' } },
];
const failed: ConversationEvent = {
  type: 'task.failed',
  error: { title: 'Task failed', message: 'Runtime crashed mid-edit', recoveryActions: ['retry'] },
};
const revivedPlan: ConversationEvent = {
  type: 'plan.updated',
  planId: 'p1',
  title: 'Title pass',
  planStatus: 'active',
  steps: [{ id: 's1', label: 'Rename the title', kind: 'edit', state: 'pending', status: 'pending' }],
};

const conversation = (events: ConversationEvent[], extra: Partial<ConversationRecord> = {}) =>
  ({ id: 'c', title: 'c', events, ...extra }) as unknown as ConversationRecord;

// The lines between the header and the footer.
const lines = (summary: string) => summary.split('\n').slice(1, -1);

describe('the earlier-conversation summary', () => {
  it.each([
    {
      name: 'a failed turn then the message just sent',
      events: [user('Move the title', 'r1'), ...toolDone, failed, user('Retry', 'r2')],
      sent: 'r2',
      expected: [
        { role: 'user', text: 'Move the title', attachments: [] },
        { toolResult: 'Read the tree' },
        { failure: 'Runtime crashed mid-edit' },
      ],
    },
    {
      name: 'a revived plan stored after the message just sent',
      events: [user('Plan the title', 'r1'), answer('Plan ready'), failed, user('Continue', 'r2'), revivedPlan],
      sent: 'r2',
      expected: [
        { role: 'user', text: 'Plan the title', attachments: [] },
        { role: 'assistant', text: 'Plan ready', attachments: [] },
        { failure: 'Runtime crashed mid-edit' },
      ],
    },
    {
      name: 'no id given: the last user message is the one just sent',
      events: [user('First', 'r1'), answer('One'), user('Second', 'r2'), revivedPlan],
      sent: undefined,
      expected: [
        { role: 'user', text: 'First', attachments: [] },
        { role: 'assistant', text: 'One', attachments: [] },
      ],
    },
  ])('$name', ({ events, sent, expected }) => {
    expect(lines(previousConversationSummary(conversation(events), sent)).map((line) => JSON.parse(line))).toEqual(expected);
  });

  describe('with the conversation shown', () => {
    const shownBefore = workspaceApi.getState();
    afterEach(() => workspaceApi.setState({ activeSessionId: shownBefore.activeSessionId, state: shownBefore.state }));
    // An answer revised by a later one with its id: deriving keeps one line for both.
    const revised: ConversationEvent = { type: 'conversation.message', role: 'assistant', text: 'Revised', messageId: 'a-One' };
    const events = [user('Move the title', 'r1'), answer('One'), revised, ...toolDone, failed, user('Retry', 'r2'), revivedPlan];

    it('reads the list of the thread the window keeps as it is, and derives any other list', () => {
      const derived = previousConversationSummary(conversation(events), 'r2');
      expect(lines(derived)).toContain(JSON.stringify({ role: 'assistant', text: 'Revised', attachments: [] }));
      const kept = deriveThreadState(events);
      workspaceApi.setState({ activeSessionId: 'c', state: kept });
      expect(previousConversationSummary(conversation(kept.events), 'r2')).toBe(derived);
      expect(previousConversationSummary(conversation(events), 'r2')).toBe(derived);
    });
  });

  it('keeps the last twelve lines before the message just sent', () => {
    const answers = Array.from({ length: 14 }, (_, n) => answer(`Answer ${n}`));
    const summary = lines(previousConversationSummary(conversation([user('Start', 'r1'), ...answers, user('Next', 'r2')]), 'r2'));
    expect(summary.map((line) => JSON.parse(line).text)).toEqual(answers.slice(2).map((event) => event.text));
  });

  it('is empty for a first message and for a conversation that resumes its session', () => {
    expect(previousConversationSummary(conversation([user('Only', 'r1')]), 'r1')).toBe('');
    expect(previousConversationSummary(conversation([user('First', 'r1'), failed, user('Again', 'r2')], { sdkSessionId: 's' }), 'r2')).toBe('');
  });
});

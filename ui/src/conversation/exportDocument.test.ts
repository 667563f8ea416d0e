import { describe, expect, it } from 'vitest';
import { conversationMarkdown, cutBrief } from './exportDocument';
import type { ConversationEvent, ConversationRecord, SubagentRecord } from './model';

const conversation = (events: ConversationEvent[], extra: Partial<ConversationRecord> = {}): ConversationRecord => ({
  id: 'c1',
  title: 'Export me',
  modelId: 'corvi-lite',
  corviAvatar: 'corvi',
  status: 'done',
  createdAt: '2026-01-01T00:00:00.000Z',
  updatedAt: '2026-01-01T00:01:00.000Z',
  events,
  ...extra,
});
const header = [
  '# Export me',
  '',
  '- Session ID: c1',
  '- Server Conversation ID: local-only',
  '- Server Response ID: none',
  '- Server Run ID: none',
  '- Status: done',
  '- Created: 2026-01-01T00:00:00.000Z',
  '- Updated: 2026-01-01T00:01:00.000Z',
  '',
  '---',
  '',
];
const delta = (text: string, messageId?: string): ConversationEvent => ({
  type: 'conversation.message.delta',
  role: 'assistant',
  delta: text,
  createdAt: '2026-01-01T00:00:01.000Z',
  ...(messageId ? { messageId } : {}),
});

describe('the conversation export', () => {
  it('writes streamed deltas without a final message under one Agent heading', () => {
    const markdown = conversationMarkdown(
      conversation([{ type: 'conversation.message', role: 'user', text: ' Hi ', createdAt: 'x' }, delta('Hel'), delta('lo')]),
    );
    expect(markdown).toBe([...header, '## User', '', 'Hi', '', '## Agent', '', 'Hello'].join('\n') + '\n');
  });

  it('writes a final message once instead of its deltas, and a tool call and result with safe fences', () => {
    const markdown = conversationMarkdown(
      conversation([
        delta('draft', 'm1'),
        { type: 'conversation.message', role: 'assistant', text: 'Final', messageId: 'm1', createdAt: 'x' },
        { type: 'tool.started', call: { id: 't1', name: 'Read', arguments: { file_path: '/a' } } },
        { type: 'tool.completed', callId: 't1', result: { summary: 'Read', output: 'has ``` and ````' } },
      ]),
    );
    expect(markdown).not.toContain('draft');
    expect(markdown).toContain('## Agent\n\nFinal\n\n## Agent Tool Call\n\n- Tool: Read file\n- Tool Name: Read\n- Call ID: t1\n\nCall details:\n```json\n');
    expect(markdown).toContain('Result details:\n`````json\n{\n  "summary": "Read",\n  "output": "has ``` and ````"\n}\n`````');
  });

  it('gives a subagent known only from a background record its section at the end', () => {
    const agent: SubagentRecord = {
      id: 'a1',
      agentType: 'researcher',
      task: 'Look around',
      startedAt: '2026-01-01T00:00:00.000Z',
      completedAt: '2026-01-01T00:00:02.500Z',
      status: 'completed',
      displayName: 'Ava',
      steps: [
        { id: 's1', toolName: 'Read', status: 'completed', arguments: '{"path":"/a"}', output: 'text' },
        { id: 's2', toolName: 'Grep', status: 'failed', arguments: '{}', error: 'boom' },
      ],
      summary: 'Found it',
    };
    const markdown = conversationMarkdown(conversation([], { backgroundAgents: [agent] }));
    expect(markdown.slice(header.join('\n').length)).toMatch(
      /^\n## Subagent Ava \(researcher\)\n\n- Status: completed\n- Duration: 2500 ms\n\nTask:\nLook around\n\n### Agent Tool Call\n\n- Tool: Read file\n- Tool Name: Read\n- Call ID: s1\n\nCall details:\n```json\n[\s\S]*### Tool Result\n\n- Call ID: s1\n- Summary: \n[\s\S]*### Tool Failed\n\n- Call ID: s2\n- Title: Grep\n- Message: boom\n[\s\S]*### Final report\n\nFound it\n$/,
    );
  });

  it.each([
    ['a'.repeat(3000), 'a'.repeat(2034) + '…(truncated)'],
    ['a'.repeat(2048), 'a'.repeat(2048)],
    ['é'.repeat(1100), 'é'.repeat(1017) + '…(truncated)'],
  ])('cuts a brief to 2048 bytes (%#)', (brief, cut) => expect(cutBrief(brief)).toBe(cut));
});

import { describe, expect, it } from 'vitest';
import {
  dropSupersededDeltas,
  eventsForStorage,
  markInterruptedRuns,
  mergeIncomingEvents,
  mergePendingRun,
  mergeServerResponseEvents,
  pendingRunFromEvents,
  resultDisplayKind,
  summariseUsage,
} from './eventLists';
import type { ConversationEvent, ConversationRecord, UsageReport } from './model';

const user = (text: string, createdAt = '2025-01-01T00:00:00.000Z'): ConversationEvent => ({
  type: 'conversation.message',
  role: 'user',
  text,
  createdAt,
});
const delta = (text: string, messageId?: string): ConversationEvent => ({
  type: 'conversation.message.delta',
  role: 'assistant',
  delta: text,
  createdAt: 'x',
  ...(messageId ? { messageId } : {}),
});
const reasoning: ConversationEvent = { type: 'agent.reasoning.delta', delta: 'r', createdAt: 'x' };
const args: ConversationEvent = { type: 'tool.arguments.delta', callId: 'c', delta: '{' };
const done: ConversationEvent = { type: 'task.completed', result: { summary: 'ok', followUps: [] } };
const failed: ConversationEvent = { type: 'task.failed', error: { title: 'Turn failed', message: 'boom' } };
const question: ConversationEvent = {
  type: 'user_input.requested',
  request: { id: 'q', title: 'Pick', questions: ['?'] },
};

describe('list operations', () => {
  it('stores deltas only of the turn still running', () => {
    expect(eventsForStorage([user('a'), reasoning, args, done, user('b'), reasoning, args])).toEqual([
      user('a'),
      done,
      user('b'),
      reasoning,
      args,
    ]);
  });

  it('drops deltas after a terminal event or for a completed message', () => {
    const assistant: ConversationEvent = {
      type: 'conversation.message',
      role: 'assistant',
      text: 'Hi',
      createdAt: 'x',
      messageId: 'm',
    };
    expect(
      dropSupersededDeltas([
        user('a'),
        assistant,
        delta('late', 'm'),
        delta('new', 'n'),
        done,
        delta('after'),
        user('b'),
        delta('fresh'),
      ]),
    ).toEqual([user('a'), assistant, delta('new', 'n'), done, user('b'), delta('fresh')]);
  });

  it('merging a server response whose events are all known only drops superseded deltas', () => {
    const local = [
      user('Make it glow'),
      { type: 'conversation.message', role: 'assistant', text: 'Glowing', createdAt: 'x', messageId: 'resp-1' },
      delta('late', 'resp-1'),
    ];
    const response = {
      id: 'resp-1',
      status: 'completed',
      inputSummary: JSON.stringify({ content: [{ type: 'input_text', text: 'Make it glow' }] }),
      events: [{ type: 'message.completed', responseId: 'resp-1', payload: { text: 'Glowing' } }],
    };
    expect(mergeServerResponseEvents(local, response, 'en')).toEqual(local.slice(0, 2));
  });

  it('a server response for an empty conversation gets its prompt and a completed task', () => {
    const merged = mergeServerResponseEvents(
      [],
      {
        id: 'resp-2',
        status: 'completed',
        inputSummary: 'Hello',
        events: [
          {
            type: 'message.completed',
            responseId: 'resp-2',
            payload: { text: 'Hi' },
            createdAt: '2025-01-01T00:00:05.000Z',
          },
        ],
      },
      'en',
    );
    expect(merged.map((event) => event.type)).toEqual([
      'conversation.message',
      'conversation.message',
      'task.completed',
    ]);
    expect(merged[0]).toMatchObject({ role: 'user', text: 'Hello' });
    expect(merged[2]).toMatchObject({
      result: { title: 'Done', terminalStatus: 'completed', runId: 'resp-2', completedAt: '2025-01-01T00:00:05.000Z' },
    });
  });

  it('incoming events of a retried prompt replace the failed local attempt', () => {
    const merged = mergeIncomingEvents(
      [user('old'), done, user('go'), failed],
      [user('go'), { type: 'agent.thinking', label: 'x' }],
      'go',
      true,
    );
    expect(merged).toEqual([user('old'), done, user('go'), { type: 'agent.thinking', label: 'x' }]);
  });

  it('incoming usage goes before the follow-up turn of its prompt', () => {
    const notification: ConversationEvent = { type: 'turn.notification', runId: 'r2', createdAt: 'x' };
    const usage: ConversationEvent = { type: 'usage.reported', usage: { scope: 'turn' } };
    expect(mergeIncomingEvents([user('go'), done, notification], [user('go'), usage], 'go', true)).toEqual([
      user('go'),
      done,
      usage,
      notification,
    ]);
  });
});

describe('pending runs', () => {
  it('exists only while a question waits in an unfinished turn', () => {
    expect(pendingRunFromEvents([user('  do it  ', '2025-01-02T00:00:00.000Z'), question])).toEqual({
      prompt: 'do it',
      createdAt: '2025-01-02T00:00:00.000Z',
    });
    expect(pendingRunFromEvents([user('do it'), question, failed])).toBeUndefined();
    expect(pendingRunFromEvents([user('   '), question])).toBeUndefined();
  });

  it('keeps the saved run details for the same prompt', () => {
    const saved = {
      prompt: 'do it ',
      createdAt: '2024-12-31T00:00:00.000Z',
      localRunId: 'l1',
      backendResponseId: 'r1',
    };
    expect(mergePendingRun(saved, [user('do it'), question])).toMatchObject({
      prompt: 'do it',
      createdAt: saved.createdAt,
      localRunId: 'l1',
      backendResponseId: 'r1',
    });
    expect(mergePendingRun(saved, [user('other'), question])).not.toHaveProperty('localRunId');
  });
});

it('marks runs left open at start-up as interrupted', () => {
  const base = { title: 't', modelId: 'corvi-lite', corviAvatar: 'corvi', createdAt: 'x', updatedAt: 'x', events: [] };
  const conversations: ConversationRecord[] = [
    { ...base, id: 'a', status: 'running', historyLoaded: false },
    { ...base, id: 'b', status: 'running', sdkSessionId: 's' },
    { ...base, id: 'c', status: 'done', pendingRun: { prompt: 'p', createdAt: 'x' }, sdkSessionId: 's' },
    { ...base, id: 'd', status: 'done', pendingRun: { prompt: 'p', createdAt: 'x' } },
  ];
  const [a, b, c, d] = markInterruptedRuns(conversations, 'en');
  expect(a).toMatchObject({ status: 'warning', events: [] });
  for (const marked of [b!, c!]) {
    expect(marked).toMatchObject({ status: 'warning', responseStatus: 'interrupted' });
    expect(marked.events.at(-1)).toMatchObject({
      error: { title: 'Run Interrupted', recoveryActions: ['Retry', 'Inspect AE state'] },
    });
    expect(marked).not.toHaveProperty('sdkSessionId');
    expect(marked).not.toHaveProperty('pendingRun');
  }
  expect(d).toBe(conversations[3]);
});

describe('usage', () => {
  it('counts the last turn report of a response instead of its call reports', () => {
    const reports: UsageReport[] = [
      { scope: 'call', responseId: 'r1', credits: 1, inputTokens: 10, model: 'corvi-lite', billingMode: 'metered' },
      { scope: 'turn', responseId: 'r1', credits: 3, inputTokens: 25, balance: 90 },
      { scope: 'turn', responseId: 'r1', credits: 4, inputTokens: 30, model: 'corvi-pro' },
      { scope: 'call', credits: 2, outputTokens: Number.NaN, billingTurnId: 'bt' },
      { scope: 'call', credits: 1 },
    ];
    expect(summariseUsage(reports)).toEqual({
      credits: 7,
      chargedCredits: 0,
      inputTokens: 30,
      outputTokens: 0,
      reasoningTokens: 0,
      cachedInputTokens: 0,
      cacheCreationInputTokens: 0,
      models: ['corvi-lite', 'corvi-pro'],
      balance: 90,
      billingMode: 'metered',
    });
    expect(summariseUsage([])).toBeUndefined();
  });

  it.each<[string, string, string]>([
    ['turn', 'x', 'turn'],
    ['loop', 'x', 'turn'],
    ['other', '完成', 'turn'],
    ['other', 'Report', 'summary'],
  ])('a result of kind %s titled %s shows as %s', (kind, title, shown) => {
    expect(resultDisplayKind({ kind, title })).toBe(shown);
  });
});

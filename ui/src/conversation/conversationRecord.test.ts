import { describe, expect, it } from 'vitest';
import {
  newConversation,
  normaliseConversation,
  sidebarTitleFromServer,
  STOPPED_ON_CLOSE_REASON,
  threadTitle,
} from './conversationRecord';

describe('titles', () => {
  it.each<[string, string]>([
    ['一二三四五六七八九十十', '一二三四五六七八九十…'],
    ['一二三四五六七八九十', '一二三四五六七八九十'],
    ['  make   it\nglow  ', 'make it gl…'],
    ['😀😀😀😀😀😀😀😀😀😀😀', '😀😀😀😀😀😀😀😀😀😀…'],
    ['   ', 'New Conversation'],
  ])('thread title of %j', (prompt, title) => {
    expect(threadTitle(prompt)).toBe(title);
  });

  it.each<[unknown, string]>([
    ['  ', 'Untitled conversation'],
    [' Intro edit ', 'Intro edit'],
    [
      JSON.stringify({ content: 'Make  a logo reveal with particles and a long tail' }),
      'Make a logo reveal with particles ...',
    ],
    [JSON.stringify({ title: ' ', text: 'Hi' }), 'Hi'],
    [JSON.stringify(['list']), '["list"]'],
  ])('sidebar title of %j', (title, shown) => {
    expect(sidebarTitleFromServer(title)).toBe(shown);
  });
});

describe('normaliseConversation', () => {
  const stored = { id: 'c1', title: 'Intro', events: [] };

  it.each<[string, unknown]>([
    ['no events', { id: 'c1', title: 'Intro' }],
    ['a numeric id', { ...stored, id: 1 }],
    ['not an object', 'c1'],
  ])('rejects a record with %s', (_, value) => {
    expect(normaliseConversation(value)).toBeUndefined();
  });

  it('fills defaults and drops fields of the wrong type', () => {
    const record = normaliseConversation(
      {
        ...stored,
        loadedGroups: [1],
        titleSource: 'robot',
        serverTitleVersion: 1.5,
        modelId: 'gpt',
        corviAvatar: 'nope',
        profileHeader: 'x'.repeat(2001),
        custom: 7,
        queuedMessages: [
          { id: 'q', draft: ' ' },
          { id: 'r', draft: 'go' },
        ],
        pendingRun: { prompt: ' ' },
      },
      'corvi-pro',
    )!;
    expect(record).toMatchObject({
      status: 'idle',
      modelId: 'corvi-lite',
      corviAvatar: 'corvi',
      custom: 7,
      queuedMessages: [{ id: 'r', draft: 'go' }],
    });
    for (const field of ['loadedGroups', 'titleSource', 'serverTitleVersion', 'profileHeader', 'pendingRun'])
      expect(record).not.toHaveProperty(field);
    expect(Date.parse(record.createdAt)).not.toBeNaN();
    expect(normaliseConversation(stored, 'corvi-pro')!.modelId).toBe('corvi-pro');
  });

  it('stops background subagents that were running when Corvi closed', () => {
    const agent = {
      id: 'a',
      agentType: 'x',
      task: 't',
      startedAt: '2025-01-01T00:00:00Z',
      status: 'running',
      background: true,
      currentTool: 'read',
      steps: [{ id: 's', toolName: 'read', status: 'running' }],
    };
    const record = normaliseConversation({
      ...stored,
      events: [{ type: 'subagent.started', subagent: agent }],
      backgroundAgents: [agent, { id: 'broken' }],
    })!;
    for (const stopped of [record.events[0]!.subagent, record.backgroundAgents![0]]) {
      expect(stopped).toMatchObject({
        status: 'stopped',
        reason: STOPPED_ON_CLOSE_REASON,
        seen: false,
        steps: [{ status: 'failed' }],
      });
      expect(stopped).not.toHaveProperty('currentTool');
    }
    expect(record.backgroundAgents).toHaveLength(1);
  });

  it('keeps a stored plan only with steps and normalises them', () => {
    const plan = {
      steps: [
        { id: 's1', step: 'Read', kind: 'weird', status: 'completed' },
        { id: 2, step: 'x' },
      ],
      approval: 'maybe',
    };
    expect(normaliseConversation({ ...stored, activePlan: plan })!.activePlan).toMatchObject({
      planId: 'plan-1',
      title: '计划',
      approval: 'pending',
      status: 'completed',
      steps: [{ id: 's1', step: 'Read', kind: 'read', status: 'completed' }],
    });
    expect(normaliseConversation({ ...stored, activePlan: { steps: [] } })!.activePlan).toBeUndefined();
  });
});

it('a new conversation takes an avatar not in use', () => {
  const record = newConversation(undefined, ['corvi', 'boxy', 'dome', 'telly', 'pill', 'hex', 'phones', 'bulb']);
  expect(record).toMatchObject({
    title: 'New Conversation',
    corviAvatar: 'lens',
    modelId: 'corvi-lite',
    status: 'idle',
    events: [],
  });
  expect(record.createdAt).toBe(record.updatedAt);
});

import { describe, expect, it } from 'vitest';
import type { ConversationEvent } from '../conversation/model';
import { recordedFailure } from '../conversation/failures';
import { deriveThreadState } from '../conversation/thread';
import { cutTurns, toolIdentityKey } from './turns';

const at = (second: number) => new Date(Date.UTC(2026, 0, 1, 0, 0, second)).toISOString();
const user = (text: string, second = 0, extra = {}): ConversationEvent => ({ type: 'conversation.message', role: 'user', text, createdAt: at(second), ...extra });
const agent = (text: string, second = 0): ConversationEvent => ({ type: 'conversation.message', role: 'assistant', text, createdAt: at(second) });
const started = (id: string, name: string, args: unknown = {}): ConversationEvent => ({ type: 'tool.started', call: { id, name, arguments: args, startedAt: at(1) } });
const completed = (callId: string): ConversationEvent => ({ type: 'tool.completed', callId, result: { summary: 'ok', completedAt: at(2) } });
const failed = (callId: string): ConversationEvent => ({ type: 'tool.failed', callId, error: { title: 'x', message: 'x', code: 'LAYER_NOT_FOUND' } });
const done = (second = 9): ConversationEvent => ({ type: 'task.completed', result: { title: 'Done', summary: '', kind: 'turn', affectedItems: [], stats: [], followUps: [], completedAt: at(second) } });

const turnsOf = (events: ConversationEvent[]) => cutTurns(deriveThreadState(events));
const kinds = (events: ConversationEvent[]) => turnsOf(events).map((turn) => turn.blocks.map((block) => block.kind));

describe('turns', () => {
  it('keeps a steering message inside its turn and keys a notification-first turn with "start"', () => {
    const turns = turnsOf([
      { type: 'turn.notification', createdAt: at(0), agents: [] },
      agent('background done'),
      user('go', 3),
      user('faster', 4, { steer: true }),
      agent('ok', 5),
    ]);
    expect(turns.map((turn) => turn.key)).toEqual(['turn-0-start', `turn-1-${at(3)}`]);
    expect(turns[1]!.blocks.map((block) => (block.kind === 'message' ? block.event.role : block.kind))).toEqual(['user', 'assistant']);
    expect(turns[0]!.prompt).toBe('');
  });

  it('recovers failed calls by a later completed call on the same layer only', () => {
    const target = (layer: string) => ({ target: { comp: { name: 'Main' }, layer: { name: layer } }, value: Math.random() });
    const events = [
      user('go'),
      started('a', 'set_layer', target('Title')),
      failed('a'),
      started('b', 'set_layer', target('Title')),
      failed('b'),
      started('c', 'set_layer', target('Logo')),
      completed('c'),
      started('d', 'set_layer', target('Title')),
      completed('d'),
    ];
    const recovered = (count: number) => turnsOf(events.slice(0, count))[0]!.state.tools.map((tool) => !!tool.recovered);
    expect(recovered(7)).toEqual([false, false, false]);
    expect(recovered(9)).toEqual([true, true, false, false]);
    expect(toolIdentityKey('batch_ops', { ops: [{ tool: 'set_layer', args: { layer: 1, value: 2 } }] })).toBe(
      'batch_ops:["set_layer:{\\"layer\\":1}"]',
    );
  });

  it('adds one plan block for two plan updates and keeps reasoning open across a context snapshot', () => {
    const plan = (state: string): ConversationEvent => ({ type: 'plan.updated', planId: 'p', title: 'Plan', steps: [{ id: 's', label: 'Edit', state }] });
    expect(
      kinds([
        user('go'),
        { type: 'agent.reasoning.delta', delta: 'think ', createdAt: at(1) },
        { type: 'context.snapshot', projectName: 'P', createdAt: at(1) },
        { type: 'agent.reasoning.delta', delta: 'more', createdAt: at(2) },
        plan('in_progress'),
        plan('completed'),
        started('t', 'Read', { file_path: '/a.txt' }),
        { type: 'tool.started', call: { id: 'r', name: 'remember', arguments: {} } },
      ]),
    ).toEqual([['context', 'reasoning', 'plan', 'tools']]);
  });

  it('streams the open reasoning only while nothing follows and draws the streamed answer under the next agent key', () => {
    const events = [user('go'), { type: 'agent.reasoning.delta', delta: 'hm', createdAt: at(1) }];
    const thinking = turnsOf(events)[0]!.blocks[0]!;
    expect(thinking.kind === 'reasoning' && thinking.trace.streaming).toBe(true);
    const answering = turnsOf([...events, agent('first', 2), { type: 'conversation.message.delta', role: 'assistant', delta: 'sec', messageId: 'm2', createdAt: at(3) }])[0]!;
    expect(answering.blocks.map((block) => [block.kind, block.key])).toEqual([
      ['reasoning', '0-reasoning-0'],
      ['message', '0-assistant-0'],
      ['streaming', '0-assistant-1'],
    ]);
    // The finished reply keeps the key, so the same answer view goes on revealing it.
    const finished = turnsOf([...events, agent('first', 2), { type: 'conversation.message.delta', role: 'assistant', delta: 'sec', messageId: 'm2', createdAt: at(3) }, { ...agent('second', 4), messageId: 'm2' }])[0]!;
    expect(finished.blocks.at(-1)).toMatchObject({ kind: 'message', key: '0-assistant-1', final: true });
  });

  it.each([
    ['a stop', true, recordedFailure({ situation: 'cancelled' }, 'en')],
    ['an interrupted run', true, recordedFailure({ situation: 'runInterrupted' }, 'en')],
    ['a failed upload', false, recordedFailure({ situation: 'attachmentUpload', errorText: 'offline' }, 'en')],
  ])('after %s the half-written answer stays: %s', (_, kept, error) => {
    const blocks = turnsOf([
      user('go'),
      { type: 'conversation.message.delta', role: 'assistant', delta: 'half ', messageId: 'm', createdAt: at(1) },
      { type: 'conversation.message.delta', role: 'assistant', delta: 'written', messageId: 'm', createdAt: at(2) },
      { type: 'task.failed', error, createdAt: at(3) },
    ])[0]!.blocks;
    expect(blocks.flatMap((block) => (block.kind === 'message' ? [[block.event.text, block.final]] : []))).toEqual(kept ? [['half written', false]] : []);
  });

  it('versions three storyboard questions on one directory', () => {
    const ask = (id: string): ConversationEvent => ({ type: 'user_input.requested', request: { id, title: 'Board', questions: [], storyboard: { directory: '/s' } } });
    const statuses = (answers: Record<string, string>) =>
      turnsOf([
        user('go'),
        ask('1'),
        ...Object.entries(answers).map(([requestId, answer]) => ({ type: 'user_input.resolved', requestId, answer })),
        ask('2'),
        ask('3'),
      ])[0]!.blocks.flatMap((block) => (block.kind === 'user_input' ? [[block.storyboardVersion, block.storyboardStatus, block.pending]] : []));
    expect(statuses({})).toEqual([
      [1, 'superseded', false],
      [2, 'superseded', false],
      [3, 'pending', false],
    ]);
    expect(statuses({ 1: 'Confirm storyboard' })[0]).toEqual([1, 'confirmed', false]);
  });

  it('rebuilds only the latest turn when an event is appended', () => {
    const events = [user('one', 0), agent('a', 1), done(2), user('two', 3)];
    const before = cutTurns(deriveThreadState(events));
    const after = cutTurns(deriveThreadState([...events, agent('b', 4)]));
    expect(after[0]!.blocks).toBe(before[0]!.blocks);
    expect(after[1]!.blocks).not.toBe(before[1]!.blocks);
  });

  it('a grown thread keeps its earlier turns, updates their storyboards and cuts as a fresh thread does', () => {
    const ask = (id: string): ConversationEvent => ({ type: 'user_input.requested', request: { id, title: 'Board', questions: [], storyboard: { directory: '/s' } } });
    const first = [user('one', 0), ask('q1'), done(1), user('two', 2), agent('a', 3), done(4), user('three', 5), agent('b', 6)];
    const all = [...first, done(7), user('four', 8), ask('q2')];
    const before = turnsOf(first);
    const after = turnsOf(all);
    expect(after[1]).toBe(before[1]);
    const board = after[0]!.blocks.find((block) => block.kind === 'user_input');
    expect(board).toMatchObject({ storyboardVersion: 1, storyboardStatus: 'superseded' });
    expect(after).toEqual(turnsOf(structuredClone(all)));
    // A thread that changed before its end is cut again.
    const changed = turnsOf([first[0]!, user('other', 1)]);
    expect(changed.map((turn) => turn.prompt)).toEqual(['one', 'other']);
  });
});

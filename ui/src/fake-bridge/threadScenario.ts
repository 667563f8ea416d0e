// Conversations for the thread's checks behind the fake host: one with every
// kind of block, one with a failure of every category, and a long one to
// scroll. The framework opener refuses, so links reach the application's own
// "open_external_url".
import type { ConversationEvent } from '../conversation/model';
import type { FakeHost } from './fakeHost';
import type { RevisionedStore } from './revisionedStore';
import { SCENARIO_USER } from './signInScenario';

export interface ThreadScenario {
  active?: string;
  // Turns of the long conversation (default 40).
  longTurns?: number;
}

const at = (minute: number, second = 0) => new Date(Date.UTC(2026, 0, 1, 9, minute, second)).toISOString();
const user = (text: string, minute: number, extra: Record<string, unknown> = {}): ConversationEvent => ({
  type: 'conversation.message',
  role: 'user',
  text,
  createdAt: at(minute),
  ...extra,
});
const agent = (text: string, minute: number, second = 30): ConversationEvent => ({ type: 'conversation.message', role: 'assistant', text, createdAt: at(minute, second) });
const started = (id: string, name: string, args: Record<string, unknown>, minute: number): ConversationEvent => ({
  type: 'tool.started',
  call: { id, name, arguments: args, startedAt: at(minute, 5) },
});
const completed = (callId: string, minute: number, result: Record<string, unknown> = {}): ConversationEvent => ({
  type: 'tool.completed',
  callId,
  result: { summary: 'Done', completedAt: at(minute, 8), ...result },
});
const result = (minute: number, extra: Record<string, unknown> = {}): ConversationEvent => ({
  type: 'task.completed',
  result: { title: 'AgentLoop Completed', summary: '', kind: 'turn', affectedItems: [], stats: [], followUps: [], completedAt: at(minute, 40), ...extra },
});
const failure = (minute: number, error: Record<string, unknown>): ConversationEvent => ({
  type: 'task.failed',
  error: { title: 'Turn failed', message: 'The run stopped.', recoveryActions: ['Retry'], completedAt: at(minute, 40), ...error },
});

const ANSWER = [
  '## Title animated',
  '',
  'I added a **bounce** to `Title` and saved the project to /Users/me/Projects/Promo/promo.aep.',
  '',
  '- [x] Keyframes set',
  '- [ ] Render preview',
  '',
  '| Layer | Change |',
  '|:--|--:|',
  '| Title | Position |',
  '',
  '```js',
  'const amp = 0.1;',
  'amp * Math.sin(time);',
  '```',
  '',
  'See [the guide](https://example.com/guide) or ![a chart](https://tracker.example/p.png?d=secret). <b>raw</b>',
].join('\n');

function blocksConversation(): ConversationEvent[] {
  return [
    { type: 'context.snapshot', projectName: 'Promo.aep', compName: 'Main (v2)', selectionSummary: '2 layers', createdAt: at(0) },
    user('Animate /[Skill](Kinetic Type) on @[Comp](Main (v2\\))/[Layer](Title) using /Users/me/Footage/clip.mov', 1),
    { type: 'task.understanding', title: 'Bounce the title', status: 'ready', items: [{ label: 'Target', value: 'Title' }], createdAt: at(1, 1) },
    { type: 'skill.selected', skill: { name: 'kinetic-type', displayName: 'Kinetic Type', reason: 'Asked for motion type' }, createdAt: at(1, 2) },
    { type: 'agent.reasoning.delta', delta: 'The title layer needs a bounce on its position.', createdAt: at(1, 2) },
    { type: 'agent.reasoning.completed', createdAt: at(1, 4) },
    { type: 'plan.updated', planId: 'p1', title: 'Bounce plan', steps: [{ id: 's1', label: 'Read the comp', state: 'completed' }, { id: 's2', label: 'Set keyframes', state: 'in_progress' }] },
    started('r1', 'Read', { file_path: '/Users/me/Projects/Promo/notes.md', planStepId: 's1' }, 1),
    completed('r1', 1),
    started('r2', 'Read', { file_path: '/Users/me/Projects/Promo/brief.txt', planStepId: 's1' }, 1),
    completed('r2', 1),
    started('b1', 'Bash', { command: 'ls -la /Users/me/Projects', api_key: 'sk-secret' }, 1),
    { type: 'tool.completed', callId: 'b1', result: { summary: 'Listed', completedAt: at(1, 9), output: { stdout: 'promo.aep\nnotes.md', exitCode: 2 } } },
    started('w1', 'ae_set_property', { target: { comp: { name: 'Main (v2)' }, layer: { name: 'Title' } }, property: 'Position', planStepId: 's2' }, 1),
    { type: 'tool.failed', callId: 'w1', error: { title: 'Layer not found', message: 'Layer "Title" was not found', code: 'LAYER_NOT_FOUND' } },
    started('w2', 'ae_set_property', { target: { comp: { name: 'Main (v2)' }, layer: { name: 'Title' } }, property: 'Position', planStepId: 's2' }, 1),
    completed('w2', 1, { evidence: { verified: true } }),
    started('m1', 'remember', {}, 1),
    completed('m1', 1, { output: { ok: true, data: { action: 'append', scope: 'project', text: 'The title uses Kinetic Type.' } } }),
    { type: 'subagent.started', subagent: { id: 'sa1', agentType: 'researcher', task: 'Find references', startedAt: at(1, 10), status: 'running' } },
    { type: 'subagent.completed', subagent: { id: 'sa1', agentType: 'researcher', task: 'Find references', startedAt: at(1, 10), completedAt: at(1, 20), status: 'completed', summary: 'Found two.' } },
    { type: 'skill.learned', skill: { name: 'title-bounce', displayName: 'Title Bounce', summary: 'Bounces a title in three keys.' }, createdAt: at(1, 21) },
    agent(ANSWER, 1),
    { type: 'usage.reported', usage: { scope: 'turn', credits: 12, chargedCredits: 12, inputTokens: 1200, outputTokens: 320, model: 'corvi-lite' } },
    result(1, { followUps: ['Make it faster', 'Add a shadow'] }),
    user('Summarise the comp', 3),
    { type: 'user_input.requested', request: { id: 'q1', title: 'Which comp?', questions: ['Which comp?'] } },
    { type: 'user_input.resolved', requestId: 'q1', answer: 'Main (v2)' },
    agent('Main (v2) holds **6 layers**.', 3),
    result(3, {
      kind: 'summary',
      title: 'Comp summary',
      summary: 'Six layers, 10 seconds.',
      stats: [{ label: 'Layers', value: 6 }],
      affectedItems: ['Title', 'Logo'],
      taskStatus: 'partial',
      terminalStatus: 'partial',
      canContinue: true,
      check: 'Logo timing not checked',
    }),
  ];
}

const FAILURES: [string, Record<string, unknown>, ConversationEvent[]][] = [
  ['provider', { code: 'provider_capacity_exhausted', httpStatus: 503 }, []],
  ['credits', { code: 'insufficient_credits', credits: { balance: 3, minimumRequired: 20 } }, []],
  ['stopped', { kind: 'cancelled', title: 'Stopped' }, [started('x1', 'ae_get_comp_tree', {}, 0), completed('x1', 0)]],
  ['unknown', { code: 'AE_OUTCOME_UNKNOWN', classification: 'unknown_outcome', recoveryActions: ['Retry', 'Inspect AE state'] }, []],
  ['signin', { code: 'AE_NO_PROJECT' }, []],
  ['retry', { code: 'SERVER_ERROR', details: ['HTTP 500'] }, []],
  ['fatal', { classification: 'fatal', code: 'BAD_REQUEST' }, []],
];

function failuresConversation(): ConversationEvent[] {
  return FAILURES.flatMap(([name, error, tools], index) => [user(`Failure case ${name}`, 10 + index), ...tools, failure(10 + index, error)]);
}

function longConversation(turns: number): ConversationEvent[] {
  return Array.from({ length: turns }, (_, index) => [
    user(`Question ${index + 1}`, index),
    agent(`Answer ${index + 1}\n\n${'A line of the answer that wraps in the column. '.repeat(6)}\n\n\`\`\`ts\n${Array.from({ length: 6 }, (_, line) => `const v${line} = ${line};`).join('\n')}\n\`\`\``, index),
    result(index),
  ]).flat();
}

export const THREAD_CONVERSATIONS = { blocks: 'c-blocks', failures: 'c-failures', long: 'c-long' } as const;

export function playThread(host: FakeHost, store: RevisionedStore, scenario: ThreadScenario = {}): void {
  const account = store.account(SCENARIO_USER.id);
  const add = (id: string, title: string, events: ConversationEvent[], minute: number) =>
    account.conversations.set(id, {
      meta: { id, title, modelId: 'corvi-lite', corviAvatar: 'corvi', status: 'done', createdAt: at(0), updatedAt: at(minute) },
      revision: 1,
      events,
      archived: false,
    });
  add(THREAD_CONVERSATIONS.blocks, 'Every block', blocksConversation(), 30);
  add(THREAD_CONVERSATIONS.failures, 'Every failure', failuresConversation(), 20);
  add(THREAD_CONVERSATIONS.long, 'A long one', longConversation(scenario.longTurns ?? 40), 10);
  account.state = { version: 1, activeSessionId: scenario.active ?? THREAD_CONVERSATIONS.blocks };
  account.stateRevision = 1;
  host.handle('opener:open_url', () => {
    throw 'opener refused';
  });
  host.handle('open_external_url', () => null);
  host.handle('opener:reveal_item_in_dir', () => null);
}

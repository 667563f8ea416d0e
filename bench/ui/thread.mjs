// Thread derivation of a long conversation. Cases, each "ours" against a
// "peer" measured in the same run:
//   - appending one streamed delta to a 10,000-event thread (the reducer once)
//     against deriving the whole 10,001-event list again;
//   - appending one delta at 10,000 events against appending one at 1,000
//     (how the per-event cost grows with the conversation);
//   - deriving 10,000 events against deriving 1,000 events ten times;
//   - a live event through the workspace store for a conversation not shown,
//     one of fifty in a row, at 2,000 events against at 100 (the running turn of another
//     conversation must not slow the one the user reads as it grows).
// Prints "<case>: ours/peer = X.XX (ours …, peer …)".
//
//   node bench/ui/thread.mjs [rounds]
import { loadUiModule } from './loadModule.mjs';

const rounds = Number(process.argv[2] ?? 7);
const { applyThreadEvent, deriveThreadState } = await loadUiModule('src/conversation/thread.ts');
// The store tells the page about sign-in changes; here nobody listens.
globalThis.window ??= new EventTarget();
const { applyConversationEvent, useWorkspaceStore } = await loadUiModule('src/stores/workspace.ts');

// One turn of about 40 events: prompt, reasoning, three tool calls with
// argument deltas, a streamed answer, usage and the result.
function turn(n) {
  const at = new Date(Date.UTC(2025, 0, 1) + n * 60_000).toISOString();
  const events = [
    { type: 'conversation.message', role: 'user', text: `Prompt ${n}`, createdAt: at },
    { type: 'agent.thinking', label: 'Working…', phase: 'executing' },
    ...Array.from({ length: 5 }, () => ({ type: 'agent.reasoning.delta', delta: 'thinking ', createdAt: at })),
    { type: 'agent.reasoning.completed', text: '', createdAt: at },
    { type: 'plan.updated', planId: 'p', title: 'Plan', steps: [{ id: 's1', label: 'Edit', status: 'running' }] },
  ];
  for (let tool = 0; tool < 3; tool += 1) {
    const id = `call-${n}-${tool}`;
    events.push(
      { type: 'tool.started', call: { id, name: 'ae_set_property', startedAt: at } },
      { type: 'tool.arguments.delta', callId: id, delta: '{"value":' },
      { type: 'tool.arguments.delta', callId: id, delta: '1}' },
      { type: 'tool.arguments', callId: id, arguments: { value: 1 } },
      { type: 'tool.completed', callId: id, result: { summary: 'Set', completedAt: at } },
    );
  }
  for (let part = 0; part < 16; part += 1) {
    events.push({
      type: 'conversation.message.delta',
      role: 'assistant',
      delta: 'word ',
      messageId: `m${n}`,
      createdAt: at,
    });
  }
  events.push(
    { type: 'conversation.message', role: 'assistant', text: 'word '.repeat(16), messageId: `m${n}`, createdAt: at },
    { type: 'usage.reported', usage: { scope: 'turn', credits: 1, responseId: `r${n}` } },
    {
      type: 'task.completed',
      result: {
        title: 'Done',
        summary: 'Done',
        affectedItems: [],
        stats: [],
        followUps: [],
        kind: 'turn',
        runId: `r${n}`,
        completedAt: at,
      },
    },
  );
  return events;
}

// `size` events ending inside a running turn, so a delta still streams.
function conversation(size) {
  const events = [];
  for (let n = 0; events.length < size; n += 1) events.push(...turn(n));
  events.length = size - 2;
  events.push({
    type: 'conversation.message',
    role: 'user',
    text: 'Last prompt',
    createdAt: '2025-02-01T00:00:00.000Z',
  });
  events.push({
    type: 'conversation.message.delta',
    role: 'assistant',
    delta: 'Hi',
    messageId: 'live',
    createdAt: '2025-02-01T00:00:01.000Z',
  });
  return events;
}

const delta = {
  type: 'conversation.message.delta',
  role: 'assistant',
  delta: ' there',
  messageId: 'live',
  createdAt: '2025-02-01T00:00:02.000Z',
};

// Fastest mean time of `rounds` rounds of `repeat` calls, in microseconds.
function time(repeat, run) {
  let best = Infinity;
  for (let round = 0; round < rounds; round += 1) {
    const start = process.hrtime.bigint();
    for (let i = 0; i < repeat; i += 1) run();
    best = Math.min(best, Number(process.hrtime.bigint() - start) / 1000 / repeat);
  }
  return best;
}

const small = conversation(1_000);
const large = conversation(10_000);
const smallState = deriveThreadState(small);
const largeState = deriveThreadState(large);
const largePlusOne = [...large, delta];
if (applyThreadEvent(largeState, delta).streamingAssistantMessage?.text !== 'Hi there')
  throw new Error('delta not applied');

const appendLarge = time(2_000, () => applyThreadEvent(largeState, delta));
const appendSmall = time(2_000, () => applyThreadEvent(smallState, delta));
const rederive = time(5, () => deriveThreadState(largePlusOne));
const deriveLarge = time(5, () => deriveThreadState(large));
const deriveSmallTen = time(5, () => {
  for (let i = 0; i < 10; i += 1) deriveThreadState(small);
});

// Fifty consecutive deltas for the conversation not shown, each on the record
// the previous one left, after a first one that may derive the thread whole;
// the fastest mean of `rounds` such runs, each from a fresh record.
function hiddenEvents(size) {
  const record = (id, events) => ({ id, title: id, modelId: 'corvi-lite', corviAvatar: 'corvi', status: 'running', events });
  const shown = record('shown', conversation(100));
  let best = Infinity;
  for (let round = 0; round < rounds; round += 1) {
    useWorkspaceStore.setState({ sessions: [shown, record('hidden', conversation(size))], activeSessionId: 'shown', state: deriveThreadState(shown.events) });
    applyConversationEvent(delta, 'hidden', 'none');
    const start = process.hrtime.bigint();
    for (let i = 0; i < 50; i += 1) applyConversationEvent(delta, 'hidden', 'none');
    best = Math.min(best, Number(process.hrtime.bigint() - start) / 1000 / 50);
  }
  if (useWorkspaceStore.getState().sessions[1].events.length !== size + 51) throw new Error('live events not applied');
  return best;
}
const hiddenLarge = hiddenEvents(2_000);
const hiddenSmall = hiddenEvents(100);

const line = (name, a, b) =>
  `${name}: ours/peer = ${(a / b).toPrecision(3)} (ours ${a.toFixed(2)} µs, peer ${b.toFixed(2)} µs)`;
console.log(line('append one delta at 10,000 events vs derive 10,001 again', appendLarge, rederive));
console.log(line('append one delta at 10,000 events vs at 1,000 events', appendLarge, appendSmall));
console.log(line('derive 10,000 events vs derive 1,000 events ten times', deriveLarge, deriveSmallTen));
console.log(line('a live event for a conversation not shown at 2,000 events vs at 100 events', hiddenLarge, hiddenSmall));

// The conversation cut into turns, and each turn into the ordered blocks the
// thread draws. A turn is rebuilt only when its own events change.
import { type UsageTotals, summariseUsage } from '../conversation/eventLists';
import type {
  ConversationEvent,
  ConversationMessage,
  PlanUpdatedEvent,
  StreamingMessage,
  SubagentRecord,
  TaskFailure,
  TaskResult,
  ThreadState,
  ThreadToolRecord,
  UserInputRequest,
} from '../conversation/model';
import { deriveThreadState, isCompleteResult } from '../conversation/thread';
import { bareToolName } from '../conversation/toolTitles';
import { asObject, isObject, text } from '../conversation/values';
import { failureKind, RECOVERY } from '../conversation/failures';
import { canonicalJson } from '../stores/canonicalJson';
import type { Trace } from './MessageViews';

export type Block =
  | { kind: 'message'; key: string; event: ConversationMessage; final: boolean }
  | { kind: 'streaming'; key: string; message: StreamingMessage }
  | { kind: 'reasoning'; key: string; trace: Trace }
  | { kind: 'tools'; key: string; tools: ThreadToolRecord[] }
  | { kind: 'subagent'; key: string; agent: SubagentRecord }
  | { kind: 'memory'; key: string; action: string; scope: string; text: string }
  | { kind: 'plan'; key: string; plan: PlanUpdatedEvent; tools: ThreadToolRecord[] }
  | {
      kind: 'user_input';
      key: string;
      request: UserInputRequest;
      pending: boolean;
      answer?: string;
      storyboardVersion?: number;
      storyboardStatus?: 'confirmed' | 'superseded' | 'revised' | 'pending';
    }
  | { kind: 'context' | 'understanding' | 'skill'; key: string; event: ConversationEvent };

export interface Turn {
  key: string;
  index: number;
  user?: ConversationMessage;
  blocks: Block[];
  state: ThreadState;
  result?: TaskResult;
  failure?: TaskFailure;
  usage?: UsageTotals;
  startedAt?: string;
  endedAt?: string;
  isLatest: boolean;
  prompt: string;
  notificationAgents: SubagentRecord[];
  subagents: SubagentRecord[];
}

const HIDDEN_TOOLS = new Set(['corvi_get_runtime_context', 'remember', 'request_user_input']);
export const isHiddenTool = (name: string) => HIDDEN_TOOLS.has(bareToolName(name));

const IDENTITY_MEMBERS = [
  'target',
  'comp',
  'compName',
  'layer',
  'layerName',
  'layerIndex',
  'property',
  'propertyName',
  'propertyMatchName',
  'propertySegments',
  'item',
  'effectIndex',
];

function identityValue(name: string, args: unknown): unknown {
  if (!isObject(args)) return args;
  if (bareToolName(name) === 'batch_ops') {
    const ops = Array.isArray(args.ops) ? args.ops : [];
    return ops.map((op) => {
      const entry = asObject(op);
      const tool = text(entry?.tool);
      return tool ? toolIdentityKey(tool, entry?.args) : op;
    });
  }
  const members = [...IDENTITY_MEMBERS, ...(bareToolName(name).startsWith('create_') ? ['name'] : [])];
  const picked = Object.fromEntries(members.filter((member) => member in args).map((member) => [member, args[member]]));
  return Object.keys(picked).length > 0 ? picked : args;
}

// Decides when a later call repeats a failed one: the name and the parts of
// the arguments that say what the call worked on.
export function toolIdentityKey(name: string, args: unknown): string {
  return `${name}:${canonicalJson(identityValue(name, args))}`;
}

export function markRecovered(tools: readonly ThreadToolRecord[], result: TaskResult | undefined): ThreadToolRecord[] {
  const verification = result?.verification;
  const verified =
    isCompleteResult(result) && !!verification && verification.verified > 0 && !verification.failed && !verification.unverified;
  return tools.map((tool, index) => {
    if (tool.status !== 'failed' || tool.recovered) return tool;
    const key = toolIdentityKey(tool.call.name, tool.call.arguments);
    const repeated = tools
      .slice(index + 1)
      .some((later) => later.status === 'completed' && toolIdentityKey(later.call.name, later.call.arguments) === key);
    return verified || repeated ? { ...tool, recovered: true } : tool;
  });
}

const isUserPrompt = (event: ConversationEvent) =>
  event.type === 'conversation.message' && event.role === 'user' && event.steer !== true;

const MEMORY_ACTIONS = new Set(['append', 'replace', 'delete']);

function memoryOf(event: ConversationEvent, tools: readonly ThreadToolRecord[]) {
  const tool = tools.findLast((candidate) => candidate.call.id === event.callId);
  if (!tool || tool.status !== 'completed' || bareToolName(tool.call.name) !== 'remember') return undefined;
  const output = asObject(tool.result?.output);
  if (output?.ok === false) return undefined;
  const data = asObject(output?.data) ?? output;
  const action = text(data?.action);
  const scope = text(data?.scope);
  const note = text(data?.text);
  if (!action || !MEMORY_ACTIONS.has(action) || (scope !== 'account' && scope !== 'project') || !note) return undefined;
  return { action, scope, text: note };
}

function buildBlocks(index: number, events: readonly ConversationEvent[], state: ThreadState, streaming?: StreamingMessage): Block[] {
  const blocks: Block[] = [];
  const byId = new Map(state.tools.map((tool) => [tool.call.id, tool]));
  const lastAssistant = events.findLast((event) => event.type === 'conversation.message' && event.role === 'assistant');
  let trace: (Trace & { key: string }) | undefined;
  let batch: string[] | undefined;
  let agentMessages = 0;
  let blockCount = 0;
  const seenSubagents = new Set<string>();
  const nextKey = (word: string) => `${index}-${word}-${blockCount++}`;
  const agentKey = () => `${index}-assistant-${agentMessages++}`;
  const flushReasoning = (at?: unknown) => {
    if (trace && (trace.text.trim() || trace.streaming)) {
      const completedAt = trace.completedAt ?? text(at);
      blocks.push({ kind: 'reasoning', key: trace.key, trace: { ...trace, streaming: false, ...(completedAt ? { completedAt } : {}) } });
    }
    trace = undefined;
  };
  const flushTools = () => {
    const tools = (batch ?? []).map((id) => byId.get(id)).filter((tool): tool is ThreadToolRecord => !!tool && !isHiddenTool(tool.call.name));
    if (tools.length > 0) blocks.push({ kind: 'tools', key: `tools-${tools[0]!.call.id}`, tools });
    batch = undefined;
  };
  const flushBoth = (at?: unknown) => {
    flushReasoning(at);
    flushTools();
  };
  events.forEach((event, position) => {
    const at = event.createdAt;
    switch (event.type) {
      case 'agent.reasoning.delta':
        if (trace && !trace.streaming) flushReasoning();
        if (!trace) {
          flushTools();
          trace = { key: nextKey('reasoning'), text: '', streaming: true, ...(text(at) ? { startedAt: text(at) } : {}) };
        }
        trace.text += typeof event.delta === 'string' ? event.delta : '';
        return;
      case 'agent.reasoning.completed':
        if (!trace) {
          flushTools();
          trace = { key: nextKey('reasoning'), text: '', streaming: false, ...(text(at) ? { startedAt: text(at) } : {}) };
        }
        if (typeof event.text === 'string' && event.text) trace.text = event.text;
        trace.streaming = false;
        if (text(at)) trace.completedAt = text(at);
        return;
      case 'tool.started': {
        flushReasoning(asObject(event.call)?.startedAt ?? at);
        const id = text(asObject(event.call)?.id);
        if (!id) return;
        batch ??= [];
        if (!batch.includes(id)) batch.push(id);
        return;
      }
      case 'tool.completed': {
        const memory = memoryOf(event, state.tools);
        if (memory) {
          flushBoth(at);
          blocks.push({ kind: 'memory', key: nextKey('memory'), ...memory });
        }
        return;
      }
      case 'conversation.message': {
        const message = event as ConversationMessage;
        if (isUserPrompt(message)) return;
        flushBoth(at);
        const key = message.role === 'assistant' ? agentKey() : nextKey('user');
        blocks.push({ kind: 'message', key, event: message, final: message === lastAssistant });
        return;
      }
      case 'task.failed': {
        // A half-written answer stays when the run was interrupted or the user stopped it.
        const error = asObject(event.error);
        const actions = error?.recoveryActions;
        const interrupted =
          Array.isArray(actions) &&
          actions.length === 2 &&
          actions.includes(RECOVERY.retry) &&
          actions.includes(RECOVERY.inspectAeState);
        if (!interrupted && failureKind(error as Partial<TaskFailure> | undefined) !== 'cancelled') return;
        const before = deriveThreadState(events.slice(0, position)).streamingAssistantMessage;
        if (!before?.text) return;
        flushBoth(at);
        blocks.push({
          kind: 'message',
          key: agentKey(),
          event: { type: 'conversation.message', role: 'assistant', text: before.text, createdAt: before.createdAt },
          final: false,
        });
        return;
      }
      case 'plan.updated':
        if (state.plan && !blocks.some((block) => block.kind === 'plan')) {
          flushBoth(at);
          blocks.push({ kind: 'plan', key: 'plan', plan: state.plan, tools: state.tools });
        }
        return;
      case 'user_input.requested': {
        const request = asObject(event.request) as UserInputRequest | undefined;
        if (!request) return;
        flushBoth(at);
        blocks.push({ kind: 'user_input', key: `input-${request.id}`, request, pending: state.pendingUserInput?.id === request.id });
        return;
      }
      case 'user_input.resolved': {
        const block = blocks.findLast((candidate) => candidate.kind === 'user_input' && candidate.request.id === event.requestId);
        if (block?.kind === 'user_input' && typeof event.answer === 'string') block.answer = event.answer;
        return;
      }
      case 'context.snapshot':
        blocks.push({ kind: 'context', key: nextKey('context'), event });
        return;
      case 'task.understanding':
        blocks.push({ kind: 'understanding', key: nextKey('understanding'), event });
        return;
      case 'skill.selected':
      case 'skill.loaded':
      case 'skill.learned':
      case 'skill.learning-failed':
        flushBoth(at);
        blocks.push({ kind: 'skill', key: nextKey('skill'), event });
        return;
      default: {
        if (!event.type.startsWith('subagent.')) return;
        const agent = asObject(event.subagent) as SubagentRecord | undefined;
        if (!agent?.id || seenSubagents.has(agent.id)) return;
        seenSubagents.add(agent.id);
        flushBoth(at);
        blocks.push({ kind: 'subagent', key: `subagent-${agent.id}`, agent: state.subagents.find((record) => record.id === agent.id) ?? agent });
      }
    }
  });
  // The last trace streams on only while nothing followed it and no answer streams.
  const open = trace as (Trace & { key: string }) | undefined;
  const keepsStreaming = !!open?.streaming && !streaming && !state.runTerminal;
  if (open && (open.text.trim() || keepsStreaming)) blocks.push({ kind: 'reasoning', key: open.key, trace: { ...open, streaming: keepsStreaming } });
  trace = undefined;
  flushTools();
  if (streaming) blocks.push({ kind: 'streaming', key: agentKey(), message: streaming });
  return blocks;
}

interface CachedTurn {
  first: ConversationEvent;
  last: ConversationEvent;
  length: number;
  streaming?: StreamingMessage;
  latest: boolean;
  turn: Omit<Turn, 'notificationAgents'>;
}

// Turns already built, by their first event; a turn whose events, latest
// flag and streaming answer are unchanged is reused as it is.
const built = new WeakMap<ConversationEvent, CachedTurn>();

function buildTurn(index: number, events: ConversationEvent[], latest: boolean, streaming?: StreamingMessage) {
  const first = events[0]!;
  const cached = built.get(first);
  if (
    cached &&
    cached.length === events.length &&
    cached.last === events.at(-1) &&
    cached.latest === latest &&
    cached.streaming === streaming
  ) {
    return cached.turn;
  }
  const derived = deriveThreadState(events);
  const state = { ...derived, tools: markRecovered(derived.tools, derived.taskResult) };
  const user = isUserPrompt(first) ? (first as ConversationMessage) : undefined;
  const shownStreaming = latest ? streaming : undefined;
  const result = state.taskResult;
  const failure = state.taskFailure;
  const startedAt = user?.createdAt ?? text(events.find((event) => event.type === 'turn.notification')?.createdAt);
  const turn = {
    key: `turn-${index}-${user?.createdAt ?? 'start'}`,
    index,
    ...(user ? { user } : {}),
    blocks: buildBlocks(index, events, state, shownStreaming),
    state,
    ...(result ? { result } : {}),
    ...(failure ? { failure } : {}),
    ...(summariseUsage(state.usageReports) ? { usage: summariseUsage(state.usageReports) } : {}),
    ...(startedAt ? { startedAt } : {}),
    ...(text(result?.completedAt ?? failure?.completedAt) ? { endedAt: text(result?.completedAt ?? failure?.completedAt) } : {}),
    isLatest: latest,
    prompt: user?.text ?? '',
    subagents: state.subagents,
  };
  built.set(first, { first, last: events.at(-1)!, length: events.length, latest, ...(streaming ? { streaming } : {}), turn });
  return turn;
}

const announcementKey = (agent: SubagentRecord) => `${agent.id}@${agent.completedAt ?? ''}`;

// The last cut of a conversation, by its first event: a thread that only grew
// since keeps the groups before its last one, and the turns before the one
// that was the latest.
interface Cut {
  events: readonly ConversationEvent[];
  groups: ConversationEvent[][];
  lastStart: number;
  backgroundAgents: readonly SubagentRecord[];
  turns: Turn[];
}
const cuts = new WeakMap<ConversationEvent, Cut>();

function grewFrom(previous: Cut, events: readonly ConversationEvent[]): boolean {
  if (previous.events === events) return true;
  if (previous.events.length > events.length) return false;
  for (let index = 0; index < previous.events.length; index += 1) if (previous.events[index] !== events[index]) return false;
  return true;
}

// A turn's storyboard questions, which numberStoryboards updates in place.
const storyboardInputs = new WeakMap<Block[], Block[]>();
function storyboardsOf(turn: Turn): Block[] {
  let inputs = storyboardInputs.get(turn.blocks);
  if (!inputs) {
    inputs = turn.blocks.filter((block) => block.kind === 'user_input' && !!block.request.storyboard);
    storyboardInputs.set(turn.blocks, inputs);
  }
  return inputs;
}

export function cutTurns(thread: ThreadState, backgroundAgents: readonly SubagentRecord[] = []): Turn[] {
  const events = thread.events;
  const previous = events.length > 0 ? cuts.get(events[0]!) : undefined;
  const grown = previous !== undefined && grewFrom(previous, events);
  const groups = grown ? previous.groups.slice(0, -1) : [];
  let lastStart = grown ? previous.lastStart : 0;
  for (let position = lastStart; position < events.length; position += 1) {
    const event = events[position]!;
    if (groups.length === 0 || event.type === 'turn.notification' || isUserPrompt(event)) {
      groups.push([event]);
      lastStart = position;
    } else groups.at(-1)!.push(event);
  }
  // Earlier turns are kept as they were (and so drawn again only when they
  // change), except those with storyboard questions, which a later one updates.
  const sameAgents = grown && (previous.backgroundAgents === backgroundAgents || (previous.backgroundAgents.length === 0 && backgroundAgents.length === 0));
  const kept = sameAgents ? previous.turns.length - 1 : 0;
  const announced = new Set<string>();
  const turns = groups.map((events, index): Turn => {
    const earlier = index < kept ? previous!.turns[index]! : undefined;
    if (earlier && storyboardsOf(earlier).length === 0) {
      for (const agent of earlier.notificationAgents) announced.add(announcementKey(agent));
      return earlier;
    }
    const latest = index === groups.length - 1;
    const turn = buildTurn(index, events, latest, latest ? thread.streamingAssistantMessage : undefined);
    const notificationAgents: SubagentRecord[] = [];
    for (const event of events) {
      if (event.type !== 'turn.notification') continue;
      if (Array.isArray(event.agents)) notificationAgents.push(...(event.agents as SubagentRecord[]));
      else {
        const at = Date.parse(text(event.createdAt) ?? '');
        for (const agent of backgroundAgents) {
          const done = Date.parse(agent.completedAt ?? '');
          if (agent.status === 'running' || !(done <= at) || announced.has(announcementKey(agent))) continue;
          notificationAgents.push(agent);
        }
      }
    }
    for (const agent of notificationAgents) announced.add(announcementKey(agent));
    return { ...turn, notificationAgents };
  });
  numberStoryboards(turns);
  if (events.length > 0) cuts.set(events[0]!, { events, groups, lastStart, backgroundAgents, turns });
  return turns;
}

// Storyboard questions are versioned per directory; only the last one is open.
function numberStoryboards(turns: Turn[]): void {
  const inputs = turns.flatMap(storyboardsOf);
  const directoryOf = (block: Block) => (block.kind === 'user_input' ? text(block.request.storyboard?.directory) ?? '' : '');
  const counts = new Map<string, number>();
  const versions = inputs.map((block) => {
    const directory = directoryOf(block);
    const version = (counts.get(directory) ?? 0) + 1;
    counts.set(directory, version);
    return version;
  });
  inputs.forEach((block, position) => {
    if (block.kind !== 'user_input') return;
    const directory = directoryOf(block);
    block.storyboardVersion = versions[position]!;
    block.pending = false;
    block.storyboardStatus = block.answer?.startsWith('Confirm storyboard')
      ? 'confirmed'
      : versions[position]! < counts.get(directory)!
        ? 'superseded'
        : block.answer !== undefined
          ? 'revised'
          : 'pending';
  });
}

export type StatusPhase = 'executing' | 'generating' | 'thinking' | 'compacted' | undefined;

const PHASE_EVENTS = new Set([
  'agent.thinking',
  'tool.completed',
  'tool.failed',
  'conversation.message',
  'agent.reasoning.delta',
  'agent.reasoning.completed',
  'user_input.resolved',
]);

export function statusPhase(turn: Turn): StatusPhase {
  const state = turn.state;
  if (state.tools.some((tool) => tool.status === 'running' && !isHiddenTool(tool.call.name))) return 'executing';
  if (turn.isLatest && state.streamingAssistantMessage) return 'generating';
  const last = state.events.findLast((event) => PHASE_EVENTS.has(event.type));
  return last?.type === 'agent.thinking' ? (text(last.phase) as StatusPhase) : undefined;
}

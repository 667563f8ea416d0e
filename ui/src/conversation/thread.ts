// The thread is derived from the event list by one reducer; nothing visible is
// stored beside the events. Appending an event applies the reducer once, so a
// long conversation is not derived again for every streamed delta.
import { t } from '../foundation/locale';
import {
  type ConversationEvent,
  type ConversationMessage,
  type ConversationStatus,
  DEFAULT_PLAN_ID,
  type MessageDelta,
  type PlanUpdatedEvent,
  STREAMING_MESSAGE_ID,
  type SubagentRecord,
  type TaskFailure,
  type TaskResult,
  type ThreadReasoning,
  type ThreadState,
  type ThreadToolRecord,
  type ToolCall,
  type ToolProgress,
  type UsageReport,
  type UserInputRequest,
} from './model';
import { asObject, nowIso, text } from './values';

export const SUBAGENT_NAME_POOL = [
  'Ava',
  'Bob',
  'Cleo',
  'Dex',
  'Eli',
  'Fay',
  'Gus',
  'Hana',
  'Ivy',
  'Jules',
  'Kai',
  'Luna',
  'Milo',
  'Nora',
  'Oli',
  'Pip',
  'Quinn',
  'Remy',
  'Sam',
  'Tess',
  'Uma',
  'Vic',
  'Wren',
  'Xena',
  'Yuki',
  'Zoe',
] as const;

// While a whole list is derived no intermediate state is seen by anyone, so
// lists grow in place; a single append copies them, leaving the state it was
// given unchanged.
let derivingList = false;

function append<T>(list: T[], item: T): T[] {
  if (!derivingList) return [...list, item];
  list.push(item);
  return list;
}

function replaceAt<T>(list: T[], index: number, item: T): T[] {
  const target = derivingList ? list : list.slice();
  target[index] = item;
  return target;
}

// While a list is derived, the last position of each key in a list that grows
// in place, brought up to date with what was pushed since; a replaced item
// keeps its key. Outside a derivation a plain search from the end.
const lastPositions = new WeakMap<readonly unknown[], { seen: number; at: Map<unknown, number> }>();

function lastIndexBy<T>(list: readonly T[], key: (item: T) => unknown, wanted: unknown): number {
  if (!derivingList) return list.findLastIndex((item) => key(item) === wanted);
  let positions = lastPositions.get(list);
  if (!positions) {
    positions = { seen: 0, at: new Map() };
    lastPositions.set(list, positions);
  }
  for (; positions.seen < list.length; positions.seen += 1) positions.at.set(key(list[positions.seen]!), positions.seen);
  return positions.at.get(wanted) ?? -1;
}

const callIdOf = (tool: ThreadToolRecord) => tool.call.id;
const itself = (id: string) => id;

// While a list is derived, how many leading tools are known not to be running:
// a tool only starts running when it is pushed.
const settledTools = new WeakMap<readonly ThreadToolRecord[], number>();

function anyToolRunning(tools: readonly ThreadToolRecord[]): boolean {
  let from = derivingList ? (settledTools.get(tools) ?? 0) : 0;
  while (from < tools.length && tools[from]!.status !== 'running') from += 1;
  if (derivingList) settledTools.set(tools, from);
  return from < tools.length;
}

export function emptyThreadState(): ThreadState {
  return {
    events: [],
    messages: [],
    tools: [],
    subagents: [],
    usageReports: [],
    completedAssistantMessageIds: [],
    subagentNames: {},
  };
}

const isSubagentEvent = (event: ConversationEvent) => event.type.startsWith('subagent.');
const isProgress = (event: ConversationEvent) => event.type === 'subagent.progress';
const subagentOf = (event: ConversationEvent) => asObject(event.subagent) as SubagentRecord | undefined;
const subagentIdOf = (event: ConversationEvent) => text(subagentOf(event)?.id);

// Events that begin a new section for subagent progress placement.
export function isBoundaryEvent(event: ConversationEvent): boolean {
  switch (event.type) {
    case 'turn.notification':
    case 'task.completed':
    case 'task.failed':
      return true;
    case 'conversation.message':
      return event.role === 'user' && event.steer !== true;
    default:
      return isSubagentEvent(event) && !isProgress(event);
  }
}

// Keeps one progress event per subagent, at the place of its first one,
// remembering after how many boundaries the latest arrived.
export function foldSubagentProgress(events: ConversationEvent[]): ConversationEvent[] {
  let boundaries = 0;
  let replaced = false;
  const kept = new Map<string, number>();
  const folded: ConversationEvent[] = [];
  for (const event of events) {
    const id = isProgress(event) ? subagentIdOf(event) : undefined;
    const at = id === undefined ? undefined : kept.get(id);
    if (at !== undefined) {
      folded[at] = {
        ...event,
        progressAfter: typeof event.progressAfter === 'number' ? event.progressAfter : boundaries,
      };
      replaced = true;
      continue;
    }
    if (id !== undefined) kept.set(id, folded.length);
    if (isBoundaryEvent(event)) boundaries += 1;
    folded.push(event);
  }
  return replaced ? folded : events;
}

// Moves each folded progress event to just before the boundary it preceded.
export function placeSubagentProgress(events: ConversationEvent[]): ConversationEvent[] {
  const taken = events.filter((event) => typeof event.progressAfter === 'number');
  if (taken.length === 0) return events;
  const placed = new Set<ConversationEvent>();
  const result: ConversationEvent[] = [];
  let boundary = 0;
  for (const event of events) {
    if (typeof event.progressAfter === 'number') continue;
    if (isBoundaryEvent(event)) {
      for (const progress of taken) {
        if (progress.progressAfter === boundary) {
          result.push(progress);
          placed.add(progress);
        }
      }
      boundary += 1;
    }
    result.push(event);
  }
  return result.concat(taken.filter((progress) => !placed.has(progress)));
}

function latestSubagentRecord(events: readonly ConversationEvent[], id: string): SubagentRecord | undefined {
  for (let index = events.length - 1; index >= 0; index -= 1) {
    const event = events[index]!;
    if (isSubagentEvent(event) && subagentIdOf(event) === id) return subagentOf(event);
  }
  return undefined;
}

// A resumed subagent keeps the steps and brief of its earlier record; every
// subagent carries the name it was first given.
function withSubagentName(
  state: ThreadState,
  event: ConversationEvent,
): { event: ConversationEvent; names: ThreadState['subagentNames'] } {
  const subagent = subagentOf(event);
  const id = text(subagent?.id);
  if (!isSubagentEvent(event) || !subagent || !id) return { event, names: state.subagentNames };
  let record: SubagentRecord = subagent;
  if (subagent.resumed) {
    const earlier = latestSubagentRecord(state.events, id);
    if (earlier) {
      const newIds = new Set((subagent.steps ?? []).map((step) => step.id));
      const steps = [...(earlier.steps ?? []).filter((step) => !newIds.has(step.id)), ...(subagent.steps ?? [])];
      record = {
        ...subagent,
        steps,
        ...(subagent.brief === undefined && earlier.brief !== undefined ? { brief: earlier.brief } : {}),
      };
    }
  }
  const known = state.subagentNames[id];
  const name =
    known ??
    text(subagent.displayName) ??
    SUBAGENT_NAME_POOL[Object.keys(state.subagentNames).length % SUBAGENT_NAME_POOL.length]!;
  const names = known ? state.subagentNames : { ...state.subagentNames, [id]: name };
  return { event: { ...event, subagent: { ...record, displayName: name } }, names };
}

function closeReasoning(reasoning: ThreadReasoning | undefined, at: unknown): ThreadReasoning | undefined {
  if (!reasoning?.streaming) return reasoning;
  const completedAt = typeof at === 'string' ? at : reasoning.completedAt;
  return { ...reasoning, streaming: false, ...(completedAt ? { completedAt } : {}) };
}

const STEP_RANK: Readonly<Record<string, number>> = {
  pending: 0,
  in_progress: 1,
  paused: 1,
  failed: 1,
  skipped: 2,
  completed: 3,
};

export function planStepState(step: { state?: string; status?: string }): string {
  if (step.state) return step.state;
  if (step.status === 'done') return 'completed';
  if (step.status === 'running') return 'in_progress';
  return step.status === 'failed' ? 'failed' : 'pending';
}

function movesBackwards(previous: PlanUpdatedEvent | undefined, next: PlanUpdatedEvent): boolean {
  if (!previous || (previous.planId ?? DEFAULT_PLAN_ID) !== (next.planId ?? DEFAULT_PLAN_ID)) return false;
  const before = new Map(previous.steps.map((step) => [step.id, STEP_RANK[planStepState(step)] ?? 0]));
  return next.steps.some((step) => (STEP_RANK[planStepState(step)] ?? 0) < (before.get(step.id) ?? 0));
}

// A result is complete when nothing says the turn stopped short.
export function isCompleteResult(result: TaskResult | undefined): boolean {
  if (!result) return false;
  return (
    (result.terminalStatus === undefined || result.terminalStatus === 'completed') &&
    (result.taskStatus === undefined || result.taskStatus === 'complete') &&
    !result.turnIncomplete &&
    !result.canContinue
  );
}

function endPlan(plan: PlanUpdatedEvent | undefined, complete: boolean): PlanUpdatedEvent | undefined {
  if (!plan) return plan;
  if (complete) {
    return {
      ...plan,
      planStatus: 'completed',
      steps: plan.steps.map((step) => ({ ...step, state: 'completed', status: 'done' })),
    };
  }
  return {
    ...plan,
    steps: plan.steps.map((step) =>
      planStepState(step) === 'in_progress' ? { ...step, state: 'paused', status: 'todo' } : step,
    ),
  };
}

function interruptTools(tools: ThreadToolRecord[], hint: string | undefined): ThreadToolRecord[] {
  if (!anyToolRunning(tools)) return tools;
  const interrupted = tools.map((tool): ThreadToolRecord => {
    if (tool.status !== 'running') return tool;
    const { 'tool.progress': _progress, ...rest } = tool;
    return {
      ...rest,
      status: 'failed',
      awaiting: false,
      error: {
        title: t('thread.tool.interruptedTitle'),
        code: 'TOOL_RESULT_INTERRUPTED',
        message: t('thread.tool.interruptedMessage'),
        ...(hint ? { hint } : {}),
        classification: 'unknown_outcome',
      },
    };
  });
  if (derivingList) settledTools.set(interrupted, interrupted.length);
  return interrupted;
}

function interruptSubagents(subagents: SubagentRecord[], at: string): SubagentRecord[] {
  return subagents.map((subagent) => {
    if (subagent.status !== 'running' || subagent.background) return subagent;
    const durationMs = Math.max(0, Date.parse(at) - Date.parse(subagent.startedAt)) || 0;
    return {
      ...subagent,
      status: 'failed',
      completedAt: at,
      durationMs,
      summary: t('thread.subagent.interrupted'),
      ...(subagent.steps
        ? {
            steps: subagent.steps.map((step) =>
              step.status === 'running' ? { ...step, status: 'failed' as const } : step,
            ),
          }
        : {}),
    };
  });
}

function endRun(state: ThreadState, at: string | undefined, failure?: TaskFailure): ThreadState {
  const time = at ?? nowIso();
  const {
    thinkingLabel: _label,
    thinkingPhase: _phase,
    streamingAssistantMessage: _streaming,
    pendingUserInput: _input,
    ...rest
  } = state;
  return {
    ...rest,
    reasoning: closeReasoning(state.reasoning, at),
    tools: interruptTools(state.tools, failure?.message),
    subagents: interruptSubagents(state.subagents, time),
    runTerminal: true,
  };
}

// Tool events mostly concern the latest calls, so the search starts at the end.
function updateTool(
  state: ThreadState,
  callId: unknown,
  change: (tool: ThreadToolRecord) => ThreadToolRecord,
): ThreadState {
  const index = lastIndexBy(state.tools, callIdOf, callId);
  if (index < 0) return state;
  return { ...state, tools: replaceAt(state.tools, index, change(state.tools[index]!)) };
}

function withoutUndefined<T extends object>(value: T): T {
  return Object.fromEntries(Object.entries(value).filter(([, field]) => field !== undefined)) as T;
}

function completedRunIds(events: readonly ConversationEvent[]): Set<string> {
  const ids = new Set<string>();
  for (const event of events) {
    const runId = event.type === 'task.completed' ? text(asObject(event.result)?.runId) : undefined;
    if (runId) ids.add(runId);
  }
  return ids;
}

// An inactivity failure that arrives after its run completed is stale.
function isStaleInactivityFailure(state: ThreadState, event: ConversationEvent): boolean {
  const error = asObject(event.error);
  const runId = text(error?.runId);
  return error?.code === 'HARNESS_INACTIVITY_TIMEOUT' && !!runId && completedRunIds(state.events).has(runId);
}

function applyMessage(state: ThreadState, event: ConversationMessage): ThreadState {
  const completed = state.completedAssistantMessageIds;
  const messageId = event.messageId;
  if (event.role === 'assistant' && messageId && lastIndexBy(completed, itself, messageId) >= 0) {
    const sameMessage = (candidate: ConversationEvent) =>
      candidate.type === 'conversation.message' && candidate.role === 'assistant' && candidate.messageId === messageId;
    const { streamingAssistantMessage: _streaming, ...rest } = state;
    return {
      ...rest,
      events: state.events.map((candidate) =>
        sameMessage(candidate) ? { ...candidate, text: event.text } : candidate,
      ),
      messages: state.messages.map((message) => (sameMessage(message) ? { ...message, text: event.text } : message)),
    };
  }
  const message = { ...event, id: `${event.createdAt}-${event.role}-${state.messages.length}` };
  const events = append(state.events, event as ConversationEvent);
  const messages = append(state.messages, message);
  if (event.role === 'assistant') {
    const { streamingAssistantMessage: _streaming, ...rest } = state;
    return {
      ...rest,
      events,
      messages,
      completedAssistantMessageIds: messageId ? append(completed, messageId) : completed,
      reasoning: closeReasoning(state.reasoning, event.createdAt),
    };
  }
  if (event.steer) return { ...state, events, messages };
  return {
    events,
    messages,
    tools: state.tools,
    subagents: [],
    usageReports: [],
    completedAssistantMessageIds: completed,
    subagentNames: state.subagentNames,
    ...(state.context ? { context: state.context } : {}),
    ...(state.understanding ? { understanding: state.understanding } : {}),
    runTerminal: false,
  };
}

function applyDelta(state: ThreadState, event: MessageDelta): ThreadState {
  const id = event.messageId || STREAMING_MESSAGE_ID;
  const streaming = state.streamingAssistantMessage;
  if (state.completedAssistantMessageIds.includes(id)) {
    if (streaming?.id !== id) return state;
    const { streamingAssistantMessage: _streaming, ...rest } = state;
    return rest;
  }
  const { thinkingLabel: _label, ...rest } = state;
  return {
    ...rest,
    events: append(state.events, event as ConversationEvent),
    streamingAssistantMessage:
      streaming?.id === id
        ? { ...streaming, text: streaming.text + event.delta }
        : { type: 'conversation.message', role: 'assistant', text: event.delta, createdAt: event.createdAt, id },
    reasoning: closeReasoning(state.reasoning, event.createdAt),
  };
}

function applySubagent(state: ThreadState, event: ConversationEvent): ThreadState {
  const subagent = subagentOf(event);
  const events = isProgress(event)
    ? placeSubagentProgress(foldSubagentProgress([...state.events, event]))
    : append(state.events, event);
  if (!subagent) return { ...state, events };
  const existing = state.subagents.find((record) => record.id === subagent.id);
  if (existing && existing.status !== 'running') {
    const lastLifecycle = [...state.events]
      .reverse()
      .find(
        (candidate) => isSubagentEvent(candidate) && !isProgress(candidate) && subagentIdOf(candidate) === subagent.id,
      );
    const reopens =
      (isProgress(event) && existing.status === 'stopped' && lastLifecycle?.type === 'subagent.started') ||
      (subagent.resumed === true && subagent.status === 'running');
    if (!reopens) return { ...state, events };
  }
  return {
    ...state,
    events,
    subagents: existing
      ? state.subagents.map((record) => (record.id === subagent.id ? subagent : record))
      : append(state.subagents, subagent),
    reasoning: closeReasoning(state.reasoning, subagent.startedAt),
  };
}

// The reducer: one event onto the thread.
export function applyThreadEvent(state: ThreadState, incoming: ConversationEvent): ThreadState {
  if (incoming.type === 'task.failed' && isStaleInactivityFailure(state, incoming)) return state;
  const { event, names } = withSubagentName(state, incoming);
  const named = names === state.subagentNames ? state : { ...state, subagentNames: names };
  const appended = (changes: Partial<ThreadState> = {}): ThreadState => ({
    ...state,
    events: append(state.events, event),
    ...changes,
  });

  switch (event.type) {
    case 'turn.notification':
      return {
        ...emptyThreadState(),
        events: append(state.events, event),
        messages: state.messages,
        completedAssistantMessageIds: state.completedAssistantMessageIds,
        subagentNames: state.subagentNames,
      };
    case 'conversation.message':
      return applyMessage(state, event as ConversationMessage);
    case 'conversation.message.delta':
      return state.runTerminal ? state : applyDelta(state, event as MessageDelta);
    case 'agent.thinking':
      return appended({ thinkingLabel: text(event.label), thinkingPhase: text(event.phase) });
    case 'agent.reasoning.delta': {
      if (state.runTerminal) return state;
      const delta = typeof event.delta === 'string' ? event.delta : '';
      const reasoning = state.reasoning?.streaming
        ? { ...state.reasoning, text: state.reasoning.text + delta }
        : withoutUndefined({ text: delta, startedAt: text(event.createdAt), streaming: true });
      return appended({ reasoning });
    }
    case 'agent.reasoning.completed': {
      const streaming = state.reasoning?.streaming ? state.reasoning : undefined;
      const createdAt = text(event.createdAt);
      return appended({
        reasoning: withoutUndefined({
          text: (typeof event.text === 'string' && event.text) || streaming?.text || '',
          startedAt: streaming?.startedAt ?? createdAt,
          completedAt: createdAt,
          streaming: false,
        }),
      });
    }
    case 'context.snapshot':
      return appended({ context: event });
    case 'task.understanding':
      return appended({ understanding: event });
    case 'plan.updated': {
      const plan = event as PlanUpdatedEvent;
      const keep = state.runTerminal || (plan.source === 'evidence' && movesBackwards(state.plan, plan));
      return appended(keep ? {} : { plan });
    }
    case 'tool.started': {
      const call = asObject(event.call) as ToolCall | undefined;
      if (!call) return appended();
      const at = lastIndexBy(state.tools, callIdOf, call.id);
      const old = at < 0 ? undefined : state.tools[at];
      const merged: ToolCall = { ...old?.call, ...call };
      if (call.arguments === undefined && old?.call.arguments !== undefined) merged.arguments = old.call.arguments;
      const others = at < 0 ? state.tools : state.tools.filter((_, index) => index !== at);
      return appended({
        tools: append(others, { ...old, call: merged, status: 'running' }),
        reasoning: closeReasoning(state.reasoning, call.startedAt),
      });
    }
    case 'tool.arguments.delta':
      return updateTool(appended(), event.callId, (tool) => ({
        ...tool,
        argumentsText: (tool.argumentsText ?? '') + String(event.delta ?? ''),
      }));
    case 'tool.arguments':
      return updateTool(appended(), event.callId, (tool) => ({
        ...tool,
        call: { ...tool.call, arguments: event.arguments, preparing: false },
      }));
    case 'tool.awaiting': {
      const ids = new Set(Array.isArray(event.callIds) ? event.callIds : []);
      const next = appended();
      return {
        ...next,
        tools: next.tools.map((tool) =>
          tool.status === 'running' && ids.has(tool.call.id) ? { ...tool, awaiting: true } : tool,
        ),
      };
    }
    case 'tool.progress': {
      const progress = withoutUndefined({
        progress: event.progress,
        etaSeconds: event.etaSeconds,
        phase: event.phase,
        meta: event.meta,
      }) as ToolProgress;
      return updateTool(appended(), event.callId, (tool) => ({ ...tool, 'tool.progress': progress }));
    }
    case 'tool.completed':
      return updateTool(appended(), event.callId, (tool) => {
        const { 'tool.progress': _progress, ...rest } = tool;
        return { ...rest, status: 'completed', awaiting: false, result: asObject(event.result) ?? {} };
      });
    case 'tool.failed':
      return updateTool(appended(), event.callId, (tool) => ({
        ...tool,
        status: 'failed',
        awaiting: false,
        error: (asObject(event.error) ?? {}) as unknown as ThreadToolRecord['error'],
      }));
    case 'usage.reported': {
      const usage = asObject(event.usage) as UsageReport | undefined;
      return appended(usage ? { usageReports: append(state.usageReports, usage) } : {});
    }
    case 'user_input.requested': {
      const request = asObject(event.request) as UserInputRequest | undefined;
      const { thinkingLabel: _label, pendingUserInput: _input, ...rest } = appended();
      return request && !request.storyboard ? { ...rest, pendingUserInput: request } : rest;
    }
    case 'user_input.resolved': {
      const { pendingUserInput: _input, ...rest } = appended();
      return rest;
    }
    case 'turn.check': {
      const result = state.taskResult;
      const matches = result && result.runId !== undefined && result.runId === event.runId;
      return appended(matches ? { taskResult: { ...result, check: event.summary } } : {});
    }
    case 'task.completed': {
      const result = (asObject(event.result) ?? {}) as unknown as TaskResult;
      const { taskFailure: _failure, ...rest } = endRun(appended(), result.completedAt);
      return { ...rest, taskResult: result, plan: endPlan(state.plan, isCompleteResult(result)) };
    }
    case 'task.failed': {
      const failure = (asObject(event.error) ?? {}) as unknown as TaskFailure;
      const { taskResult: _result, ...rest } = endRun(appended(), failure.completedAt, failure);
      return { ...rest, taskFailure: failure, plan: endPlan(state.plan, false) };
    }
    default:
      if (isSubagentEvent(event)) return state.runTerminal ? state : applySubagent(named, event);
      return appended();
  }
}

// The thread of a whole event list: progress folded and placed, then reduced.
export function deriveThreadState(events: readonly ConversationEvent[]): ThreadState {
  const ordered = placeSubagentProgress(foldSubagentProgress([...events]));
  derivingList = true;
  try {
    return ordered.reduce(applyThreadEvent, emptyThreadState());
  } finally {
    derivingList = false;
  }
}

export function conversationStatus(state: ThreadState, running: boolean): ConversationStatus {
  if (running) return 'running';
  if (state.taskFailure) return 'warning';
  if (state.taskResult || state.events.length > 0) return 'done';
  return 'idle';
}

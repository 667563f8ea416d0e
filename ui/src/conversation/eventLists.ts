// Operations on whole event lists: what is stored, which deltas a finished
// message supersedes, how events of one turn from two sources are merged, the
// run waiting for an answer, and usage totals.
import type { Locale } from '../foundation/locale';
import { translate } from '../foundation/locale';
import { recordedFailure } from './failures';
import type {
  ConversationEvent,
  ConversationMessage,
  ConversationRecord,
  PendingRun,
  TaskResult,
  UsageReport,
} from './model';
import { DEFAULT_PLAN_ID, STREAMING_MESSAGE_ID } from './model';
import { convertResponseEvents } from './responseEvents';
import { deriveThreadState, foldSubagentProgress, placeSubagentProgress } from './thread';
import { asObject, finite, isObject, type JsonObject, nowIso, text } from './values';

const isTerminal = (event: ConversationEvent) => event.type === 'task.completed' || event.type === 'task.failed';
const isUserPrompt = (event: ConversationEvent): event is ConversationMessage =>
  event.type === 'conversation.message' && event.role === 'user' && event.steer !== true;
const trimmedText = (event: ConversationEvent) => (typeof event.text === 'string' ? event.text.trim() : '');

// Reasoning and argument deltas of finished turns are not kept; the turn's
// completed events say the same.
export function eventsForStorage(events: readonly ConversationEvent[]): ConversationEvent[] {
  const lastTerminal = events.findLastIndex(isTerminal);
  return events.filter(
    (event, index) =>
      index > lastTerminal || (event.type !== 'agent.reasoning.delta' && event.type !== 'tool.arguments.delta'),
  );
}

export function dropSupersededDeltas(events: readonly ConversationEvent[]): ConversationEvent[] {
  let terminalSeen = false;
  const completed = new Set<string>();
  return events.filter((event) => {
    if (event.type === 'turn.notification' || isUserPrompt(event)) terminalSeen = false;
    if (event.type === 'conversation.message' && event.role === 'assistant' && typeof event.messageId === 'string') {
      completed.add(event.messageId);
    }
    if (event.type === 'conversation.message.delta') {
      const id = typeof event.messageId === 'string' && event.messageId ? event.messageId : STREAMING_MESSAGE_ID;
      return !terminalSeen && !completed.has(id);
    }
    if (isTerminal(event)) terminalSeen = true;
    return true;
  });
}

// The identity of an event that may arrive from two sources.
export function eventKey(event: ConversationEvent): string {
  const result = asObject(event.result);
  const error = asObject(event.error);
  const call = asObject(event.call);
  switch (event.type) {
    case 'conversation.message':
      return JSON.stringify({ type: event.type, role: event.role, text: trimmedText(event) });
    case 'conversation.message.delta':
      if (typeof event.key === 'string' && event.key) return event.key;
      return JSON.stringify({
        type: event.type,
        role: event.role,
        messageId: event.messageId || STREAMING_MESSAGE_ID,
        delta: event.delta,
      });
    case 'plan.updated': {
      const steps = Array.isArray(event.steps) ? event.steps.filter(isObject) : [];
      return JSON.stringify({
        type: event.type,
        planId: event.planId || DEFAULT_PLAN_ID,
        title: event.title,
        steps: steps.map((step) => ({ id: step.id, label: step.label, status: step.status })),
      });
    }
    case 'tool.started':
      return JSON.stringify({ type: event.type, id: call?.id, name: call?.name });
    case 'tool.completed':
      return JSON.stringify({ type: event.type, callId: event.callId, summary: result?.summary });
    case 'tool.failed':
      return JSON.stringify({ type: event.type, callId: event.callId, message: error?.message });
    case 'task.completed':
      return JSON.stringify({ type: event.type, summary: result?.summary, followUps: result?.followUps });
    case 'task.failed':
      return JSON.stringify({ type: event.type, title: error?.title, message: error?.message });
    case 'agent.thinking':
      return JSON.stringify({ type: event.type, label: event.label });
    default:
      return JSON.stringify(event);
  }
}

const refoldIfProgress = (events: ConversationEvent[], incoming: readonly ConversationEvent[]) =>
  incoming.some((event) => event.type === 'subagent.progress')
    ? placeSubagentProgress(foldSubagentProgress(events))
    : events;

// Merges events of one turn that arrived from another source into the list.
export function mergeIncomingEvents(
  local: readonly ConversationEvent[],
  incoming: readonly ConversationEvent[],
  prompt: string | undefined,
  replace: boolean,
): ConversationEvent[] {
  const wanted = prompt?.trim() ?? '';
  const isPrompt = (event: ConversationEvent) => !!wanted && isUserPrompt(event) && trimmedText(event) === wanted;
  let list = [...local];
  if (incoming.some(isPrompt)) {
    const from = list.findLastIndex(isPrompt);
    const tail = from < 0 ? [] : list.slice(from);
    if (
      from >= 0 &&
      tail.some((event) => event.type === 'task.failed') &&
      !tail.some((event) => event.type === 'task.completed')
    ) {
      list = list.slice(0, from);
    }
  }
  let arriving = [...incoming];
  if (replace && list.some(isPrompt)) arriving = arriving.filter((event) => !isPrompt(event));
  let at = list.length;
  if (replace && incoming.some((event) => event.type === 'usage.reported')) {
    const promptAt = list.findLastIndex(isPrompt);
    const notification = list.findIndex((event, index) => index > promptAt && event.type === 'turn.notification');
    if (notification >= 0) at = notification;
  }
  const merged = [...list.slice(0, at), ...arriving, ...list.slice(at)];
  return refoldIfProgress(dropSupersededDeltas(merged), incoming);
}

// The prompt of a stored response: its input summary's `content`, its text
// parts, or the summary itself.
export function responseInputText(response: JsonObject): string | undefined {
  const summary = response.inputSummary ?? response.input_summary;
  if (typeof summary !== 'string') return undefined;
  try {
    const parsed: unknown = JSON.parse(summary);
    const content = asObject(parsed)?.content ?? parsed;
    if (typeof content === 'string') return text(content);
    if (Array.isArray(content)) {
      const parts = content
        .map((part) => asObject(part)?.text)
        .filter((part): part is string => typeof part === 'string');
      if (parts.length > 0) return text(parts.join('\n'));
    }
  } catch {
    // A plain summary.
  }
  return text(summary);
}

function lastPromptText(events: readonly ConversationEvent[]): string | undefined {
  const last = events.findLast(isUserPrompt);
  return last ? text(last.text) : undefined;
}

// Merges a stored server response into the local events of its conversation.
export function mergeServerResponseEvents(
  local: readonly ConversationEvent[],
  response: JsonObject,
  locale: Locale,
): ConversationEvent[] {
  const prompt = responseInputText(response) ?? lastPromptText(local);
  const events = convertResponseEvents(Array.isArray(response.events) ? response.events : [], locale);
  if (prompt && !events.some(isUserPrompt)) {
    const createdAt = text(response.createdAt) ?? events[0]?.createdAt ?? nowIso();
    events.unshift({ type: 'conversation.message', role: 'user', text: prompt, createdAt });
  }
  if (local.length === 0) {
    if (response.status === 'completed' && !events.some(isTerminal)) {
      const runId = text(response.runId) ?? text(response.id);
      const completedAt = text(response.completedAt) ?? text(events.at(-1)?.createdAt);
      const done = translate(locale, 'thread.turn.done');
      const result: TaskResult = {
        title: done,
        summary: done,
        affectedItems: [],
        stats: [],
        followUps: [],
        kind: 'turn',
        terminalStatus: 'completed',
        ...(runId ? { runId } : {}),
        ...(completedAt ? { completedAt } : {}),
      };
      events.push({ type: 'task.completed', result });
    }
    return dropSupersededDeltas(events);
  }
  const known = new Set(local.map(eventKey));
  const rest = events.filter((event) => !known.has(eventKey(event)));
  if (prompt) return mergeIncomingEvents(local, rest, prompt, true);
  return dropSupersededDeltas([...local, ...rest]);
}

export function pendingRunFromEvents(events: readonly ConversationEvent[]): PendingRun | undefined {
  const state = deriveThreadState(events);
  if (!state.pendingUserInput || state.taskFailure || state.taskResult) return undefined;
  const last = events.findLast(isUserPrompt);
  const prompt = last ? trimmedText(last) : '';
  if (!prompt) return undefined;
  return { prompt, createdAt: text(last?.createdAt) ?? nowIso() };
}

export function mergePendingRun(
  saved: PendingRun | undefined,
  events: readonly ConversationEvent[],
): PendingRun | undefined {
  const derived = pendingRunFromEvents(events);
  if (!derived || !saved || saved.prompt.trim() !== derived.prompt) return derived;
  const kept = {
    createdAt: saved.createdAt || derived.createdAt,
    localRunId: saved.localRunId,
    backendResponseId: saved.backendResponseId,
    backendRunId: saved.backendRunId,
    heldToolResults: saved.heldToolResults,
    pendingAgentState: saved.pendingAgentState,
  };
  return {
    ...derived,
    ...Object.fromEntries(Object.entries(kept).filter(([, value]) => value !== undefined)),
  } as PendingRun;
}

export function pendingRunAfterEvent(
  pendingRun: PendingRun | undefined,
  event: ConversationEvent,
): PendingRun | undefined {
  return isTerminal(event) ? undefined : pendingRun;
}

// At start-up no run is active any more: one that was open is marked as
// interrupted rather than silently resumed.
export function markInterruptedRuns(
  conversations: readonly ConversationRecord[],
  locale: Locale,
): ConversationRecord[] {
  return conversations.map((conversation) => {
    if (conversation.historyLoaded === false) {
      return conversation.status === 'running' ? { ...conversation, status: 'warning' } : conversation;
    }
    if (conversation.status !== 'running' && !(conversation.pendingRun && conversation.sdkSessionId))
      return conversation;
    const { pendingRun: _pending, sdkSessionId: _session, ...rest } = conversation;
    return {
      ...rest,
      events: [
        ...conversation.events,
        { type: 'task.failed', error: recordedFailure({ situation: 'runInterrupted' }, locale) },
      ],
      status: 'warning',
      responseStatus: 'interrupted',
      updatedAt: nowIso(),
    };
  });
}

export interface UsageTotals {
  credits: number;
  chargedCredits: number;
  inputTokens: number;
  outputTokens: number;
  reasoningTokens: number;
  cachedInputTokens: number;
  cacheCreationInputTokens: number;
  models: string[];
  billingTurnId?: string;
  balance?: number;
  billingMode?: UsageReport['billingMode'];
}

const SUMMED = [
  'credits',
  'chargedCredits',
  'inputTokens',
  'outputTokens',
  'reasoningTokens',
  'cachedInputTokens',
  'cacheCreationInputTokens',
] as const;

// Per response, a turn report replaces the call reports it sums up.
export function summariseUsage(reports: readonly UsageReport[]): UsageTotals | undefined {
  if (reports.length === 0) return undefined;
  const groups = new Map<unknown, UsageReport[]>();
  reports.forEach((report, index) => {
    const key = report.responseId ?? Symbol(index);
    groups.set(key, [...(groups.get(key) ?? []), report]);
  });
  const counted = [...groups.values()].flatMap((group) => {
    const lastTurn = group.findLast((report) => report.scope === 'turn');
    return lastTurn ? [lastTurn] : group;
  });
  const totals: UsageTotals = {
    credits: 0,
    chargedCredits: 0,
    inputTokens: 0,
    outputTokens: 0,
    reasoningTokens: 0,
    cachedInputTokens: 0,
    cacheCreationInputTokens: 0,
    models: [],
  };
  for (const report of counted) {
    for (const field of SUMMED) totals[field] += finite(report[field]) ?? 0;
  }
  totals.models = [...new Set(reports.map((report) => report.model).filter((model): model is string => !!model))];
  const last = reports.at(-1)!;
  if (last.billingTurnId) totals.billingTurnId = last.billingTurnId;
  const balance = reports.findLast((report) => finite(report.balance) !== undefined)?.balance;
  if (balance !== undefined) totals.balance = balance;
  const billingMode = reports.findLast((report) => report.billingMode)?.billingMode ?? last.billingMode;
  if (billingMode) totals.billingMode = billingMode;
  return totals;
}

// How a result is shown: a turn's own result or a summary.
export function resultDisplayKind(result: Pick<TaskResult, 'kind' | 'title'>): 'turn' | 'summary' {
  if (result.kind === 'turn' || result.kind === 'summary') return result.kind;
  if (result.kind === 'loop' || result.title === 'AgentLoop Completed' || result.title === '完成') return 'turn';
  return 'summary';
}

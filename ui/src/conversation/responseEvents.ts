// Response events in the backend's vocabulary ("message.delta",
// "tool_call.created", "turn.completed", …) become conversation events. Stored
// responses and the harness's renamed events go through the same conversion,
// so a turn reads the same whichever way it arrived.
import { type Locale, translate } from '../foundation/locale';
import {
  creditsFromDetails,
  failedToolTitleKey,
  isProviderCapacity,
  providerCapacityRecord,
  RECOVERY,
} from './failures';
import type {
  ConversationEvent,
  PlanEventStep,
  QuestionItem,
  TaskFailure,
  TaskResult,
  TerminalStatus,
  ToolCall,
  UsageReport,
  UserInputRequest,
} from './model';
import { STREAMING_MESSAGE_ID } from './model';
import { compactOutput, stripDataUrls } from './outputCompaction';
import { planDisplayStatus, planStepKind, planStepStatus } from './plan';
import { validateStoryboard } from './storyboard';
import { classificationOf, parseToolEnvelope } from './toolEnvelope';
import { humaniseToolName } from './toolTitles';
import { asObject, finite, isObject, type JsonObject, text } from './values';

export interface ResponseEvent {
  id?: string;
  responseId?: string;
  runId?: string;
  conversationId?: string;
  sequence?: number;
  type?: string;
  payload: JsonObject;
  data?: JsonObject;
  createdAt: string;
}

const EPOCH = '1970-01-01T00:00:00.000Z';
const PLACEHOLDER_SUMMARY = 'Tool result recorded.';

export function normaliseResponseEvent(raw: unknown): ResponseEvent {
  const event = asObject(raw) ?? {};
  const base = asObject(event.payload) ?? asObject(event.data) ?? {};
  const payload = isObject(base.data) ? { ...base, ...base.data } : base;
  const id = text(event.id);
  const responseId = text(event.responseId) ?? text(payload.responseId);
  const runId = text(event.runId) ?? text(payload.runId);
  const conversationId = text(event.conversationId) ?? text(payload.conversationId);
  const sequence = finite(event.sequence);
  const type = text(event.type) ?? text(event.event) ?? text(event.eventType) ?? text(payload.event);
  const data = asObject(event.data);
  return {
    ...(id ? { id } : {}),
    ...(responseId ? { responseId } : {}),
    ...(runId ? { runId } : {}),
    ...(conversationId ? { conversationId } : {}),
    ...(sequence !== undefined ? { sequence } : {}),
    ...(type ? { type } : {}),
    payload,
    ...(data ? { data } : {}),
    createdAt: text(event.createdAt) ?? text(payload.createdAt) ?? EPOCH,
  };
}

// Keys of events without a sequence count up for the page's life, so two
// such events never share a key.
let localKeyCounter = 0;

export function responseEventKey(event: ResponseEvent): string {
  if (event.sequence !== undefined) return `${event.responseId ?? event.runId ?? ''}:${event.sequence}`;
  localKeyCounter += 1;
  return `${event.responseId ?? event.runId ?? 'local'}:local-${event.createdAt}-${localKeyCounter}`;
}

// The tool display name used when the producer gives none.
export const toolDisplayName = (name: string | undefined) => humaniseToolName(name, 'Corvi tool');

export function parseArguments(value: unknown): unknown {
  if (isObject(value)) return Object.keys(value).length > 0 ? value : undefined;
  const raw = text(value);
  if (raw === undefined) return undefined;
  try {
    const parsed: unknown = JSON.parse(raw);
    if (isObject(parsed)) return Object.keys(parsed).length > 0 ? parsed : undefined;
  } catch {
    // Not JSON: the text is the argument.
  }
  return value;
}

function toolCallId(event: ResponseEvent): string {
  const { payload } = event;
  return text(payload.toolCallId) ?? text(payload.id) ?? text(payload.callId) ?? `tool-${event.sequence ?? 'unknown'}`;
}

function planSteps(payload: JsonObject): PlanEventStep[] {
  const listed = Array.isArray(payload.steps) ? payload.steps : [];
  const steps: PlanEventStep[] = [];
  listed.forEach((item, index) => {
    if (!isObject(item)) return;
    const label = text(item.step) ?? text(item.label) ?? text(item.title) ?? text(item.description);
    if (!label) return;
    const state = planStepStatus(item.state ?? item.status);
    const title = text(item.title);
    const note = text(item.note);
    steps.push({
      id: text(item.id) ?? `plan-step-${index + 1}`,
      label,
      ...(title ? { title } : {}),
      state,
      status: planDisplayStatus(state),
      kind: planStepKind(item.kind),
      ...(note ? { note } : {}),
    });
  });
  if (steps.length > 0) return steps;
  const free = text(payload.explanation) ?? text(payload.plan) ?? text(payload.text) ?? text(payload.summary) ?? '';
  return free
    .split(/[\n;,]/)
    .map((piece) => piece.replace(/^[-*\d.\s]+/, '').trim())
    .filter((piece) => piece.length > 0)
    .slice(0, 8)
    .map((label, index) => ({
      id: `plan-step-${index + 1}`,
      label,
      state: index === 0 ? 'in_progress' : 'pending',
      status: index === 0 ? 'running' : 'todo',
      kind: 'read',
    }));
}

const PLAN_SOURCES = ['model', 'evidence', 'loop'];
const PLAN_STATUSES = ['active', 'completed', 'failed'];

function planEvent(payload: JsonObject, locale: Locale): ConversationEvent | undefined {
  const steps = planSteps(payload);
  if (steps.length === 0) return undefined;
  const source = text(payload.source);
  const planStatus = text(payload.status) ?? text(payload.planStatus);
  return {
    type: 'plan.updated',
    planId: text(payload.planId) ?? text(payload.id) ?? 'active-plan',
    title: text(payload.title) ?? translate(locale, 'thread.plan.title'),
    steps,
    ...(source && PLAN_SOURCES.includes(source) ? { source } : {}),
    ...(planStatus && PLAN_STATUSES.includes(planStatus) ? { planStatus } : {}),
  };
}

const USAGE_NUMBERS = [
  'inputTokens',
  'cachedInputTokens',
  'cacheCreationInputTokens',
  'outputTokens',
  'reasoningTokens',
  'credits',
  'chargedCredits',
  'balance',
] as const;
const BILLING_MODES = ['flat', 'shadow', 'metered'];

export function parseUsage(value: unknown): UsageReport | undefined {
  const raw = asObject(value);
  if (!raw || (raw.scope !== 'call' && raw.scope !== 'turn')) return undefined;
  const usage: UsageReport = { scope: raw.scope };
  if (isObject(raw.studio)) usage.studio = raw.studio;
  const model = text(raw.model);
  if (model) usage.model = model;
  for (const field of USAGE_NUMBERS) {
    const n = finite(raw[field]);
    if (n !== undefined) usage[field] = n;
  }
  if (typeof raw.billingMode === 'string' && BILLING_MODES.includes(raw.billingMode)) {
    usage.billingMode = raw.billingMode as UsageReport['billingMode'];
  }
  return usage;
}

function questionText(item: unknown): string | undefined {
  if (typeof item === 'string') return text(item);
  const raw = asObject(item);
  return raw ? (text(raw.question) ?? text(raw.header) ?? text(raw.id)) : undefined;
}

function questionRequest(event: ResponseEvent, locale: Locale): UserInputRequest {
  const { payload } = event;
  const listed = Array.isArray(payload.questions) ? payload.questions : [];
  const questions = listed.map(questionText).filter((question): question is string => !!question);
  const items: QuestionItem[] = [];
  listed.forEach((item, index) => {
    if (!isObject(item)) return;
    const question = text(item.question) ?? text(item.header);
    if (!question) return;
    const options = (Array.isArray(item.options) ? item.options : []).flatMap((option) => {
      const label = isObject(option) ? text(option.label) : undefined;
      if (!label || !isObject(option)) return [];
      const description = text(option.description);
      return [{ label, ...(description ? { description } : {}) }];
    });
    items.push({ id: text(item.id) ?? String(index + 1), question, options });
  });
  const storyboard = validateStoryboard(payload.storyboard);
  return {
    id: text(payload.requestId) ?? text(payload.toolCallId) ?? `user-input-${event.sequence ?? 'unknown'}`,
    title: text(payload.title) ?? translate(locale, 'thread.userInput.defaultTitle'),
    questions: questions.length > 0 ? questions : [translate(locale, 'thread.userInput.defaultQuestion')],
    ...(Array.isArray(payload.images)
      ? { images: payload.images.filter((image): image is string => typeof image === 'string') }
      : {}),
    ...(items.length > 0 ? { questionItems: items } : {}),
    ...(storyboard ? { storyboard } : {}),
  };
}

function toolResultEvent(event: ResponseEvent, locale: Locale): ConversationEvent {
  const { payload } = event;
  const rawOutput = payload.output ?? payload.result;
  const envelope = parseToolEnvelope(rawOutput);
  const callId = toolCallId(event);
  const execution = envelope?.execution;
  const payloadError = asObject(payload.error);
  if (payload.status === 'failed' || envelope?.ok === false) {
    const code = envelope?.error?.code ?? text(payloadError?.code);
    const hint = text(envelope?.error?.hint) ?? text(payloadError?.hint) ?? text(payload.hint);
    const classification = envelope?.error?.classification ?? classificationOf(payloadError?.classification);
    const details = envelope?.error?.details ?? payloadError?.details;
    const output = envelope?.data !== undefined ? compactOutput(envelope.data) : undefined;
    return {
      type: 'tool.failed',
      callId,
      error: {
        title: translate(locale, failedToolTitleKey(code)),
        message:
          text(envelope?.error?.message) ??
          text(payloadError?.message) ??
          text(payload.message) ??
          text(payload.resultSummary) ??
          translate(locale, 'thread.tool.failedMessage'),
        ...(hint ? { hint } : {}),
        ...(code ? { code } : {}),
        ...(classification ? { classification } : {}),
        ...(details !== undefined ? { details } : {}),
        ...(rawOutput !== undefined ? { envelope: compactOutput(rawOutput) } : {}),
        ...(output !== undefined ? { output } : {}),
        ...(execution?.outcome ? { outcome: execution.outcome } : {}),
        ...(execution?.durationMs !== undefined ? { durationMs: execution.durationMs } : {}),
        ...(envelope?.evidence ? { evidence: envelope.evidence } : {}),
        completedAt: event.createdAt,
      },
    };
  }
  const given = text(payload.summary) ?? text(payload.resultSummary);
  const outputSummary = text(asObject(rawOutput)?.summary);
  const namedTool = text(asObject(rawOutput)?.toolName);
  const summary =
    (given !== PLACEHOLDER_SUMMARY ? given : undefined) ??
    outputSummary ??
    (namedTool ? `${toolDisplayName(namedTool)} completed.` : undefined) ??
    given ??
    'Tool completed.';
  const details = Array.isArray(payload.details)
    ? payload.details.map((line) => stripDataUrls(String(line)) as string).filter(Boolean)
    : isObject(rawOutput)
      ? [JSON.stringify(stripDataUrls(rawOutput))]
      : [];
  const output = envelope?.data !== undefined ? compactOutput(envelope.data) : undefined;
  return {
    type: 'tool.completed',
    callId,
    result: {
      summary,
      details,
      ...(output !== undefined ? { output } : {}),
      ...(envelope?.evidence ? { evidence: envelope.evidence } : {}),
      ...(execution?.durationMs !== undefined ? { durationMs: execution.durationMs } : {}),
      ...(execution?.deprecatedAlias ? { deprecatedAlias: execution.deprecatedAlias } : {}),
      ...(execution?.replayed ? { replayed: true } : {}),
      completedAt: event.createdAt,
    },
  };
}

function failureFacts(payload: JsonObject): Partial<TaskFailure> {
  const error = asObject(payload.error);
  const code = text(error?.code) ?? text(payload.code);
  const httpStatus = [error?.status, payload.httpStatus, payload.statusCode, payload.status]
    .map(finite)
    .find((status) => status !== undefined && status !== 0);
  const classification = classificationOf(error?.classification);
  const facts: Partial<TaskFailure> = {
    ...(code ? { code } : {}),
    ...(httpStatus !== undefined ? { httpStatus } : {}),
    ...(classification ? { classification } : {}),
  };
  if (code === 'insufficient_credits') {
    facts.credits = creditsFromDetails(asObject(error?.details) ?? asObject(payload.details));
  }
  return facts;
}

interface FailedTurnShape {
  defaultTitleKey: string;
  recoveryActions: string[];
  kind: 'failed' | 'cancelled';
  capacityApplies: boolean;
  message?: string;
  code?: string;
}

function failedTurnEvent(event: ResponseEvent, shape: FailedTurnShape, locale: Locale): ConversationEvent {
  const { payload } = event;
  const error = asObject(payload.error);
  const facts = failureFacts(payload);
  const capacity = shape.capacityApplies && isProviderCapacity(facts.code, facts.httpStatus);
  const record = capacity ? providerCapacityRecord(locale) : undefined;
  const message =
    record?.message ??
    shape.message ??
    text(payload.message) ??
    text(error?.message) ??
    text(payload.error) ??
    text(payload.reason) ??
    'Corvi-Server response failed.';
  const labelled: [string, unknown][] = [
    ['responseId', event.responseId],
    ['runId', event.runId],
    ['conversationId', event.conversationId],
    ['sequence', event.sequence],
    ['code', facts.code],
    ['status', typeof payload.status === 'string' ? payload.status : undefined],
    ['provider', text(payload.provider)],
    ['model', text(payload.model)],
  ];
  if (!capacity) labelled.push(['reason', text(payload.reason)], ['error', error ? JSON.stringify(error) : undefined]);
  const details = labelled.filter(([, value]) => value !== undefined).map(([label, value]) => `${label}: ${value}`);
  const failure: TaskFailure = {
    ...facts,
    title: record?.title ?? text(payload.title) ?? translate(locale, shape.defaultTitleKey),
    message,
    recoveryActions: shape.recoveryActions,
    ...(details.length > 0 ? { details } : {}),
    ...(event.responseId ? { responseId: event.responseId } : {}),
    ...(event.runId ? { runId: event.runId } : {}),
    ...(event.conversationId ? { conversationId: event.conversationId } : {}),
    kind: shape.kind,
    completedAt: event.createdAt,
  };
  if (record) failure.code = record.code;
  if (shape.code) failure.code = shape.code;
  return { type: 'task.failed', error: failure };
}

const TERMINAL_STATUSES: readonly string[] = [
  'completed',
  'partial',
  'waiting_user',
  'failed',
  'cancelled',
  'interrupted',
];
const TASK_STATUSES: readonly string[] = ['complete', 'partial', 'needs_check'];
const count = (value: unknown) => {
  const n = finite(value);
  return n !== undefined && n >= 0 ? Math.floor(n) : 0;
};

function completedTurnEvent(event: ResponseEvent, locale: Locale): ConversationEvent {
  const { payload } = event;
  const followUps = Array.isArray(payload.suggested_next_questions)
    ? payload.suggested_next_questions
    : payload.suggestions;
  const terminalStatus = (
    typeof payload.terminalStatus === 'string' && TERMINAL_STATUSES.includes(payload.terminalStatus)
      ? payload.terminalStatus
      : payload.turnIncomplete === true
        ? 'partial'
        : 'completed'
  ) as TerminalStatus;
  const verification = asObject(payload.verification);
  const remaining = Array.isArray(payload.remainingPlanSteps)
    ? payload.remainingPlanSteps.filter((step): step is string => typeof step === 'string')
    : [];
  const runId = event.runId ?? event.responseId;
  const result: TaskResult = {
    title: translate(locale, 'thread.turn.done'),
    summary: text(payload.summary) ?? text(payload.outputText) ?? 'Done',
    affectedItems: [],
    stats: [],
    followUps: Array.isArray(followUps) ? followUps.map(text).filter((item): item is string => !!item) : [],
    kind: 'turn',
    ...(runId ? { runId } : {}),
    ...(typeof payload.taskStatus === 'string' && TASK_STATUSES.includes(payload.taskStatus)
      ? { taskStatus: payload.taskStatus as TaskResult['taskStatus'] }
      : {}),
    terminalStatus,
    ...(payload.canContinue === true || terminalStatus === 'partial' ? { canContinue: true } : {}),
    ...(verification
      ? {
          verification: {
            verified: count(verification.verified),
            unverified: count(verification.unverified),
            failed: count(verification.failed),
          },
        }
      : {}),
    ...(payload.turnIncomplete === true ? { turnIncomplete: true } : {}),
    ...(remaining.length > 0 ? { remainingPlanSteps: remaining } : {}),
    completedAt: event.createdAt,
  };
  return { type: 'task.completed', result };
}

// Converts one response stream; keeps what later events depend on (the text
// streamed so far, the messages already completed, whether the turn ended).
export class ResponseEventConverter {
  private streamed = '';
  private readonly completed = new Set<string>();
  private terminal = false;

  constructor(private readonly locale: Locale) {}

  convert(raw: unknown): ConversationEvent[] {
    const event = normaliseResponseEvent(raw);
    const converted = this.convertOne(event);
    return converted ? [converted] : [];
  }

  private messageId(event: ResponseEvent): string {
    return text(event.payload.messageId) ?? event.responseId ?? event.runId ?? STREAMING_MESSAGE_ID;
  }

  private convertOne(event: ResponseEvent): ConversationEvent | undefined {
    const { payload, createdAt } = event;
    const locale = this.locale;
    switch (event.type) {
      case 'response.in_progress':
        return { type: 'agent.thinking', label: translate(locale, 'thread.status.generating'), phase: 'generating' };
      case 'turn.started':
        return { type: 'agent.thinking', label: translate(locale, 'thread.status.executing'), phase: 'executing' };
      case 'thinking.delta': {
        const delta = typeof payload.delta === 'string' ? payload.delta : '';
        if (this.terminal || !delta) return undefined;
        return { type: 'agent.reasoning.delta', delta, createdAt, key: responseEventKey(event) };
      }
      case 'thinking.completed':
        if (this.terminal) return undefined;
        return {
          type: 'agent.reasoning.completed',
          text: typeof payload.text === 'string' ? payload.text : '',
          createdAt,
          key: responseEventKey(event),
        };
      case 'message.delta': {
        if (this.terminal) return undefined;
        const messageId = this.messageId(event);
        if (this.completed.has(messageId)) return undefined;
        const delta = typeof payload.delta === 'string' ? payload.delta : '';
        this.streamed += delta;
        if (!delta) return undefined;
        return { type: 'conversation.message.delta', role: 'assistant', delta, messageId, createdAt };
      }
      case 'message.completed': {
        const messageId = this.messageId(event);
        const body = typeof payload.text === 'string' ? payload.text : this.streamed;
        this.streamed = '';
        this.completed.add(messageId);
        if (!body) return undefined;
        return { type: 'conversation.message', role: 'assistant', text: body, createdAt, messageId };
      }
      case 'plan.created':
      case 'plan.updated':
        return planEvent(payload, locale);
      case 'tool_call.created': {
        const name = text(payload.toolName) ?? text(payload.name) ?? 'server_tool';
        const given = text(payload.displayName);
        const args = parseArguments(payload.arguments);
        const call: ToolCall = {
          id: toolCallId(event),
          name,
          displayName: given && given !== name ? given : toolDisplayName(name),
          ...(payload.target !== undefined ? { target: payload.target } : {}),
          ...(args !== undefined ? { arguments: args } : {}),
          startedAt: createdAt,
        };
        return { type: 'tool.started', call };
      }
      case 'tool_call.arguments.delta': {
        const callId = text(payload.toolCallId) ?? text(payload.callId);
        const delta = typeof payload.delta === 'string' ? payload.delta : '';
        if (!callId || !delta) return undefined;
        return { type: 'tool.arguments.delta', callId, delta, key: responseEventKey(event) };
      }
      case 'tool_call.completed': {
        const args = parseArguments(payload.arguments);
        return args === undefined ? undefined : { type: 'tool.arguments', callId: toolCallId(event), arguments: args };
      }
      case 'tool_result.completed':
        return toolResultEvent(event, locale);
      case 'response.requires_action': {
        const callIds = Array.isArray(payload.pendingToolCallIds)
          ? payload.pendingToolCallIds.map(text).filter((id): id is string => !!id)
          : [];
        return callIds.length > 0 ? { type: 'tool.awaiting', callIds, key: responseEventKey(event) } : undefined;
      }
      case 'response.usage': {
        const usage = parseUsage(asObject(payload.usage) ?? payload);
        if (!usage) return undefined;
        return {
          type: 'usage.reported',
          usage: { ...usage, ...(event.responseId ? { responseId: event.responseId } : {}) },
          key: responseEventKey(event),
        };
      }
      case 'user_input.requested':
        return { type: 'user_input.requested', request: questionRequest(event, locale) };
      case 'response.failed':
        this.terminal = true;
        return failedTurnEvent(
          event,
          {
            defaultTitleKey: 'thread.failure.responseFailed',
            recoveryActions: [RECOVERY.retry, RECOVERY.openSettings],
            kind: 'failed',
            capacityApplies: true,
          },
          locale,
        );
      case 'response.cancelled': {
        const reason = text(payload.reason);
        if (!reason || reason === 'client_cancelled') return undefined;
        this.terminal = true;
        return failedTurnEvent(
          event,
          {
            defaultTitleKey: 'thread.failure.cancelledTitle',
            recoveryActions: [RECOVERY.retry],
            kind: 'cancelled',
            capacityApplies: false,
            message: reason,
            code: reason,
          },
          locale,
        );
      }
      case 'turn.completed':
        this.terminal = true;
        return completedTurnEvent(event, locale);
      case 'turn.failed':
      case 'turn.aborted': {
        this.terminal = true;
        const aborted = event.type === 'turn.aborted';
        return failedTurnEvent(
          event,
          {
            defaultTitleKey: aborted ? 'thread.failure.cancelledTitle' : 'thread.failure.failedTitle',
            recoveryActions: [RECOVERY.retry],
            kind: aborted ? 'cancelled' : 'failed',
            capacityApplies: !aborted,
          },
          locale,
        );
      }
      default:
        return undefined;
    }
  }
}

export function convertResponseEvents(events: readonly unknown[], locale: Locale): ConversationEvent[] {
  const converter = new ResponseEventConverter(locale);
  return events.flatMap((event) => converter.convert(event));
}

// Harness window events as the interface reads them, and their mapping into
// the conversation's interface events.
import { isValidSubagentRecord } from '../conversation/conversationRecord';
import type { ConversationEvent } from '../conversation/model';
import { ResponseEventConverter } from '../conversation/responseEvents';
import { asObject, isObject, type JsonObject, nowIso, text } from '../conversation/values';
import { currentLocale, t } from '../foundation/locale';

export const HARNESS_EVENT = 'corvi-harness-event';

export interface HarnessEvent {
  sessionId: string;
  runId?: string;
  generation?: number;
  sequence?: number;
  type: string;
  payload: JsonObject;
}


// The harness event in a window event's payload; undefined for anything else.
export function readHarnessEvent(value: unknown): HarnessEvent | undefined {
  const raw = asObject(value);
  const sessionId = text(raw?.sessionId);
  const type = text(raw?.type);
  if (!raw || !sessionId || !type) return undefined;
  const runId = text(raw.runId);
  return {
    sessionId,
    type,
    payload: asObject(raw.payload) ?? {},
    ...(runId ? { runId } : {}),
    ...(Number.isSafeInteger(raw.generation) ? { generation: raw.generation as number } : {}),
    ...(Number.isSafeInteger(raw.sequence) ? { sequence: raw.sequence as number } : {}),
  };
}

const RESPONSE_NAMES: Record<string, string> = {
  'tool.started': 'tool_call.created',
  'tool.arguments': 'tool_call.completed',
  'tool.completed': 'tool_result.completed',
  request_user_input: 'user_input.requested',
  'turn.completed': 'turn.completed',
  usage: 'response.usage',
  error: 'turn.failed',
};

const SUBAGENT_EVENTS = ['subagent.started', 'subagent.progress', 'subagent.completed', 'subagent.failed', 'subagent.stopped'];
const SKILL_NAME = /^[a-z][a-z0-9-]{0,63}$/;

export const isSubagentEvent = (event: HarnessEvent) =>
  SUBAGENT_EVENTS.includes(event.type) && isValidSubagentRecord(event.payload);

export const isQuestionPhase = (phase: unknown) => phase === 'answer' || phase === 'approval';

const eventKey = (event: HarnessEvent) => [event.sessionId, event.runId ?? '', event.sequence ?? ''].join(':');

function approvalQuestion(requestId: unknown, question: JsonObject): ConversationEvent {
  return {
    type: 'user_input.requested',
    request: { id: String(requestId ?? ''), title: typeof question.title === 'string' ? question.title : '', questions: [], planApproval: question.planApproval },
  };
}

// Maps harness events of one listener; keeps the converter's memory of the
// streamed text and of the turn's end.
export class HarnessEventMapper {
  private readonly converter = new ResponseEventConverter(currentLocale());

  private response(type: string, event: HarnessEvent, payload: JsonObject = event.payload): ConversationEvent[] {
    return this.converter.convert({ type, responseId: event.runId, runId: event.runId, payload, createdAt: nowIso() });
  }

  map(event: HarnessEvent): ConversationEvent[] {
    const { payload } = event;
    const createdAt = nowIso();
    if (event.type === 'client_tool.request' && isQuestionPhase(payload.phase) && isObject(payload.question)) {
      if (payload.question.planApproval !== undefined) return [approvalQuestion(payload.requestId, payload.question)];
      return this.response('user_input.requested', event, { ...payload.question, requestId: payload.requestId });
    }
    if (event.type === 'request_user_input' && payload.planApproval !== undefined) {
      return [approvalQuestion(payload.requestId, payload)];
    }
    if (SUBAGENT_EVENTS.includes(event.type)) {
      return isValidSubagentRecord(payload) ? [{ type: event.type, subagent: payload, key: eventKey(event) }] : [];
    }
    switch (event.type) {
      case 'turn.notification':
        return event.runId ? [{ type: 'turn.notification', runId: event.runId, createdAt }] : [];
      case 'client_tool.progress':
        return isObject(payload.event) ? [payload.event as ConversationEvent] : [];
      case 'plan.updated': {
        const plan = asObject(payload.plan);
        if (!plan) return [];
        const steps = (Array.isArray(plan.steps) ? plan.steps : []).map((step) =>
          isObject(step) ? { ...step, state: step.status } : step,
        );
        return this.response('plan.updated', event, { ...plan, source: text(payload.planSource) ?? 'model', steps });
      }
      case 'context.compacted':
        return [{ type: 'agent.thinking', label: '整理了前面的对话', phase: 'compacted' }];
      case 'skill.learning-failed':
        return [{ type: 'skill.learning-failed' }];
      case 'skill.learned': {
        const skill = asObject(payload.skill) ?? payload;
        const name = typeof skill.name === 'string' ? skill.name : '';
        const displayName = text(skill.displayName);
        const summary = text(skill.summary);
        if (!SKILL_NAME.test(name) || !displayName || !summary) return [];
        return [{ type: 'skill.learned', skill: { name, displayName: skill.displayName, summary: skill.summary } }];
      }
      case 'turn.check':
        return event.runId && typeof payload.summary === 'string'
          ? [{ type: 'turn.check', runId: event.runId, summary: payload.summary }]
          : [];
      case 'assistant.delta':
        return [
          {
            type: 'conversation.message.delta',
            role: 'assistant',
            delta: typeof payload.delta === 'string' ? payload.delta : '',
            messageId: typeof payload.messageId === 'string' ? payload.messageId : '',
            createdAt,
            key: eventKey(event),
          },
        ];
      case 'assistant.message':
        return [
          {
            type: 'conversation.message',
            role: 'assistant',
            text: typeof payload.text === 'string' ? payload.text : '',
            messageId: typeof payload.messageId === 'string' ? payload.messageId : '',
            createdAt,
          },
        ];
      case 'turn.completed': {
        const stopReason = payload.stopReason;
        const note =
          stopReason === 'error_max_turns'
            ? t('thread.turn.maxTurns')
            : stopReason === 'error_max_budget_usd'
              ? t('thread.turn.maxBudget')
              : undefined;
        const extended = note ? { ...payload, summary: `${typeof payload.summary === 'string' ? payload.summary : ''}\n${note}` } : payload;
        return this.response('turn.completed', event, extended);
      }
      default: {
        const name = RESPONSE_NAMES[event.type];
        if (!name) return [];
        const mapped = this.response(name, event);
        if (event.type === 'tool.started') {
          return mapped.map((converted) =>
            isObject(converted.call) ? { ...converted, call: { ...converted.call, preparing: payload.preparing === true } } : converted,
          );
        }
        return mapped;
      }
    }
  }
}

// A one-off mapping, for replaying stored records.
export const mapHarnessEvent = (event: HarnessEvent) => new HarnessEventMapper().map(event);

// What a turn's outcome offers: the failure card's actions and text, and what
// "Copy details" copies; the delivery sheet's remaining steps.
import { type FailureKind, failureKind, providerCapacityRecord } from '../conversation/failures';
import type { PlanUpdatedEvent, TaskFailure, TaskResult, ThreadToolRecord } from '../conversation/model';
import { isCompleteResult } from '../conversation/thread';
import { type Locale, translate } from '../foundation/locale';

export type RecoveryAction = 'retry' | 'continue' | 'readback' | 'diagnostics' | 'settings' | 'edit';

const ACTIONS: Record<FailureKind, RecoveryAction[]> = {
  credits: ['retry'],
  provider_capacity: ['retry'],
  cancelled: ['retry'],
  unknown_outcome: ['readback', 'retry'],
  needs_user: ['diagnostics', 'settings', 'retry'],
  retryable: ['retry', 'diagnostics'],
  fatal: ['edit', 'diagnostics'],
};

// The words handed to the workspace for each action.
export const HANDED_OVER: Record<RecoveryAction, string> = {
  retry: 'Retry',
  continue: 'Continue from current state',
  readback: 'Read back AE state',
  diagnostics: 'Run AE diagnostics',
  settings: 'Open Settings',
  edit: 'Edit request',
};

export const NEEDS_PROMPT: ReadonlySet<RecoveryAction> = new Set(['retry', 'edit', 'continue']);

export interface FailureFacts {
  failure: TaskFailure;
  tools: readonly ThreadToolRecord[];
  hadPlan: boolean;
  hadSubagents: boolean;
}

export function failureCategory({ failure, tools }: Pick<FailureFacts, 'failure' | 'tools'>): FailureKind {
  return failureKind(failure, tools);
}

export function failureActions(facts: FailureFacts): RecoveryAction[] {
  const category = failureCategory(facts);
  const verified = facts.tools.some((tool) => tool.status === 'completed' && tool.result?.evidence?.verified === true);
  const worked = facts.hadPlan || facts.tools.length > 0 || facts.hadSubagents;
  const continues = verified || (category === 'cancelled' && worked);
  return ACTIONS[category].map((action) => (action === 'retry' && continues ? 'continue' : action));
}

export function failureText(category: FailureKind, locale: Locale): string {
  switch (category) {
    case 'provider_capacity': {
      const { title, message } = providerCapacityRecord(locale);
      return `${title}${locale === 'zh-CN' ? '，' : '. '}${message}`;
    }
    case 'credits':
      return translate(locale, 'thread.failure.credits.message');
    case 'cancelled':
      return translate(locale, 'thread.failure.cancelled.title');
    default:
      return translate(locale, `thread.failure.${category}.message`);
  }
}

export function failureDetailsText(failure: TaskFailure, category: FailureKind, prompt: string, locale: Locale): string {
  const promptLines = ['Prompt:', prompt.trim() ? prompt : 'No prompt recorded'];
  if (category === 'provider_capacity') {
    const record = providerCapacityRecord(locale);
    return [record.title, failureText(category, locale), `Code: ${record.code}`, '', ...promptLines].join('\n');
  }
  const present = (label: string, value: unknown) =>
    value === undefined || value === null || value === '' ? [] : [`${label}${String(value)}`];
  const details = failure.details ?? [];
  return [
    failure.title,
    failure.message,
    ...present('Code: ', failure.code),
    ...present('Classification: ', failure.classification),
    ...present('HTTP status: ', failure.httpStatus),
    ...present('Response ID: ', failure.responseId),
    ...present('Run ID: ', failure.runId),
    ...present('Conversation ID: ', failure.conversationId),
    '',
    ...promptLines,
    '',
    ...(details.length > 0 ? ['Details:', ...details.map((detail) => `- ${detail}`), ''] : []),
    'Recovery actions:',
    ...(failure.recoveryActions ?? []).map((action) => `- ${action}`),
  ].join('\n');
}

export interface RemainingStep {
  id: string;
  label: string;
  reason: string;
}

const OPEN_STATES = new Set(['paused', 'in_progress', 'pending']);
const OPEN_STATUSES = new Set(['running', 'todo']);

export function remainingSteps(result: TaskResult, plan: PlanUpdatedEvent | undefined, locale: Locale): RemainingStep[] {
  if (isCompleteResult(result) || !plan) return [];
  const only = result.remainingPlanSteps ?? [];
  return plan.steps
    .filter((step) => OPEN_STATES.has(step.state ?? '') || OPEN_STATUSES.has(step.status ?? ''))
    .filter((step) => only.length === 0 || only.includes(step.id))
    .map((step) => {
      const running = step.state === 'in_progress' || step.status === 'running';
      const reason =
        step.note?.trim() ||
        translate(locale, step.state === 'paused' ? 'thread.delivery.reason.paused' : running ? 'thread.delivery.reason.in_progress' : 'thread.delivery.reason.pending');
      return { id: step.id, label: step.title ?? step.label, reason };
    });
}

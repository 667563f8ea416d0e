// How failures read to the user: the title and message of a failed tool call,
// the kind of a failed turn, the failure record of a turn that ended with an
// exception, and the failed tasks the interface records itself.
import {
  isBackendAuthFailure,
  isBackendTimeout,
  isInsufficientCredits,
  isRetryableBackendError,
  toBackendCommandError,
} from '../foundation/backendError';
import { type Locale, translate } from '../foundation/locale';
import { mentionsAuthFailure } from '../session/model';
import { DENIED_CODES, ERROR_CODES } from './errorCatalogue';
import type { TaskFailure, ThreadToolRecord } from './model';
import { finite, text } from './values';

// Recovery actions travel as these English words; the views make buttons of them.
export const RECOVERY = {
  retry: 'Retry',
  openSettings: 'Open Settings',
  runAgain: 'Run again',
  refreshServerConversations: 'Refresh server conversations',
  inspectAeState: 'Inspect AE state',
  openDiagnostics: 'Open diagnostics',
  chooseAnotherFile: 'Choose another file',
  runAeDiagnostics: 'Run AE diagnostics',
} as const;

export type FailureKind =
  'provider_capacity' | 'credits' | 'cancelled' | 'unknown_outcome' | 'needs_user' | 'fatal' | 'retryable';

export const OUTCOME_UNKNOWN_CODES: ReadonlySet<string> = new Set([
  'AE_OUTCOME_UNKNOWN',
  'READBACK_FAILED',
  'TOOL_RESULT_INTERRUPTED',
  'AE_RESPONSE_DECODE_FAILED',
]);

export const NEEDS_USER_CODES: ReadonlySet<string> = new Set([
  'CEP_PANEL_NOT_CONNECTED',
  'AE_NO_PROJECT',
  'NO_ACTIVE_COMP',
  'AE_MODAL_DIALOG_OPEN',
  'corvi_login_required',
  'corvi_session_required',
  'corvi_session_invalid',
  'unauthorized',
]);

const PROVIDER_CAPACITY_CODES: ReadonlySet<string> = new Set([
  'provider_capacity_exhausted',
  'credit_balance_exhausted',
  'insufficient_quota',
]);

// What a tool error is read from: the `error` of a failed tool record, or a
// tool-result envelope's error.
export interface ToolErrorLike {
  code?: string;
  message?: string;
  hint?: string;
}

export function failedToolTitleKey(code: string | undefined): string {
  if (code && DENIED_CODES.has(code)) return 'thread.tool.deniedTitle';
  if (code && ERROR_CODES[code]?.source === 'host') return 'thread.tool.aeErrorTitle';
  return 'thread.tool.failedTitle';
}

const MESSAGE_KEYS: Readonly<Record<string, string>> = {
  PLAN_APPROVAL_REQUIRED: 'thread.tool.failure.planApproval',
  RAW_JSX_SCRIPT_MISSING: 'thread.tool.failure.script',
  RAW_JSX_JSON_REQUIRED: 'thread.tool.failure.script',
  TOOL_RETRY_LIMIT_REACHED: 'thread.tool.failure.retryLimit',
  TOOL_DENIED: 'thread.tool.failure.denied',
  PROJECT_ITEM_NOT_FOUND: 'thread.tool.failure.itemMissing',
  PROJECT_ITEM_AMBIGUOUS: 'thread.tool.failure.itemAmbiguous',
  INVALID_TOOL_ARGUMENTS: 'thread.tool.failure.arguments',
  INVALID_ARGUMENT: 'thread.tool.failure.arguments',
  AE_NO_PROJECT: 'thread.tool.failure.noProject',
  COMP_NOT_FOUND: 'thread.tool.failure.target',
  LAYER_NOT_FOUND: 'thread.tool.failure.target',
  PROPERTY_NOT_FOUND: 'thread.tool.failure.target',
  NO_ACTIVE_COMP: 'thread.tool.failure.target',
  CEP_PANEL_NOT_CONNECTED: 'thread.tool.failure.connection',
  DEADLINE_EXCEEDED_NOT_STARTED: 'thread.tool.failure.notStarted',
  AE_OUTCOME_UNKNOWN: 'thread.tool.failure.unknownOutcome',
  READBACK_MISMATCH: 'thread.tool.failure.unknownOutcome',
  READBACK_FAILED: 'thread.tool.failure.unknownOutcome',
};

function failureMessageKey(code: string): string | undefined {
  if (!code) return undefined;
  const known = MESSAGE_KEYS[code];
  if (known) return known;
  if (code.includes('TIMEOUT') || code.includes('DEADLINE')) return 'thread.tool.failure.timeout';
  if (code.includes('CONNECT') || code.includes('PANEL')) return 'thread.tool.failure.connection';
  return undefined;
}

// Messages that only point at the details say nothing the details do not.
function isPlaceholderMessage(message: string): boolean {
  return (
    message === translate('en', 'thread.tool.failure.other') ||
    message === translate('zh-CN', 'thread.tool.failure.other') ||
    /open details to learn more/i.test(message) ||
    /请(点开|展开)详情查看/.test(message)
  );
}

export function toolFailureMessage(error: ToolErrorLike | undefined, locale: Locale, detailed = false): string {
  const code = (error?.code ?? '').toUpperCase();
  const key = failureMessageKey(code);
  const known = key ? translate(locale, key) : undefined;
  if (!detailed) return known ?? translate(locale, 'thread.tool.failedMessage');
  const message = text(error?.message);
  const lines = [
    known,
    message && !isPlaceholderMessage(message) ? message : undefined,
    text(error?.hint),
    text(error?.code),
  ].filter((line): line is string => !!line);
  const distinct = [...new Set(lines)];
  return distinct.length > 0 ? distinct.join('\n') : translate(locale, 'thread.tool.failedMessage');
}

// One phrase for compact rows and plan-step notes.
export function shortFailureReason(error: ToolErrorLike | undefined, locale: Locale): string {
  const code = (error?.code ?? '').toUpperCase();
  if (code.includes('NOT_FOUND') || code.includes('NO_ACTIVE_COMP'))
    return translate(locale, 'thread.tool.failure.target');
  if (code.includes('CONNECT') || code.includes('PANEL')) return translate(locale, 'thread.tool.failure.connection');
  if (code.includes('TIMEOUT') || code.includes('DEADLINE')) return translate(locale, 'thread.tool.failure.timeout');
  return translate(locale, 'thread.tool.failure.other');
}

export function isProviderCapacity(code: unknown, httpStatus: unknown): boolean {
  const normalised = typeof code === 'string' ? code.trim().toLowerCase() : '';
  if (PROVIDER_CAPACITY_CODES.has(normalised)) return true;
  return httpStatus === 503;
}

export function providerCapacityRecord(locale: Locale): { code: string; title: string; message: string } {
  return {
    code: 'PROVIDER_CAPACITY_EXHAUSTED',
    title: translate(locale, 'errors.provider.capacity.title'),
    message: translate(locale, 'errors.provider.capacity.message'),
  };
}

const CANCEL_WORDS = /cancel|aborted|已停止|已取消|取消了/i;
const SIGN_IN_WORDS = /corvi_login_required|需要重新登录|\b401\b/i;

export function failureKind(
  turnError: Partial<TaskFailure> | undefined,
  tools: readonly ThreadToolRecord[] = [],
): FailureKind {
  const error = turnError ?? {};
  const lastFailed = tools.findLast((tool) => tool.status === 'failed' && tool.error)?.error;
  const lastCoded = tools.findLast((tool) => tool.status === 'failed' && text(tool.error?.code))?.error;
  const capacityCode = text(error.code) ?? text(lastCoded?.code);
  if (capacityCode?.toLowerCase() === 'provider_capacity_exhausted') return 'provider_capacity';
  if (error.credits || error.code === 'insufficient_credits') return 'credits';
  if (error.kind !== undefined) {
    if (error.kind === 'cancelled') return 'cancelled';
  } else if (CANCEL_WORDS.test(`${error.title ?? ''} ${error.code ?? ''}`)) {
    return 'cancelled';
  }
  const code = text(error.code) ?? text(lastFailed?.code) ?? '';
  const classification = text(error.classification) ?? text(lastFailed?.classification);
  if (classification === 'unknown_outcome' || OUTCOME_UNKNOWN_CODES.has(code)) return 'unknown_outcome';
  if (NEEDS_USER_CODES.has(code) || error.httpStatus === 401) return 'needs_user';
  if (SIGN_IN_WORDS.test(`${error.title ?? ''} ${error.message ?? ''}`)) return 'needs_user';
  if (classification === 'fatal') return 'fatal';
  return 'retryable';
}

function integerAfter(label: string, lines: string, signed: boolean): number | undefined {
  const pattern = new RegExp(`["']?${label}["']?\\s*[:=]\\s*${signed ? '(-?\\d+)' : '(\\d+)'}`, 'i');
  const match = pattern.exec(lines);
  return match?.[1] === undefined ? undefined : Number(match[1]);
}

export type CreditFacts = { balance?: number; minimumRequired?: number };

function credits(balance: number | undefined, minimumRequired: number | undefined): CreditFacts {
  return {
    ...(balance !== undefined ? { balance } : {}),
    ...(minimumRequired !== undefined ? { minimumRequired } : {}),
  };
}

// The numbers a backend error's details give for a run refused for credits.
export function creditsFromDetails(details: Record<string, unknown> | undefined): CreditFacts {
  return credits(finite(details?.balance), finite(details?.minimumRequired));
}

// The balance and the minimum a run needs, from the record or its details.
export function creditFacts(turnError: Partial<TaskFailure>): CreditFacts {
  const lines = Array.isArray(turnError.details) ? turnError.details.join('\n') : '';
  return credits(
    finite(turnError.credits?.balance) ?? integerAfter('balance', lines, true),
    finite(turnError.credits?.minimumRequired) ?? integerAfter('minimumRequired', lines, false),
  );
}

const SIGN_IN_TEXT =
  /corvi_login_required|corvi_session_required|corvi_session_invalid|Corvi login is required|\b401\b/i;

function failureText(failure: unknown): string {
  if (failure instanceof Error) return failure.message;
  return typeof failure === 'string' ? failure : String(failure);
}

export function mentionsSignIn(failure: unknown): boolean {
  return SIGN_IN_TEXT.test(failureText(failure));
}

// A failure after which the caller refreshes the sign-in once and retries.
export function isAuthorisationLike(failure: unknown): boolean {
  const backend = toBackendCommandError(failure) ?? failure;
  return isBackendAuthFailure(backend) || mentionsAuthFailure(failure) || mentionsSignIn(failure);
}

// A failed send after which the composer gets its prompt back.
export function shouldRestoreComposer(failure: unknown): boolean {
  const backend = toBackendCommandError(failure) ?? failure;
  return isBackendAuthFailure(backend) || isInsufficientCredits(backend) || mentionsSignIn(failure);
}

function signInFailure(locale: Locale): TaskFailure {
  return {
    title: translate(locale, 'errors.signIn.title'),
    message: translate(locale, 'errors.signIn.message'),
    recoveryActions: [RECOVERY.openSettings, RECOVERY.retry],
  };
}

// The failure record of a turn that ended with an exception instead of a
// failed-task event.
export function turnFailureFromException(failure: unknown, locale: Locale): TaskFailure {
  const backend = toBackendCommandError(failure);
  if (backend && isInsufficientCredits(backend)) {
    return {
      title: translate(locale, 'errors.credits.title'),
      message: translate(locale, 'errors.credits.message'),
      recoveryActions: [RECOVERY.openSettings, RECOVERY.retry],
      code: 'insufficient_credits',
      httpStatus: backend.status ?? 402,
      credits: creditsFromDetails(backend.details),
    };
  }
  if (backend && isBackendAuthFailure(backend)) return signInFailure(locale);
  if (backend?.code === 'provider_capacity_exhausted') {
    return {
      title: translate(locale, 'errors.provider.capacity.title'),
      message: translate(locale, 'errors.provider.capacity.message'),
      recoveryActions: [RECOVERY.retry],
      code: backend.code,
      httpStatus: backend.status ?? 503,
    };
  }
  if (backend && (isBackendTimeout(backend) || isRetryableBackendError(backend))) {
    return {
      title: translate(locale, 'errors.serverUnavailable.title'),
      message: translate(locale, 'errors.serverUnavailable.message'),
      recoveryActions: [RECOVERY.retry, RECOVERY.openSettings],
    };
  }
  const message = backend?.message ?? failureText(failure);
  if (mentionsSignIn(message)) return signInFailure(locale);
  return {
    title: translate(locale, 'errors.taskFailed.title'),
    message,
    recoveryActions: [RECOVERY.retry, RECOVERY.openSettings, RECOVERY.runAeDiagnostics],
  };
}

export type RecordedFailure =
  | { situation: 'attachmentsDisabledImport' }
  | { situation: 'attachmentsDisabledRun' }
  | { situation: 'attachmentImport'; errorText: string }
  | { situation: 'attachmentUpload'; errorText: string }
  | { situation: 'cancelled' }
  | { situation: 'userInputDetached'; planApproval: boolean }
  | { situation: 'runInterrupted' };

// The failed tasks the interface appends to a conversation itself.
export function recordedFailure(failure: RecordedFailure, locale: Locale): TaskFailure {
  const tr = (key: string) => translate(locale, key);
  switch (failure.situation) {
    case 'attachmentsDisabledImport':
    case 'attachmentsDisabledRun':
      return {
        title: tr('errors.attachmentsDisabled.title'),
        message: tr(
          failure.situation === 'attachmentsDisabledImport'
            ? 'errors.attachmentsDisabled.import'
            : 'errors.attachmentsDisabled.run',
        ),
        recoveryActions: [RECOVERY.openSettings],
      };
    case 'attachmentImport':
      return {
        title: tr('errors.attachmentImport.title'),
        message: failure.errorText,
        recoveryActions: [RECOVERY.chooseAnotherFile, RECOVERY.openSettings],
      };
    case 'attachmentUpload':
      return {
        title: tr('errors.attachmentUpload.title'),
        message: failure.errorText,
        recoveryActions: [RECOVERY.retry, RECOVERY.openSettings],
      };
    case 'cancelled':
      return {
        title: tr('errors.cancelled.title'),
        message: tr('errors.cancelled.message'),
        recoveryActions: [RECOVERY.runAgain, RECOVERY.openDiagnostics],
        kind: 'cancelled',
        code: 'client_cancelled',
      };
    case 'userInputDetached':
      return {
        title: tr('errors.userInput.title'),
        message: tr('errors.userInput.detached'),
        recoveryActions: failure.planApproval ? [RECOVERY.runAgain] : [RECOVERY.runAgain, RECOVERY.openSettings],
      };
    case 'runInterrupted':
      return {
        title: tr('errors.runInterrupted.title'),
        message: tr('errors.runInterrupted.message'),
        recoveryActions: [RECOVERY.retry, RECOVERY.inspectAeState],
      };
  }
}

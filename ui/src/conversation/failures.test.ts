import { describe, expect, it } from 'vitest';
import { CorviBackendCommandError } from '../foundation/backendError';
import { translate } from '../foundation/locale';
import { DENIED_CODES, ERROR_CATALOGUE, ERROR_CODES } from './errorCatalogue';
import {
  creditFacts,
  failedToolTitleKey,
  failureKind,
  isAuthorisationLike,
  isProviderCapacity,
  recordedFailure,
  type RecordedFailure,
  shortFailureReason,
  shouldRestoreComposer,
  toolFailureMessage,
  turnFailureFromException,
} from './failures';
import type { ThreadToolRecord } from './model';

const LOCALES = ['en', 'zh-CN'] as const;
const failedTool = (code: string, classification?: string): ThreadToolRecord => ({
  call: { id: 'c', name: 'ae_set_property' },
  status: 'failed',
  error: { title: 't', message: 'm', code, ...(classification ? { classification } : {}) },
});

describe('the catalogue', () => {
  it('holds eight groups with unique codes', () => {
    expect(ERROR_CATALOGUE).toHaveLength(8);
    const codes = ERROR_CATALOGUE.flatMap((group) => Object.keys(group.codes));
    expect(new Set(codes).size).toBe(codes.length);
    expect(codes.length).toBe(Object.keys(ERROR_CODES).length);
  });

  // Every known code, and the denied ones, through the title, both message
  // forms and the kind a turn failing on it gets, in both languages.
  const EXPECTED_MESSAGE: Record<string, string> = {
    PLAN_APPROVAL_REQUIRED: 'planApproval',
    RAW_JSX_SCRIPT_MISSING: 'script',
    RAW_JSX_JSON_REQUIRED: 'script',
    TOOL_RETRY_LIMIT_REACHED: 'retryLimit',
    TOOL_DENIED: 'denied',
    PROJECT_ITEM_NOT_FOUND: 'itemMissing',
    PROJECT_ITEM_AMBIGUOUS: 'itemAmbiguous',
    INVALID_TOOL_ARGUMENTS: 'arguments',
    INVALID_ARGUMENT: 'arguments',
    AE_NO_PROJECT: 'noProject',
    COMP_NOT_FOUND: 'target',
    LAYER_NOT_FOUND: 'target',
    PROPERTY_NOT_FOUND: 'target',
    NO_ACTIVE_COMP: 'target',
    CEP_PANEL_NOT_CONNECTED: 'connection',
    DEADLINE_EXCEEDED_NOT_STARTED: 'notStarted',
    AE_OUTCOME_UNKNOWN: 'unknownOutcome',
    READBACK_MISMATCH: 'unknownOutcome',
    READBACK_FAILED: 'unknownOutcome',
    TIMEOUT: 'timeout',
    AE_RENDER_TIMEOUT: 'timeout',
  };
  const KIND: Record<string, string> = {
    AE_OUTCOME_UNKNOWN: 'unknown_outcome',
    READBACK_FAILED: 'unknown_outcome',
    AE_RESPONSE_DECODE_FAILED: 'unknown_outcome',
    CEP_PANEL_NOT_CONNECTED: 'needs_user',
    AE_NO_PROJECT: 'needs_user',
    NO_ACTIVE_COMP: 'needs_user',
    AE_MODAL_DIALOG_OPEN: 'needs_user',
  };
  const allCodes = [...Object.keys(ERROR_CODES), ...DENIED_CODES];

  it.each(allCodes.flatMap((code) => LOCALES.map((locale) => [code, locale] as const)))('%s in %s', (code, locale) => {
    const titleKey = DENIED_CODES.has(code)
      ? 'thread.tool.deniedTitle'
      : ERROR_CODES[code]?.source === 'host'
        ? 'thread.tool.aeErrorTitle'
        : 'thread.tool.failedTitle';
    expect(failedToolTitleKey(code)).toBe(titleKey);
    const known = EXPECTED_MESSAGE[code];
    const message = translate(locale, known ? `thread.tool.failure.${known}` : 'thread.tool.failedMessage');
    expect(toolFailureMessage({ code, message: 'raw' }, locale)).toBe(message);
    expect(toolFailureMessage({ code: code.toLowerCase() }, locale)).toBe(message);
    const detailed = toolFailureMessage({ code, message: 'Layer 3 is locked', hint: 'Unlock it' }, locale, true).split(
      '\n',
    );
    expect(detailed).toEqual([...(known ? [message] : []), 'Layer 3 is locked', 'Unlock it', code]);
    expect(failureKind(undefined, [failedTool(code)])).toBe(KIND[code] ?? 'retryable');
    expect(shortFailureReason({ code }, locale)).toBeTruthy();
  });

  it('detailed messages drop repeats and generic placeholders', () => {
    for (const message of ['Not completed', '未完成', 'Failed. Open details to learn more', '失败，请点开详情查看']) {
      expect(toolFailureMessage({ code: 'TOOL_DENIED', message, hint: 'TOOL_DENIED' }, 'en', true)).toBe(
        'This action is outside the currently allowed scope.\nTOOL_DENIED',
      );
    }
  });

  it.each<[string, string]>([
    ['AE_SCRIPT_ERROR', 'After Effects returned an error'],
    ['SOURCE_MISSING', 'Tool failed'],
    ['TOOL_DENIED', 'Corvi blocked this call'],
  ])('%s is titled %s', (code, title) => {
    expect(translate('en', failedToolTitleKey(code))).toBe(title);
  });
});

describe('failure kinds of a turn', () => {
  it.each<[string, object, ThreadToolRecord[], string]>([
    ['capacity from the last coded tool', {}, [failedTool('PROVIDER_CAPACITY_EXHAUSTED')], 'provider_capacity'],
    ['credits by code', { code: 'insufficient_credits' }, [], 'credits'],
    ['cancelled by kind', { kind: 'cancelled', title: 'x' }, [], 'cancelled'],
    ['a failed kind is not read as cancelled', { kind: 'failed', title: 'Cancelled' }, [], 'retryable'],
    ['cancelled by title without a kind', { title: '已停止' }, [], 'cancelled'],
    ['unknown outcome by classification', { classification: 'unknown_outcome' }, [], 'unknown_outcome'],
    ['needs the user on 401', { httpStatus: 401 }, [], 'needs_user'],
    ['needs the user by message', { title: 'x', message: '需要重新登录' }, [], 'needs_user'],
    ['fatal by tool classification', {}, [failedTool('X', 'fatal')], 'fatal'],
    ['the turn code wins over the tools', { code: 'unauthorized' }, [failedTool('AE_OUTCOME_UNKNOWN')], 'needs_user'],
  ])('%s', (_, error, tools, kind) => {
    expect(failureKind(error, tools)).toBe(kind);
  });

  it('reads credit facts from the record before its details', () => {
    expect(creditFacts({ details: ['code: insufficient_credits', 'balance=-3', '"minimumRequired": 10'] })).toEqual({
      balance: -3,
      minimumRequired: 10,
    });
    expect(creditFacts({ credits: { balance: 4 }, details: ['balance=-3'] })).toEqual({ balance: 4 });
  });

  it.each<[unknown, unknown, boolean]>([
    [' Insufficient_Quota ', 200, true],
    ['other', 503, true],
    [undefined, 503, true],
    ['other', 500, false],
  ])('provider capacity of %j with %j', (code, status, expected) => {
    expect(isProviderCapacity(code, status)).toBe(expected);
  });
});

describe('turn failures from exceptions', () => {
  const backend = (code: string, status: number | null = null, retryable = false, details?: Record<string, unknown>) =>
    new CorviBackendCommandError({
      code,
      message: `${code} happened`,
      status,
      retryable,
      ...(details ? { details } : {}),
    });

  it.each(LOCALES)('each condition in %s', (locale) => {
    const tr = (key: string) => translate(locale, key);
    const cases: [unknown, object][] = [
      [
        backend('insufficient_credits', null, false, { balance: 1, minimumRequired: 4 }),
        {
          title: tr('errors.credits.title'),
          httpStatus: 402,
          credits: { balance: 1, minimumRequired: 4 },
          recoveryActions: ['Open Settings', 'Retry'],
        },
      ],
      [
        backend('corvi_session_expired'),
        { title: tr('errors.signIn.title'), recoveryActions: ['Open Settings', 'Retry'] },
      ],
      [
        backend('provider_capacity_exhausted'),
        { title: tr('errors.provider.capacity.title'), httpStatus: 503, recoveryActions: ['Retry'] },
      ],
      [
        backend('stream_idle_timeout'),
        { title: tr('errors.serverUnavailable.title'), recoveryActions: ['Retry', 'Open Settings'] },
      ],
      [backend('bad_gateway', 502, true), { title: tr('errors.serverUnavailable.title') }],
      [new Error('corvi_login_required: sign in'), { title: tr('errors.signIn.title') }],
      [
        new Error('disk full'),
        {
          title: tr('errors.taskFailed.title'),
          message: 'disk full',
          recoveryActions: ['Retry', 'Open Settings', 'Run AE diagnostics'],
        },
      ],
    ];
    for (const [failure, expected] of cases) expect(turnFailureFromException(failure, locale)).toMatchObject(expected);
  });

  it.each<[unknown, boolean, boolean]>([
    [backend('unauthorized', 401), true, true],
    [backend('insufficient_credits', 402), false, true],
    ['request failed: 401', true, true],
    ['disk full', false, false],
  ])('sign-in and restore tests for %s', (failure, authLike, restore) => {
    expect(isAuthorisationLike(failure)).toBe(authLike);
    expect(shouldRestoreComposer(failure)).toBe(restore);
  });
});

describe('failures the interface records', () => {
  const situations: [RecordedFailure, string[], object][] = [
    [{ situation: 'attachmentsDisabledImport' }, ['Open Settings'], {}],
    [{ situation: 'attachmentsDisabledRun' }, ['Open Settings'], {}],
    [
      { situation: 'attachmentImport', errorText: 'bad file' },
      ['Choose another file', 'Open Settings'],
      { message: 'bad file' },
    ],
    [{ situation: 'attachmentUpload', errorText: 'offline' }, ['Retry', 'Open Settings'], { message: 'offline' }],
    [{ situation: 'cancelled' }, ['Run again', 'Open diagnostics'], { kind: 'cancelled', code: 'client_cancelled' }],
    [{ situation: 'userInputDetached', planApproval: true }, ['Run again'], {}],
    [{ situation: 'userInputDetached', planApproval: false }, ['Run again', 'Open Settings'], {}],
    [{ situation: 'runInterrupted' }, ['Retry', 'Inspect AE state'], {}],
  ];
  it.each(situations)('%j', (failure, actions, extra) => {
    const [english, chinese] = LOCALES.map((locale) => recordedFailure(failure, locale));
    expect(english).toMatchObject({ recoveryActions: actions, ...extra });
    expect(chinese!.recoveryActions).toEqual(actions);
    expect(chinese!.title).not.toBe(english!.title);
  });
});

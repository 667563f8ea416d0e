// @vitest-environment jsdom
import { afterEach, describe, expect, it } from 'vitest';
import { installFakeBridge, removeFakeBridge } from '../test/fakeBridge';
import {
  CorviBackendCommandError,
  isBackendAuthFailure,
  isBackendTimeout,
  isInsufficientCredits,
  isRetryableBackendError,
  toBackendCommandError,
} from './backendError';
import { callBackendCommand } from './commands';

afterEach(removeFakeBridge);

const MARKER = 'corvi_backend_command_error_v1';
const base = { marker: MARKER, code: 'auth_required', message: 'Sign in again.', retryable: false, status: null };
const text = (fields: Record<string, unknown>) => JSON.stringify(fields);

describe('toBackendCommandError', () => {
  it.each<[string, unknown, boolean]>([
    ['structured text with a null status', text(base), true],
    ['leading blanks before the object', `  \n${text(base)}`, true],
    ['an error whose message is the structure', new Error(text({ ...base, status: 401 })), true],
    ['a plain object', { ...base, status: 599 }, true],
    ['no status at all', text({ ...base, status: undefined }), false],
    ['status 600', text({ ...base, status: 600 }), false],
    ['status 99', text({ ...base, status: 99 }), false],
    ['a fractional status', text({ ...base, status: 401.5 }), false],
    ['an empty code', text({ ...base, code: '' }), false],
    ['retryable as text', text({ ...base, retryable: 'false' }), false],
    ['another marker', text({ ...base, marker: 'other' }), false],
    ['a list', `[${text(base)}]`, false],
    ['text that is not JSON', '{ not json', false],
    ['plain text', 'failed to read Corvi session: denied', false],
  ])('%s', (_, failure, accepted) => {
    expect(toBackendCommandError(failure) instanceof CorviBackendCommandError).toBe(accepted);
  });

  it('keeps the fields and copies details only when they are an object', () => {
    const error = toBackendCommandError(
      text({ ...base, code: 'insufficient_credits', status: 402, retryable: true, details: { balance: 3, minimumRequired: 10 } }),
    )!;
    expect(error).toMatchObject({ name: 'CorviBackendCommandError', message: 'Sign in again.', status: 402 });
    expect(error.details).toEqual({ balance: 3, minimumRequired: 10 });
    expect(isInsufficientCredits(error) && isRetryableBackendError(error)).toBe(true);
    expect(toBackendCommandError(text({ ...base, details: [1] }))!.details).toBeUndefined();
  });
});

describe('predicates', () => {
  const make = (code: string, status: number | null = null) => toBackendCommandError(text({ ...base, code, status }));
  it.each<[string, unknown, boolean]>([
    ['auth_required', make('auth_required'), true],
    ['a 401 status', make('whatever', 401), true],
    ['corvi_session_ in capitals', make('CORVI_SESSION_INVALID'), true],
    ['corvi_user_disabled', make('corvi_user_disabled'), false],
    ['plain text mentioning 401', 'backend returned 401', false],
  ])('auth failure: %s', (_, failure, expected) => {
    expect(isBackendAuthFailure(failure)).toBe(expected);
  });

  it('knows the time-out codes', () => {
    expect(isBackendTimeout(make('stream_idle_timeout'))).toBe(true);
    expect(isBackendTimeout(make('network_error'))).toBe(false);
  });
});

describe('callBackendCommand', () => {
  it('raises the structured error, and other failures unchanged', async () => {
    const bridge = installFakeBridge();
    bridge.invoke.mockRejectedValueOnce(text({ ...base, status: 401 }));
    const failure = await callBackendCommand('backend_get_profile', {}).catch((error: unknown) => error);
    expect(failure).toBeInstanceOf(CorviBackendCommandError);
    expect(isBackendAuthFailure(failure)).toBe(true);

    bridge.invoke.mockRejectedValueOnce('Corvi session lock failed');
    await expect(callBackendCommand('backend_get_profile', {})).rejects.toBe('Corvi session lock failed');
    // A renamed command is refused as the host would refuse it.
    await expect(callBackendCommand('backend_get_profil', {})).rejects.toMatch(/not allowed/);
  });
});

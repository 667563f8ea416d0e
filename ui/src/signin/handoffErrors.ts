// The sentence the sign-in card shows for a failed sign-in: the browser
// hand-off (first matching row wins), an unmapped outcome, or the e-mail form.
import { isBackendCommandError, isBackendTimeout, isRetryableBackendError } from '../foundation/backendError';
import type { UnmappedReason } from './olvane';

const FAILURE_TEXTS: ReadonlyArray<readonly [RegExp, string]> = [
  [/network|fetch|offline/i, 'auth.error.network'],
  [/olvane_registration_disabled/i, 'auth.error.registrationDisabled'],
  [/olvane_email_held_by_corvi_profile/i, 'auth.error.existingCorviAccount'],
  [/olvane_identity_unlinked/i, 'auth.error.identityUnlinked'],
  [/olvane_identity_conflict/i, 'auth.error.identityConflict'],
  [/corvi_user_disabled/i, 'auth.error.userDisabled'],
  [
    /backend returned 5\d\d|internal_error|bad gateway|service unavailable|olvane_server_unavailable/i,
    'auth.error.serverTemporarilyUnavailable',
  ],
  [/backend returned 4\d\d|unauthorized|forbidden/i, 'auth.error.signInFailed'],
];

// A locale key, or undefined when the failure's own message is shown. The
// hand-off has already reworded server outages, so its code is read too.
export function handoffFailureKey(message: string, code = ''): string | undefined {
  return FAILURE_TEXTS.find(([pattern]) => pattern.test(message) || pattern.test(code))?.[1];
}

export function unmappedReasonKey(reason: UnmappedReason): string {
  switch (reason) {
    case 'existing_corvi_account':
      return 'auth.error.existingCorviAccount';
    case 'identity_conflict':
      return 'auth.error.identityConflict';
    case 'new_user_registration_required':
      return 'auth.error.registrationDisabled';
    default:
      return 'auth.error.identityUnlinked';
  }
}

// Whether a failure is the server not being reached at all: no answer, or no
// answer in time. Such a failure is not the user's account details.
export function isServerUnreachable(failure: unknown): boolean {
  return isBackendTimeout(failure) || (isBackendCommandError(failure) && failure.code === 'network_error');
}

// The e-mail form's failure: a server that cannot be reached or is down says
// so; everything else is the account details.
export function passwordFailureKey(failure: unknown): string {
  if (isServerUnreachable(failure)) return 'auth.error.serverUnreachable';
  if (isRetryableBackendError(failure)) return 'auth.error.serverTemporarilyUnavailable';
  return 'auth.error.signInFailed';
}

// What every settings page shares: the status object its lines show, the
// text a failure is shown as, dates in lists, the facts read from the remote
// app configuration, and shortcut key caps.
import { isObject, type JsonObject } from '../conversation/values';
import {
  isBackendAuthFailure,
  isBackendCommandError,
  isBackendTimeout,
  isInsufficientCredits,
  isRetryableBackendError,
} from '../foundation/backendError';
import { t } from '../foundation/locale';

export type Tone = 'idle' | 'checking' | 'ok' | 'error';

export interface Status {
  tone: Tone;
  message: string;
  detail?: string;
  retry?: () => void;
}

export const IDLE: Status = { tone: 'idle', message: '' };

const messageOf = (failure: unknown) => (failure instanceof Error ? failure.message : String(failure));

// Message rules after the structured ones; the first that matches wins.
const MESSAGE_RULES: readonly [RegExp, string][] = [
  [/corvi_login_required|corvi_session_required|corvi_session_invalid|unauthorized|\b401\b/i, 'settings.error.sessionExpired'],
  [/insufficient_credits|\b402\b/i, 'settings.error.insufficientCredits'],
  [/internal_error|fetch failed/i, 'settings.error.serverIncomplete'],
  [/backend returned 5\d\d|bad gateway|service unavailable/i, 'settings.error.serverUnavailable'],
  [/backend returned 4\d\d/i, 'settings.error.serverRejected'],
];

// The text a failure is shown as in a status `detail`.
export function settingsErrorText(failure: unknown): string {
  if (isBackendAuthFailure(failure)) return t('settings.error.sessionExpired');
  if (isInsufficientCredits(failure)) return t('settings.error.insufficientCredits');
  if (isBackendTimeout(failure) || isRetryableBackendError(failure)) return t('settings.error.serverUnavailable');
  if (isBackendCommandError(failure) && failure.status !== null && failure.status >= 400 && failure.status <= 499)
    return t('settings.error.serverRejected');
  const message = messageOf(failure);
  const rule = MESSAGE_RULES.find(([pattern]) => pattern.test(message));
  return rule ? t(rule[1]) : message;
}

// An error status with the page's own sentence and the failure as detail.
export const failed = (message: string, failure: unknown, retry?: () => void): Status => ({
  tone: 'error',
  message,
  detail: settingsErrorText(failure),
  ...(retry ? { retry } : {}),
});

// A date in a settings list: short month, day, hour and minute; a text that
// does not parse stays as it is.
// A list of dated cards formats each date on every drawing.
const shortDateFormats = new Map<string, Intl.DateTimeFormat>();

export function settingsShortDate(value: string | undefined | null, locale: string): string {
  const text = (value ?? '').trim();
  if (!text) return '';
  const date = new Date(text);
  if (Number.isNaN(date.getTime())) return text;
  let format = shortDateFormats.get(locale);
  if (!format) {
    format = new Intl.DateTimeFormat(locale, { month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit' });
    shortDateFormats.set(locale, format);
  }
  return format.format(date);
}

const section = (config: JsonObject | undefined, key: string): JsonObject =>
  config && isObject(config[key]) ? (config[key] as JsonObject) : {};

// Release checks are on unless the configuration turns them off explicitly.
export const releaseChecksEnabled = (config: JsonObject | undefined) => section(config, 'features').releaseCheck !== false;

export const vadudozeEnabled = (config: JsonObject | undefined) => section(config, 'vadudoze').enabled !== false;

export function vadudozeChannel(config: JsonObject | undefined): string {
  const channel = section(config, 'vadudoze').channel;
  return (typeof channel === 'string' && channel.trim()) || 'alpha';
}

// True on macOS, and when the platform cannot be told.
export function runsOnMac(): boolean {
  if (typeof navigator === 'undefined') return true;
  const platform = navigator.platform || navigator.userAgent || '';
  return !platform || /mac/i.test(platform);
}

const KEY_CAPS: readonly [readonly string[], string, string][] = [
  [['commandorcontrol', 'cmdorctrl', 'commandorctrl', 'cmdorcontrol'], '⌘', 'Ctrl'],
  [['command', 'cmd', 'super', 'meta'], '⌘', 'Win'],
  [['control', 'ctrl'], '⌃', 'Ctrl'],
  [['shift'], '⇧', 'Shift'],
  [['alt', 'option'], '⌥', 'Alt'],
];

// "CommandOrControl+Shift+Space" as the key caps shown to the user.
export function shortcutKeyCaps(accelerator: string, mac = runsOnMac()): string[] {
  return accelerator
    .split('+')
    .map((part) => part.trim())
    .filter(Boolean)
    .map((part) => {
      const known = KEY_CAPS.find(([names]) => names.includes(part.toLowerCase()));
      if (known) return mac ? known[1] : known[2];
      return part.length === 1 ? part.toUpperCase() : part;
    });
}

import { describe, expect, it } from 'vitest';
import { CorviBackendCommandError } from '../foundation/backendError';
import { settingsErrorText, settingsShortDate, shortcutKeyCaps } from './status';

const backend = (code: string, status: number | null, retryable = false) =>
  new CorviBackendCommandError({ code, message: `${code} happened`, status, retryable });

const EXPIRED = 'Your Corvi session has expired. Sign in again to continue.';
const CREDITS = 'Not enough Credits. Add Credits or try again after your balance updates.';
const UNAVAILABLE = 'Corvi-Server is temporarily unavailable. Please try again in a moment.';
const REJECTED = 'Corvi-Server rejected this request. Check the input and try again.';
const INCOMPLETE = 'Corvi-Server could not complete this request right now. Please try again in a moment.';

describe('settingsErrorText', () => {
  it.each([
    ['a backend 401', backend('unauthorized', 401), EXPIRED],
    ['a backend session code', backend('corvi_session_expired', 403), EXPIRED],
    ['too few credits', backend('insufficient_credits', 402), CREDITS],
    ['a timeout', backend('request_timeout', null), UNAVAILABLE],
    ['a retryable failure', backend('upstream', 503, true), UNAVAILABLE],
    ['another 4xx', backend('invalid_request', 422), REJECTED],
    ['a 500 that is not retryable falls to its message', backend('internal_error', 500), INCOMPLETE],
    ['"Unauthorized" in a message', new Error('Unauthorized request'), EXPIRED],
    ['the word 401', new Error('status 401 from server'), EXPIRED],
    ['4012 is not the word 401', new Error('code 4012'), 'code 4012'],
    ['the word 402', new Error('HTTP 402'), CREDITS],
    ['fetch failed', new Error('TypeError: fetch failed'), INCOMPLETE],
    ['a 5xx text', new Error('backend returned 502: nope'), UNAVAILABLE],
    ['Bad Gateway', new Error('BAD GATEWAY'), UNAVAILABLE],
    ['a 4xx text', new Error('backend returned 404'), REJECTED],
    ['anything else', new Error('disk full'), 'disk full'],
    ['a non-error value', 'plain text', 'plain text'],
  ])('%s', (_case, failure, text) => {
    expect(settingsErrorText(failure)).toBe(text);
  });
});

describe('shortcutKeyCaps', () => {
  it.each([
    ['CommandOrControl+Shift+Space', false, ['Ctrl', 'Shift', 'Space']],
    ['CommandOrControl+Shift+Space', true, ['⌘', '⇧', 'Space']],
    ['cmd + alt + k', false, ['Win', 'Alt', 'K']],
    ['Control+Option+ +x', true, ['⌃', '⌥', 'X']],
    ['', false, []],
  ])('%s (mac: %s)', (accelerator, mac, caps) => {
    expect(shortcutKeyCaps(accelerator, mac)).toEqual(caps);
  });
});

describe('settingsShortDate', () => {
  it('shows a parsable date short, leaves other text and shows nothing for nothing', () => {
    expect(settingsShortDate(' 2026-03-04T05:06:00Z ', 'en')).toMatch(/Mar 4.*\d\d:\d\d/);
    expect(settingsShortDate('yesterday-ish', 'en')).toBe('yesterday-ish');
    expect(settingsShortDate('  ', 'en')).toBe('');
  });
});

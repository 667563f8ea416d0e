// The billing values every credit display shares: the balance of a credits
// answer, the low-balance threshold, the typical turn, amount labels, the
// 30-day usage summary and the failure kinds a billing call can end in.
import { isObject } from '../conversation/values';
import { isBackendCommandError, isBackendTimeout } from '../foundation/backendError';
import { isAuthFailure } from '../session/store';

export const TYPICAL_LITE_TURN_CREDITS = 44;
export const DEFAULT_LOW_BALANCE_THRESHOLD = 200;

export type FailureKind = 'payments_disabled' | 'auth' | 'network' | 'desktop_required' | 'unsupported' | 'unknown';

export const FAILURE_TEXT_KEYS: Record<FailureKind, string> = {
  payments_disabled: 'billing.disabled.body',
  auth: 'billing.failure.auth',
  network: 'billing.failure.network',
  desktop_required: 'billing.failure.desktop',
  unsupported: 'billing.failure.unsupported',
  unknown: 'billing.failure.unknown',
};

// A billing call made where no desktop host answers.
export class DesktopRequiredError extends Error {
  readonly code = 'desktop_required';
  constructor() {
    super('Billing requires the Corvi desktop app.');
  }
}

const UNSUPPORTED_CODES = new Set(['payment_type_unsupported', 'invalid_package', 'invalid_argument']);

export function failureKind(failure: unknown): FailureKind {
  if (failure instanceof DesktopRequiredError) return 'desktop_required';
  if (isBackendCommandError(failure)) {
    if (failure.code === 'payments_disabled') return 'payments_disabled';
    if (UNSUPPORTED_CODES.has(failure.code)) return 'unsupported';
    if (isAuthFailure(failure)) return 'auth';
    if (failure.status === 404) return 'unsupported';
    if (isBackendTimeout(failure) || failure.retryable) return 'network';
    return 'unknown';
  }
  if (isAuthFailure(failure)) return 'auth';
  const message = failure instanceof Error ? failure.message : String(failure);
  return message.includes('payments_disabled') ? 'payments_disabled' : 'unknown';
}

// A number, or a text holding one; anything else is no number.
export function numberOf(value: unknown): number | undefined {
  if (typeof value === 'number') return Number.isFinite(value) ? value : undefined;
  if (typeof value === 'string' && value.trim() !== '') {
    const parsed = Number(value);
    return Number.isFinite(parsed) ? parsed : undefined;
  }
  return undefined;
}

const accountOf = (answer: unknown) => (isObject(answer) && isObject(answer.account) ? answer.account : {});

export const balanceOf = (answer: unknown): number | undefined => numberOf(accountOf(answer).balance);

// The credits the server granted the account on its own (its ledger's
// grant entries in a credits answer), or undefined when the answer lists none.
export function grantedCreditsOf(answer: unknown): number | undefined {
  const ledger = isObject(answer) && Array.isArray(answer.ledger) ? answer.ledger : [];
  const grants = ledger
    .filter((entry) => isObject(entry) && typeof entry.reason === 'string' && entry.reason.trim().toLowerCase() === 'alpha_grant')
    .map((entry) => numberOf((entry as Record<string, unknown>).delta) ?? 0)
    .filter((delta) => delta > 0);
  return grants.length > 0 ? grants.reduce((sum, delta) => sum + delta, 0) : undefined;
}

export function lowBalanceThresholdOf(answer: unknown): number {
  const threshold = accountOf(answer).lowBalanceThreshold;
  return typeof threshold === 'number' && Number.isFinite(threshold) ? threshold : DEFAULT_LOW_BALANCE_THRESHOLD;
}

export const turnsEstimate = (credits: number) => Math.floor(credits / TYPICAL_LITE_TURN_CREDITS);

function minorLabel(sign: string, minor: number): string {
  const whole = minor / 100;
  return `${sign}${Number.isInteger(whole) ? String(whole) : whole.toFixed(2)}`;
}

export const yuanLabel = (minor: number) => minorLabel('¥', minor);
export const dollarLabel = (minor: number) => minorLabel('$', minor);

// The price fields of a package, an order or a selection.
export interface Priced {
  amountMinor: number;
  listCurrency?: string;
  listAmountMinor?: number;
}

const isForeign = (priced: Priced) => typeof priced.listCurrency === 'string' && priced.listCurrency !== 'CNY';

export function listLabel(priced: Priced): string {
  if (isForeign(priced) && typeof priced.listAmountMinor === 'number') {
    return priced.listCurrency === 'USD' ? dollarLabel(priced.listAmountMinor) : yuanLabel(priced.listAmountMinor);
  }
  return yuanLabel(priced.amountMinor);
}

export function amountLabel(priced: Priced): string {
  const list = listLabel(priced);
  return isForeign(priced) ? `${list} (${yuanLabel(priced.amountMinor)})` : list;
}

export interface LedgerEntry {
  id?: unknown;
  delta?: unknown;
  reason?: unknown;
  createdAt?: unknown;
}

// Credits spent and turns taken over the last `days` days.
export function usageSummary(entries: readonly LedgerEntry[], days: number, now: number): { credits: number; turns: number } {
  const since = now - days * 24 * 3_600_000;
  let credits = 0;
  let turns = 0;
  for (const entry of entries) {
    const at = typeof entry.createdAt === 'string' ? Date.parse(entry.createdAt) : Number.NaN;
    if (Number.isNaN(at) || at < since) continue;
    if (typeof entry.delta !== 'number' || !Number.isFinite(entry.delta) || entry.delta >= 0) continue;
    credits += -entry.delta;
    turns += 1;
  }
  return { credits, turns };
}

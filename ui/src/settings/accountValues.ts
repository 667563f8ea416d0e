// What the Account and Usage pages compute without drawing anything: the
// avatar file check, the balance a profile carries, the ledger read back 30
// days, day groups, and the texts of ledger reasons, order statuses and link
// failures.
import { isObject } from '../conversation/values';
import { numberOf } from '../billing/values';
import { DesktopOlvaneAuthError } from '../signin/olvane';

export const AVATAR_MAX_BYTES = 10 * 1024 * 1024;
export const LEDGER_PAGE = 100;
export const USAGE_WINDOW_DAYS = 30;
const DAY_MS = 24 * 3_600_000;

// The locale key of the message refusing an avatar file, or undefined when it may be sent.
export function avatarRefusal(file: { type: string; size: number }): string | undefined {
  if (!file.type.startsWith('image/')) return 'settings.avatar.imagesOnly';
  if (file.size > AVATAR_MAX_BYTES) return 'settings.avatar.tooLarge';
  return undefined;
}

// The balance a profile carries: the first object among its credit holders.
export function profileBalance(profile: unknown): number | undefined {
  if (!isObject(profile)) return undefined;
  const metadata = isObject(profile.metadata) ? profile.metadata : {};
  const holder = [profile.credits, profile.creditAccount, metadata.credits, metadata.creditAccount].find(isObject);
  return holder ? numberOf(holder.balance) : undefined;
}

export interface LedgerRow {
  id?: unknown;
  createdAt?: unknown;
  delta?: unknown;
  reason?: unknown;
}

export interface CreditsAnswer {
  account?: unknown;
  ledger: LedgerRow[];
  pagination?: unknown;
  [key: string]: unknown;
}

const ledgerOf = (answer: unknown): LedgerRow[] =>
  isObject(answer) && Array.isArray(answer.ledger) ? answer.ledger.filter(isObject) : [];

export function nextCursorOf(answer: unknown): string | undefined {
  const pagination = isObject(answer) && isObject(answer.pagination) ? answer.pagination : {};
  const cursor = pagination.nextCursor;
  return typeof cursor === 'string' && cursor !== '' ? cursor : undefined;
}

const timeOf = (entry: LedgerRow) => (typeof entry.createdAt === 'string' ? Date.parse(entry.createdAt) : Number.NaN);

// A credits answer as the Usage page keeps it.
export const creditsAnswer = (answer: unknown): CreditsAnswer => ({ ...(isObject(answer) ? answer : {}), ledger: ledgerOf(answer) });

// The first ledger read: pages of 100 followed back while every entry of the
// last page lies within 30 days. A cursor seen twice fails the read rather
// than loop; `current` going false stops it early.
export async function readLedgerBack(
  read: (request: { limit: number; cursor?: string }) => Promise<unknown>,
  now: number,
  current: () => boolean = () => true,
): Promise<CreditsAnswer> {
  const since = now - USAGE_WINDOW_DAYS * DAY_MS;
  let last = await read({ limit: LEDGER_PAGE });
  let page = ledgerOf(last);
  const ledger = [...page];
  const used = new Set<string>();
  for (;;) {
    const cursor = nextCursorOf(last);
    if (!current() || !cursor || ledger.length === 0) break;
    if (page.some((entry) => timeOf(entry) < since)) break;
    if (used.has(cursor)) throw new Error('Repeated Credits cursor');
    used.add(cursor);
    last = await read({ limit: LEDGER_PAGE, cursor });
    page = ledgerOf(last);
    if (page.length === 0) break;
    ledger.push(...page);
  }
  return { ...creditsAnswer(last), ledger };
}

export interface DayGroup {
  // Local midnight of the day; undefined for entries without a valid date.
  day?: number;
  total: number;
  entries: LedgerRow[];
}

const deltaOf = (entry: LedgerRow) => (typeof entry.delta === 'number' && Number.isFinite(entry.delta) ? entry.delta : 0);

// The ledger grouped by local calendar day, newest day first, undated entries last.
export function dayGroups(ledger: readonly LedgerRow[]): DayGroup[] {
  const groups = new Map<number | undefined, DayGroup>();
  for (const entry of ledger) {
    const at = timeOf(entry);
    const day = Number.isNaN(at) ? undefined : new Date(at).setHours(0, 0, 0, 0);
    const group = groups.get(day) ?? { day, total: 0, entries: [] };
    group.total += deltaOf(entry);
    group.entries.push(entry);
    groups.set(day, group);
  }
  return [...groups.values()].sort((a, b) => (b.day ?? -Infinity) - (a.day ?? -Infinity));
}

export const signedNumber = (value: number, format: (value: number) => string) => (value > 0 ? `+${format(value)}` : format(value));

const OWN_REASONS = ['alpha_grant', 'alpha_migration', 'response_completed', 'response_failed', 'response_cancelled'];

// A ledger reason as shown: its own text, else its words with capital initials.
export function reasonText(reason: unknown, translate: (key: string) => string): string {
  const text = typeof reason === 'string' ? reason.trim() : '';
  if (!text) return translate('settings.ledger.reason.default');
  const key = text.toLowerCase();
  if (OWN_REASONS.includes(key)) return translate(`settings.ledger.reason.${key}`);
  return text
    .split(/[_\s-]+/)
    .filter(Boolean)
    .map((word) => word.charAt(0).toUpperCase() + word.slice(1))
    .join(' ');
}

const ORDER_STATUSES = ['created', 'pending', 'paid', 'gateway_error', 'cancelled', 'expired'];

export const orderStatusKey = (status: unknown) =>
  typeof status === 'string' && ORDER_STATUSES.includes(status) ? `billing.status.${status}` : 'settings.usage.unknownStatus';

const LINK_FAILURES: Record<string, string> = {
  olvane_claim_email_mismatch: 'settings.olvane.linkEmailMismatch',
  olvane_email_not_verified: 'settings.olvane.linkUnverified',
  olvane_identity_conflict: 'settings.olvane.linkConflict',
  olvane_claim_session_required: 'settings.olvane.linkSessionExpired',
  olvane_claim_proof_invalid: 'settings.olvane.linkSessionExpired',
};

// The sentence of a failed link, chosen by the hand-off error's code.
export const linkFailureKey = (failure: unknown) =>
  (failure instanceof DesktopOlvaneAuthError && LINK_FAILURES[failure.code]) || 'settings.olvane.linkRetry';

// The top-up dialog's state: the package catalogue as the server answers it,
// read defensively (the answers are outside input), the custom-amount check,
// the selection summary and the pure reducer the dialog runs.
import { isObject, type JsonObject } from '../conversation/values';
import { type FailureKind, numberOf } from './values';

export const POLL_BASE_MS = 3000;
export const POLL_CAP_FACTOR = 4;
export const EXPIRY_GRACE_MS = 60_000;
export const CUSTOM_TEXT_MAX = 6;
export const PAYMENT_TYPE = 'alipay';
export const CUSTOM_ORDER_KEY = 'custom_usd';

export interface Package {
  key: string;
  label: string;
  amountMinor: number;
  credits: number;
  bonusPercent: number;
  listCurrency?: string;
  listAmountMinor?: number;
}

export interface CustomRule {
  key?: string;
  minCredits: number;
  maxCredits: number;
  stepCredits: number;
  listMinorPer1000Credits: number;
  amountMinorPer1000Credits: number;
}

export interface Catalog {
  enabled: boolean;
  paymentTypes: string[];
  displayCurrency: string;
  packages: Package[];
  custom?: CustomRule;
}

export interface Order {
  id: string;
  status: string;
  packageKey?: string;
  amountMinor: number;
  credits: number;
  paymentType?: string;
  createdAt?: string;
  expiresAt?: string;
  paidAt?: string;
  payUrl?: string;
  qrCodeContent?: string;
  qrCodeImage?: string;
  listCurrency?: string;
  listAmountMinor?: number;
}

const textOf = (value: unknown) => (typeof value === 'string' ? value : undefined);
const positive = (value: unknown) => {
  const number = numberOf(value);
  return number !== undefined && number > 0 ? number : undefined;
};

function readPackage(raw: unknown): Package | undefined {
  if (!isObject(raw) || typeof raw.key !== 'string' || raw.key.startsWith('custom')) return undefined;
  const amountMinor = positive(raw.amountMinor);
  const credits = positive(raw.credits);
  if (amountMinor === undefined || credits === undefined) return undefined;
  const listAmountMinor = numberOf(raw.listAmountMinor);
  return {
    key: raw.key,
    label: textOf(raw.label) ?? raw.key,
    amountMinor,
    credits,
    bonusPercent: numberOf(raw.bonusPercent) ?? 0,
    ...(typeof raw.listCurrency === 'string' ? { listCurrency: raw.listCurrency } : {}),
    ...(listAmountMinor !== undefined ? { listAmountMinor } : {}),
  };
}

function readCustom(raw: unknown): CustomRule | undefined {
  if (!isObject(raw)) return undefined;
  const fields = ['minCredits', 'maxCredits', 'stepCredits', 'listMinorPer1000Credits', 'amountMinorPer1000Credits'] as const;
  const values = fields.map((field) => numberOf(raw[field]));
  if (values.some((value) => value === undefined) || values[2]! <= 0) return undefined;
  const [minCredits, maxCredits, stepCredits, listMinorPer1000Credits, amountMinorPer1000Credits] = values as number[];
  return {
    ...(typeof raw.key === 'string' ? { key: raw.key } : {}),
    minCredits: minCredits!,
    maxCredits: maxCredits!,
    stepCredits: stepCredits!,
    listMinorPer1000Credits: listMinorPer1000Credits!,
    amountMinorPer1000Credits: amountMinorPer1000Credits!,
  };
}

// The effective catalogue: `catalog` when it lists packages, else the older
// `usd` form when its list is not empty.
export function normaliseCatalog(answer: unknown): Catalog {
  const raw: JsonObject = isObject(answer) ? answer : {};
  const catalog = isObject(raw.catalog) ? raw.catalog : undefined;
  const usd = isObject(raw.usd) ? raw.usd : undefined;
  let effective: { displayCurrency?: unknown; packages: unknown[]; custom?: unknown } | undefined;
  if (catalog && Array.isArray(catalog.packages)) {
    effective = { displayCurrency: catalog.displayCurrency, packages: catalog.packages, custom: catalog.custom };
  } else if (usd && Array.isArray(usd.packages) && usd.packages.length > 0) {
    effective = { displayCurrency: 'USD', packages: usd.packages, custom: usd.custom };
  }
  const types = Array.isArray(raw.paymentTypes) ? raw.paymentTypes.filter((type): type is string => typeof type === 'string') : [];
  const packages = (effective?.packages ?? [])
    .map(readPackage)
    .filter((item): item is Package => item !== undefined)
    .sort((a, b) => a.amountMinor - b.amountMinor);
  const custom = readCustom(effective?.custom);
  return {
    enabled: raw.enabled !== false,
    paymentTypes: types.length > 0 ? types : [PAYMENT_TYPE],
    displayCurrency: typeof effective?.displayCurrency === 'string' && effective.displayCurrency ? effective.displayCurrency : 'USD',
    packages,
    ...(custom ? { custom } : {}),
  };
}

// An order answer, or nothing when it has no id.
export function readOrder(raw: unknown): Order | undefined {
  const order = isObject(raw) && isObject(raw.order) ? raw.order : raw;
  if (!isObject(order) || typeof order.id !== 'string' || !order.id) return undefined;
  const optionalText = (field: string) => (typeof order[field] === 'string' ? { [field]: order[field] as string } : {});
  const listAmountMinor = numberOf(order.listAmountMinor);
  return {
    id: order.id,
    status: textOf(order.status) ?? 'created',
    amountMinor: numberOf(order.amountMinor) ?? 0,
    credits: numberOf(order.credits) ?? 0,
    ...optionalText('packageKey'),
    ...optionalText('paymentType'),
    ...optionalText('createdAt'),
    ...optionalText('expiresAt'),
    ...optionalText('paidAt'),
    ...optionalText('payUrl'),
    ...optionalText('qrCodeContent'),
    ...optionalText('qrCodeImage'),
    ...optionalText('listCurrency'),
    ...(listAmountMinor !== undefined ? { listAmountMinor } : {}),
  };
}

export type CustomReason = 'empty' | 'not_integer' | 'too_small' | 'too_large' | 'not_step';

export type CustomCheck =
  | { valid: true; credits: number; amountMinor: number; listAmountMinor: number }
  | { valid: false; reason: CustomReason };

export const CUSTOM_REASON_KEYS: Record<CustomReason, string> = {
  empty: 'billing.customCredits.empty',
  not_integer: 'billing.customCredits.notStep',
  not_step: 'billing.customCredits.notStep',
  too_small: 'billing.customCredits.tooSmall',
  too_large: 'billing.customCredits.tooLarge',
};

export function checkCustom(text: string, rule: CustomRule): CustomCheck {
  const trimmed = text.trim();
  if (!trimmed) return { valid: false, reason: 'empty' };
  if (!/^\d+$/.test(trimmed)) return { valid: false, reason: 'not_integer' };
  const credits = Number(trimmed);
  if (credits < rule.minCredits) return { valid: false, reason: 'too_small' };
  if (credits > rule.maxCredits) return { valid: false, reason: 'too_large' };
  if (credits % rule.stepCredits !== 0) return { valid: false, reason: 'not_step' };
  return {
    valid: true,
    credits,
    amountMinor: Math.round((credits / 1000) * rule.amountMinorPer1000Credits),
    listAmountMinor: Math.round((credits / 1000) * rule.listMinorPer1000Credits),
  };
}

export type Selection = { kind: 'package'; key: string } | { kind: 'custom' };

export type Summary =
  | {
      valid: true;
      packageKey?: string;
      customCredits?: number;
      credits: number;
      amountMinor: number;
      listCurrency: string;
      listAmountMinor: number;
    }
  | { valid: false; reason: CustomReason };

export function selectionSummary(catalog: Catalog, selection: Selection, customText: string): Summary {
  if (selection.kind === 'package') {
    const found = catalog.packages.find((item) => item.key === selection.key);
    if (!found) return { valid: false, reason: 'empty' };
    const listed = found.listCurrency !== undefined && found.listAmountMinor !== undefined;
    return {
      valid: true,
      packageKey: found.key,
      credits: found.credits,
      amountMinor: found.amountMinor,
      listCurrency: listed ? found.listCurrency! : 'CNY',
      listAmountMinor: listed ? found.listAmountMinor! : found.amountMinor,
    };
  }
  if (!catalog.custom) return { valid: false, reason: 'empty' };
  const check = checkCustom(customText, catalog.custom);
  if (!check.valid) return check;
  return {
    valid: true,
    customCredits: check.credits,
    credits: check.credits,
    amountMinor: check.amountMinor,
    listCurrency: catalog.displayCurrency || 'USD',
    listAmountMinor: check.listAmountMinor,
  };
}

export type TopUpState =
  | { phase: 'loading' }
  | { phase: 'disabled' }
  | { phase: 'load_failed'; failure: FailureKind }
  | { phase: 'select'; catalog: Catalog; selection: Selection; customText: string; creating: boolean; createFailure?: FailureKind }
  | { phase: 'awaiting_payment'; catalog: Catalog; order: Order; pollFailures: number }
  | { phase: 'paid'; order: Order; balance?: number }
  | { phase: 'expired'; catalog: Catalog; order: Order }
  | { phase: 'gateway_error'; catalog: Catalog; order: Order };

export type TopUpAction =
  | { type: 'load' }
  | { type: 'packages_loaded'; answer: unknown }
  | { type: 'packages_failed'; kind: FailureKind }
  | { type: 'select'; selection: Selection }
  | { type: 'custom_text'; text: string }
  | { type: 'create_started' }
  | { type: 'order_created'; order: Order; now: number }
  | { type: 'create_failed'; kind: FailureKind }
  | { type: 'order_updated'; order: Order; now: number }
  | { type: 'poll_failed' }
  | { type: 'expiry_check'; now: number }
  | { type: 'balance_refreshed'; balance: number }
  | { type: 'choose_again' };

export const INITIAL_TOP_UP: TopUpState = { phase: 'loading' };

function isPastGrace(order: Order, now: number): boolean {
  const expires = order.expiresAt ? Date.parse(order.expiresAt) : Number.NaN;
  return !Number.isNaN(expires) && now - expires > EXPIRY_GRACE_MS;
}

export function phaseOfOrder(catalog: Catalog, order: Order, now: number): TopUpState {
  if (order.status === 'paid') return { phase: 'paid', order };
  if (order.status === 'gateway_error') return { phase: 'gateway_error', catalog, order };
  if (order.status === 'expired' || order.status === 'cancelled' || isPastGrace(order, now)) return { phase: 'expired', catalog, order };
  return { phase: 'awaiting_payment', catalog, order, pollFailures: 0 };
}

function selecting(catalog: Catalog, selection: Selection, customText = ''): TopUpState {
  return { phase: 'select', catalog, selection, customText, creating: false };
}

export function topUpReducer(state: TopUpState, action: TopUpAction): TopUpState {
  switch (action.type) {
    case 'load':
      return { phase: 'loading' };
    case 'packages_loaded': {
      if (state.phase !== 'loading') return state;
      const catalog = normaliseCatalog(action.answer);
      if (!catalog.enabled) return { phase: 'disabled' };
      const first = catalog.packages[0];
      return selecting(catalog, first ? { kind: 'package', key: first.key } : { kind: 'custom' });
    }
    case 'packages_failed':
      if (state.phase !== 'loading') return state;
      return action.kind === 'payments_disabled' ? { phase: 'disabled' } : { phase: 'load_failed', failure: action.kind };
    case 'select':
      if (state.phase !== 'select') return state;
      return { ...state, selection: action.selection, createFailure: undefined };
    case 'custom_text':
      if (state.phase !== 'select') return state;
      return {
        ...state,
        customText: action.text.replace(/\D/g, '').slice(0, CUSTOM_TEXT_MAX),
        selection: { kind: 'custom' },
        createFailure: undefined,
      };
    case 'create_started':
      if (state.phase !== 'select' || state.creating) return state;
      return { ...state, creating: true, createFailure: undefined };
    case 'order_created':
      if (state.phase !== 'select') return state;
      return phaseOfOrder(state.catalog, action.order, action.now);
    case 'create_failed':
      if (action.kind === 'payments_disabled') return { phase: 'disabled' };
      if (state.phase !== 'select') return state;
      return { ...state, creating: false, createFailure: action.kind };
    case 'order_updated':
      if (state.phase !== 'awaiting_payment') return state;
      // An answer about another order says nothing of this one: a failed read, so the poll backs off and goes on.
      if (state.order.id !== action.order.id) return { ...state, pollFailures: state.pollFailures + 1 };
      return phaseOfOrder(state.catalog, action.order, action.now);
    case 'poll_failed':
      if (state.phase !== 'awaiting_payment') return state;
      return { ...state, pollFailures: state.pollFailures + 1 };
    case 'expiry_check':
      // Checked at every poll tick, so an order runs out even while every read fails.
      if (state.phase !== 'awaiting_payment' || !isPastGrace(state.order, action.now)) return state;
      return { phase: 'expired', catalog: state.catalog, order: state.order };
    case 'balance_refreshed':
      if (state.phase !== 'paid') return state;
      return { ...state, balance: action.balance };
    case 'choose_again': {
      if (state.phase !== 'awaiting_payment' && state.phase !== 'expired' && state.phase !== 'gateway_error') return state;
      const { catalog, order } = state;
      const known = catalog.packages.some((item) => item.key === order.packageKey);
      const customText = order.packageKey === CUSTOM_ORDER_KEY ? String(order.credits) : '';
      return selecting(catalog, known ? { kind: 'package', key: order.packageKey! } : { kind: 'custom' }, customText);
    }
  }
}

export const pollDelayMs = (pollFailures: number) => POLL_BASE_MS * Math.min(1 + pollFailures, POLL_CAP_FACTOR);

// "desk-" and a random UUID; without a UUID source, the time in base 36 and ten random characters.
export function newClientRequestId(): string {
  if (typeof crypto !== 'undefined' && typeof crypto.randomUUID === 'function') return `desk-${crypto.randomUUID()}`;
  let tail = '';
  for (let index = 0; index < 10; index += 1) tail += Math.floor(Math.random() * 36).toString(36);
  return `desk-${Date.now().toString(36)}-${tail}`;
}

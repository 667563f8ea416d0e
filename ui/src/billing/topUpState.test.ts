import { describe, expect, it } from 'vitest';
import { CorviBackendCommandError } from '../foundation/backendError';
import { qrSourceOf } from './qr';
import {
  checkCustom,
  normaliseCatalog,
  type Order,
  phaseOfOrder,
  pollDelayMs,
  readOrder,
  selectionSummary,
  type TopUpAction,
  type TopUpState,
  topUpReducer,
} from './topUpState';
import { amountLabel, balanceOf, DesktopRequiredError, failureKind, usageSummary, yuanLabel } from './values';

const RULE = { minCredits: 5000, maxCredits: 200_000, stepCredits: 1000, listMinorPer1000Credits: 95, amountMinorPer1000Credits: 684 };
const ANSWER = {
  enabled: true,
  catalog: {
    displayCurrency: 'USD',
    packages: [
      { key: 'large', label: 'L', amountMinor: 13680, credits: 20000, listCurrency: 'USD', listAmountMinor: 1900, bonusPercent: 10 },
      { key: 'small', label: 'S', amountMinor: 1900, credits: 2000 },
      { key: 'custom_usd', amountMinor: 100, credits: 1 },
      { key: 'free', amountMinor: 0, credits: 5 },
    ],
    custom: RULE,
  },
};

const run = (actions: TopUpAction[], from: TopUpState = { phase: 'loading' }) => actions.reduce(topUpReducer, from);
const order = (fields: Partial<Order> = {}): Order => ({ id: 'o-1', status: 'pending', amountMinor: 1900, credits: 2000, ...fields });

describe('the package catalogue', () => {
  it('keeps only real packages, cheapest first, and falls back to the older form', () => {
    const catalog = normaliseCatalog(ANSWER);
    expect(catalog.packages.map((item) => item.key)).toEqual(['small', 'large']);
    expect(catalog.paymentTypes).toEqual(['alipay']);
    const older = normaliseCatalog({ usd: { packages: [{ key: 'p', amountMinor: 10, credits: 10 }], custom: RULE } });
    expect(older).toMatchObject({ displayCurrency: 'USD', packages: [{ key: 'p' }], custom: RULE });
    expect(normaliseCatalog({ usd: { packages: [] } }).packages).toEqual([]);
  });

  // Server answers are outside input: none of these may throw or yield a package.
  it.each([null, 'text', 42, [], { catalog: 'x' }, { catalog: { packages: [null, 1, 'a', { key: 7 }] } }, { catalog: { packages: [{ key: 'k', amountMinor: 'NaN', credits: 1 }] } }, { catalog: { packages: [{ key: 'k', amountMinor: -1, credits: 1 }] } }, { usd: { packages: {} } }])(
    'reads the malformed answer %j as no package',
    (answer) => {
      const catalog = normaliseCatalog(answer);
      expect(catalog.packages).toEqual([]);
      expect(catalog.custom).toBeUndefined();
    },
  );

  // Random answers built from the members the reader looks at, with values of every kind.
  it('never throws on random answers and keeps only well-formed packages, cheapest first', () => {
    let seed = 47;
    const random = () => ((seed = (seed * 1103515245 + 12345) % 2 ** 31) / 2 ** 31);
    const pick = <T,>(list: readonly T[]) => list[Math.floor(random() * list.length)]!;
    const leaf = () => pick([null, undefined, true, 0, -3, 1900, Number.NaN, '', '12', 'custom_x', 'plus', [], {}]);
    const value = (depth: number): unknown => {
      if (depth === 0 || random() < 0.4) return leaf();
      if (random() < 0.3) return Array.from({ length: Math.floor(random() * 4) }, () => value(depth - 1));
      const fields = ['enabled', 'paymentTypes', 'catalog', 'usd', 'packages', 'custom', 'key', 'amountMinor', 'credits', 'order', 'id', 'status', 'minCredits', 'stepCredits'];
      return Object.fromEntries(Array.from({ length: Math.floor(random() * 5) }, () => [pick(fields), value(depth - 1)]));
    };
    for (let round = 0; round < 2000; round += 1) {
      const answer = value(5);
      const catalog = normaliseCatalog(answer);
      expect(catalog.paymentTypes.length).toBeGreaterThan(0);
      catalog.packages.forEach((item, index) => {
        expect(item.key.startsWith('custom')).toBe(false);
        expect(item.amountMinor > 0 && item.credits > 0).toBe(true);
        if (index > 0) expect(item.amountMinor).toBeGreaterThanOrEqual(catalog.packages[index - 1]!.amountMinor);
      });
      if (catalog.custom) expect(catalog.custom.stepCredits).toBeGreaterThan(0);
      const order = readOrder(answer);
      if (order) expect(order.id.length).toBeGreaterThan(0);
    }
  });

  it.each([null, {}, { order: null }, { order: { id: '' } }, { order: { id: 5 } }, 'o-1'])('reads %j as no order', (answer) => {
    expect(readOrder(answer)).toBeUndefined();
  });

  it('reads a numeric text in an order and ignores members of the wrong type', () => {
    expect(readOrder({ order: { id: 'o', status: 3, amountMinor: '1900', credits: 'many', payUrl: {} } })).toEqual({
      id: 'o',
      status: 'created',
      amountMinor: 1900,
      credits: 0,
    });
  });
});

describe('the custom amount', () => {
  it.each([
    ['', 'empty'],
    ['12a3', 'not_integer'],
    ['123456', 'not_step'],
    ['4000', 'too_small'],
    ['201000', 'too_large'],
  ])('refuses %j as %s', (text, reason) => {
    expect(checkCustom(text, RULE)).toEqual({ valid: false, reason });
  });

  it('prices 22,000 credits at 15048 fen and lists them at $20.90 (¥150.48)', () => {
    expect(checkCustom('5000', RULE).valid).toBe(true);
    const catalog = normaliseCatalog(ANSWER);
    const summary = selectionSummary(catalog, { kind: 'custom' }, '22000');
    expect(summary).toMatchObject({ valid: true, customCredits: 22000, amountMinor: 15048, listAmountMinor: 2090, listCurrency: 'USD' });
    expect(summary.valid && amountLabel(summary)).toBe('$20.90 (¥150.48)');
  });

  it('keeps six digits of what is typed and selects the custom amount', () => {
    const state = run([{ type: 'packages_loaded', answer: ANSWER }, { type: 'custom_text', text: '12a345678' }]);
    expect(state).toMatchObject({ phase: 'select', customText: '123456', selection: { kind: 'custom' } });
    if (state.phase === 'select') expect(selectionSummary(state.catalog, state.selection, state.customText)).toEqual({ valid: false, reason: 'not_step' });
  });
});

describe('the top-up state', () => {
  it('selects the custom amount when no valid package is offered, and turns disabled on a closed catalogue', () => {
    const onlyCustom = { catalog: { packages: [{ key: 'custom_x', amountMinor: 5, credits: 5 }, { key: 'zero', amountMinor: 0, credits: 1 }], custom: RULE } };
    expect(run([{ type: 'packages_loaded', answer: onlyCustom }])).toMatchObject({ phase: 'select', selection: { kind: 'custom' } });
    expect(run([{ type: 'packages_loaded', answer: { ...ANSWER, enabled: false } }])).toEqual({ phase: 'disabled' });
    expect(run([{ type: 'packages_failed', kind: 'payments_disabled' }])).toEqual({ phase: 'disabled' });
  });

  it('turns disabled on payments_disabled at creation from any phase', () => {
    const states: TopUpState[] = [
      run([{ type: 'packages_loaded', answer: ANSWER }]),
      { phase: 'paid', order: order() },
      { phase: 'load_failed', failure: 'network' },
    ];
    for (const state of states) expect(topUpReducer(state, { type: 'create_failed', kind: 'payments_disabled' })).toEqual({ phase: 'disabled' });
  });

  it('settles an order by its status and by its expiry with a minute of grace', () => {
    const catalog = normaliseCatalog(ANSWER);
    const now = Date.parse('2026-01-01T12:00:00Z');
    const at = (seconds: number) => new Date(now - seconds * 1000).toISOString();
    expect(phaseOfOrder(catalog, order({ expiresAt: at(61) }), now).phase).toBe('expired');
    expect(phaseOfOrder(catalog, order({ expiresAt: at(59) }), now).phase).toBe('awaiting_payment');
    expect(phaseOfOrder(catalog, order({ status: 'cancelled' }), now).phase).toBe('expired');
    expect(phaseOfOrder(catalog, order({ status: 'gateway_error' }), now).phase).toBe('gateway_error');
    expect(phaseOfOrder(catalog, order({ status: 'paid' }), now)).toEqual({ phase: 'paid', order: order({ status: 'paid' }) });
  });

  it('runs out while reads fail, and counts an update for another order as a failed read', () => {
    const now = Date.parse('2026-01-01T12:00:00Z');
    const waiting = run([
      { type: 'packages_loaded', answer: ANSWER },
      { type: 'order_created', order: order({ expiresAt: new Date(now).toISOString() }), now },
    ]);
    const failing = run([{ type: 'order_updated', order: order({ id: 'other', status: 'paid' }), now }, { type: 'poll_failed' }], waiting);
    expect(failing).toMatchObject({ phase: 'awaiting_payment', pollFailures: 2 });
    expect(topUpReducer(failing, { type: 'expiry_check', now: now + 59_000 })).toBe(failing);
    expect(topUpReducer(failing, { type: 'expiry_check', now: now + 61_000 }).phase).toBe('expired');
  });

  it('backs off 3, 6, 9, 12 s and comes back to 3 s after a good read', () => {
    expect([0, 1, 2, 3, 7].map(pollDelayMs)).toEqual([3000, 6000, 9000, 12000, 12000]);
    const now = Date.now();
    const failing = run([{ type: 'packages_loaded', answer: ANSWER }, { type: 'order_created', order: order(), now }, { type: 'poll_failed' }, { type: 'poll_failed' }]);
    expect(run([{ type: 'order_updated', order: order(), now }], failing)).toMatchObject({ pollFailures: 0 });
  });

  it('chooses again with the custom amount of a custom order filled in, or the package of a package order', () => {
    const now = Date.now();
    const loaded = run([{ type: 'packages_loaded', answer: ANSWER }]);
    const custom = run([{ type: 'order_created', order: order({ packageKey: 'custom_usd', credits: 46000 }), now }, { type: 'choose_again' }], loaded);
    expect(custom).toMatchObject({ phase: 'select', selection: { kind: 'custom' }, customText: '46000', creating: false });
    const large = run([{ type: 'order_created', order: order({ packageKey: 'large', status: 'expired' }), now }, { type: 'choose_again' }], loaded);
    expect(large).toMatchObject({ phase: 'select', selection: { kind: 'package', key: 'large' }, customText: '' });
  });

  it('creates one order at a time', () => {
    const creating = run([{ type: 'packages_loaded', answer: ANSWER }, { type: 'create_started' }]);
    expect(topUpReducer(creating, { type: 'create_started' })).toBe(creating);
    expect(run([{ type: 'create_failed', kind: 'network' }], creating)).toMatchObject({ creating: false, createFailure: 'network' });
  });
});

describe('shared billing values', () => {
  const backend = (fields: Partial<ConstructorParameters<typeof CorviBackendCommandError>[0]>) =>
    new CorviBackendCommandError({ code: 'x', message: 'm', status: null, retryable: false, ...fields });

  it.each([
    [new DesktopRequiredError(), 'desktop_required'],
    [backend({ code: 'payments_disabled' }), 'payments_disabled'],
    [backend({ code: 'invalid_package', status: 401 }), 'unsupported'],
    [backend({ status: 401 }), 'auth'],
    [backend({ status: 404 }), 'unsupported'],
    [backend({ code: 'request_timeout' }), 'network'],
    [backend({ retryable: true, status: 503 }), 'network'],
    [backend({ status: 500 }), 'unknown'],
    [new Error('payments_disabled by the server'), 'payments_disabled'],
    [new Error('boom'), 'unknown'],
  ])('names the failure %s as %s', (failure, kind) => {
    expect(failureKind(failure)).toBe(kind);
  });

  it('reads the balance as a number or numeric text only', () => {
    expect([{ account: { balance: 150 } }, { account: { balance: '200' } }, { account: { balance: 'lots' } }, { account: null }, null].map(balanceOf)).toEqual([
      150,
      200,
      undefined,
      undefined,
      undefined,
    ]);
    expect([1900, 13680, 5].map(yuanLabel)).toEqual(['¥19', '¥136.80', '¥0.05']);
  });

  it('sums the spending of the last 30 days', () => {
    const now = Date.parse('2026-02-01T00:00:00Z');
    const day = (days: number) => new Date(now - days * 86_400_000).toISOString();
    const entries = [
      { delta: -40, createdAt: day(1) },
      { delta: -4, createdAt: day(30) },
      { delta: -100, createdAt: day(31) },
      { delta: 500, createdAt: day(2) },
      { delta: '-7', createdAt: day(2) },
      { delta: -9, createdAt: 'yesterday' },
    ];
    expect(usageSummary(entries, 30, now)).toEqual({ credits: 44, turns: 2 });
  });

  it('draws the code from the content when the image is a plain http address', () => {
    expect(qrSourceOf(order({ qrCodeImage: 'http://pay.example/qr.png', qrCodeContent: ' alipay://x ' }))).toEqual({ kind: 'encode', text: 'alipay://x' });
    expect(qrSourceOf(order({ qrCodeImage: 'HTTPS://pay.example/qr.png' }))).toEqual({ kind: 'image', src: 'HTTPS://pay.example/qr.png' });
    expect(qrSourceOf(order({ qrCodeImage: 'javascript:alert(1)', payUrl: 'https://pay.example/o' }))).toEqual({ kind: 'encode', text: 'https://pay.example/o' });
    expect(qrSourceOf(order())).toEqual({ kind: 'none' });
  });
});

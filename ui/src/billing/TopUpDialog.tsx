// The top-up dialog ("Add Credits"): packages or a custom amount, an Alipay
// order, its payment code, and the wait until the order is paid, expires or
// fails.
//
// <TopUpDialog open reason onClose client? />
//   open     whether the dialog shows; every opening starts again from loading
//   reason   the overlay store's billing reason ("insufficient_credits" and
//            "low_balance" show a notice; others none)
//   onClose  asks the owner to close (close button, Escape, backdrop, Done)
//   client   the billing client (the shared one unless a test passes its own)
// Closing drops everything, an order being watched included; answers that
// arrive after it are ignored.
import { type ReactNode, useCallback, useEffect, useReducer, useRef, useState } from 'react';
import { useNumberFormat, useTranslate } from '../foundation/locale';
import { Icon } from '../primitives/Icon';
import { Modal } from '../primitives/Modal';
import { announceCreditsUpdated, type BillingClient, billingClient } from './client';
import { alipayAddressOf, encodeQr, type QrSource, qrSourceOf } from './qr';
import {
  type Catalog,
  CUSTOM_REASON_KEYS,
  INITIAL_TOP_UP,
  newClientRequestId,
  type Order,
  PAYMENT_TYPE,
  pollDelayMs,
  readOrder,
  selectionSummary,
  type TopUpState,
  topUpReducer,
} from './topUpState';
import { amountLabel, balanceOf, dollarLabel, FAILURE_TEXT_KEYS, failureKind, listLabel, turnsEstimate, yuanLabel } from './values';

export interface TopUpDialogProps {
  open: boolean;
  reason?: string | null;
  onClose: () => void;
  client?: BillingClient;
}

const REASON_KEYS: Record<string, string> = {
  insufficient_credits: 'billing.reason.insufficient',
  low_balance: 'billing.reason.lowBalance',
};

const TITLE_ID = 'billing-title';

export function TopUpDialog({ open, reason, onClose, client = billingClient }: TopUpDialogProps) {
  const tr = useTranslate();
  const [state, dispatch] = useReducer(topUpReducer, INITIAL_TOP_UP);
  // Each opening is one generation; a result of an older one is dropped.
  const generation = useRef(0);
  const requestId = useRef<string | undefined>(undefined);
  const paidOrder = useRef<string | undefined>(undefined);

  useEffect(() => {
    generation.current += 1;
    requestId.current = undefined;
    paidOrder.current = undefined;
    if (open) dispatch({ type: 'load' });
  }, [open]);

  // Call `then` with the answer only while the same opening lasts.
  const guarded = useCallback(<T,>(work: Promise<T>, then: (value: T) => void, failed: (error: unknown) => void) => {
    const mine = generation.current;
    work.then(
      (value) => mine === generation.current && then(value),
      (error: unknown) => mine === generation.current && failed(error),
    );
  }, []);

  const loading = open && state.phase === 'loading';
  useEffect(() => {
    if (!loading) return;
    guarded(
      client.getPackages(),
      (answer) => dispatch({ type: 'packages_loaded', answer }),
      (error) => dispatch({ type: 'packages_failed', kind: failureKind(error) }),
    );
  }, [loading, client, guarded]);

  useEffect(() => {
    if (!open || state.phase !== 'awaiting_payment') return;
    const { order } = state;
    const timer = setTimeout(() => {
      guarded(
        client.getOrder(order.id),
        (answer) => {
          const next = readOrder(answer);
          if (next) dispatch({ type: 'order_updated', order: next, now: Date.now() });
          else dispatch({ type: 'poll_failed' });
          dispatch({ type: 'expiry_check', now: Date.now() });
        },
        () => {
          dispatch({ type: 'poll_failed' });
          dispatch({ type: 'expiry_check', now: Date.now() });
        },
      );
    }, pollDelayMs(state.pollFailures));
    return () => clearTimeout(timer);
  }, [open, state, client, guarded]);

  const paidId = state.phase === 'paid' ? state.order.id : undefined;
  useEffect(() => {
    if (!open || !paidId || paidOrder.current === paidId) return;
    paidOrder.current = paidId;
    guarded(
      client.getCredits({ limit: 1 }),
      (answer) => {
        const balance = balanceOf(answer);
        announceCreditsUpdated(balance);
        if (balance !== undefined) dispatch({ type: 'balance_refreshed', balance });
      },
      () => announceCreditsUpdated(undefined),
    );
  }, [open, paidId, client, guarded]);

  const createOrder = () => {
    if (state.phase !== 'select' || state.creating) return;
    const summary = selectionSummary(state.catalog, state.selection, state.customText);
    if (!summary.valid) return;
    requestId.current ??= newClientRequestId();
    const request = {
      ...(summary.packageKey !== undefined ? { packageKey: summary.packageKey } : { customCredits: summary.customCredits }),
      paymentType: PAYMENT_TYPE,
      clientRequestId: requestId.current,
    };
    dispatch({ type: 'create_started' });
    guarded(
      client.createOrder(request),
      (answer) => {
        const order = readOrder(answer);
        if (!order) {
          dispatch({ type: 'create_failed', kind: 'unknown' });
          return;
        }
        requestId.current = undefined;
        dispatch({ type: 'order_created', order, now: Date.now() });
      },
      (error) => dispatch({ type: 'create_failed', kind: failureKind(error) }),
    );
  };

  const reasonKey = reason ? REASON_KEYS[reason] : undefined;
  const showReason = reasonKey && (state.phase === 'loading' || state.phase === 'select');

  return (
    <Modal open={open} onClose={onClose} titleId={TITLE_ID} testId="billing-dialog" className="flex max-h-[92vh] w-[640px] max-w-full flex-col">
      <header className="flex items-start gap-3 border-b border-outline-variant/50 px-5 py-4">
        <Icon name="toll" className="corvi-icon-filled mt-0.5 text-primary" />
        <div className="min-w-0 flex-1">
          <h2 id={TITLE_ID} className="text-title-md text-on-surface">
            {tr('billing.title')}
          </h2>
          <p className="text-body-sm text-on-surface-variant">{tr('billing.subtitle')}</p>
        </div>
        <button type="button" aria-label={tr('billing.close')} onClick={onClose} className="corvi-icon-button">
          <Icon name="close" />
        </button>
      </header>
      <div className="@container flex min-h-0 flex-1 flex-col gap-4 overflow-y-auto px-5 py-4">
        {showReason && (
          <p className="flex items-center gap-2 rounded-lg border border-primary/30 bg-primary/10 px-3 py-2 text-body-sm text-on-surface">
            <Icon name="info" className="text-primary" />
            {tr(reasonKey)}
          </p>
        )}
        <Body state={state} dispatch={dispatch} onClose={onClose} onCreate={createOrder} client={client} />
      </div>
    </Modal>
  );
}

type Dispatch = (action: Parameters<typeof topUpReducer>[1]) => void;

function Body({ state, dispatch, onClose, onCreate, client }: { state: TopUpState; dispatch: Dispatch; onClose: () => void; onCreate: () => void; client: BillingClient }) {
  const tr = useTranslate();
  const number = useNumberFormat();
  switch (state.phase) {
    case 'loading':
      return (
        <p role="status" className="flex items-center justify-center gap-2 py-10 text-body-md text-on-surface-variant">
          <Icon name="progress_activity" className="animate-spin-subtle" />
          {tr('billing.loading')}
        </p>
      );
    case 'disabled':
      return (
        <StatusCard icon="schedule" tone="neutral" testId="billing-disabled" title={tr('billing.disabled.title')} body={tr('billing.disabled.body')}>
          <button type="button" className="button-primary" onClick={onClose}>
            {tr('common.close')}
          </button>
        </StatusCard>
      );
    case 'load_failed':
      return (
        <StatusCard icon="cloud_off" tone="error" testId="billing-load-failed" title={tr('billing.loadFailed.title')} body={tr(FAILURE_TEXT_KEYS[state.failure])}>
          <button type="button" className="button-primary" onClick={() => dispatch({ type: 'load' })}>
            {tr('billing.retry')}
          </button>
        </StatusCard>
      );
    case 'select':
      return <SelectView state={state} dispatch={dispatch} onCreate={onCreate} />;
    case 'awaiting_payment':
      return <PaymentView order={state.order} reconnecting={state.pollFailures > 0} dispatch={dispatch} client={client} />;
    case 'paid':
      return (
        <StatusCard icon="check_circle" tone="success" testId="billing-paid" title={tr('billing.paid.title')} body={tr('billing.paid.body', { credits: number(state.order.credits) })}>
          {state.balance !== undefined && (
            <p data-testid="billing-paid-balance" className="text-body-md text-on-surface">
              {tr('billing.paid.balance', { balance: number(state.balance) })}
            </p>
          )}
          <button type="button" className="button-primary" onClick={onClose}>
            {tr('billing.paid.done')}
          </button>
        </StatusCard>
      );
    case 'expired':
    case 'gateway_error': {
      const expired = state.phase === 'expired';
      return (
        <StatusCard
          icon={expired ? 'timer_off' : 'error'}
          tone={expired ? 'neutral' : 'error'}
          testId={`billing-${expired ? 'expired' : 'gateway-error'}`}
          title={tr(expired ? 'billing.expired.title' : 'billing.gatewayError.title')}
          body={tr(expired ? 'billing.expired.body' : 'billing.gatewayError.body')}
        >
          <p className="font-mono text-mono-data text-on-surface-variant">{tr('billing.qr.order', { id: state.order.id })}</p>
          <button type="button" className="button-primary" onClick={() => dispatch({ type: 'choose_again' })}>
            {tr('billing.retry')}
          </button>
        </StatusCard>
      );
    }
  }
}

const TONES = {
  neutral: 'text-on-surface-variant',
  error: 'text-error',
  success: 'text-success',
};

function StatusCard({ icon, tone, testId, title, body, children }: { icon: string; tone: keyof typeof TONES; testId: string; title: string; body: string; children: ReactNode }) {
  return (
    <section data-testid={testId} data-tone={tone} className="flex flex-col items-center gap-3 rounded-xl border border-outline-variant/60 px-6 py-8 text-center">
      <Icon name={icon} className={`text-[32px] ${TONES[tone]}`} />
      <h3 className="text-title-sm text-on-surface">{title}</h3>
      <p className="max-w-[440px] text-body-md text-on-surface-variant">{body}</p>
      {children}
    </section>
  );
}

type SelectState = Extract<TopUpState, { phase: 'select' }>;

function SelectView({ state, dispatch, onCreate }: { state: SelectState; dispatch: Dispatch; onCreate: () => void }) {
  const tr = useTranslate();
  const number = useNumberFormat();
  const { catalog, selection, customText, creating, createFailure } = state;
  const summary = selectionSummary(catalog, selection, customText);
  const customSelected = selection.kind === 'custom';
  const currencySign = catalog.displayCurrency === 'USD' ? '$' : '¥';
  const payAmount = summary.valid ? amountLabel(summary) : `${currencySign}—`;
  return (
    <div data-testid="billing-select" className="flex flex-col gap-4">
      {catalog.packages.length > 0 && (
        <div className="grid grid-cols-1 gap-3 @min-[520px]:grid-cols-2">
          {catalog.packages.map((item, index) => {
            const selected = selection.kind === 'package' && selection.key === item.key;
            const foreign = item.listCurrency !== undefined && item.listCurrency !== 'CNY';
            return (
              <button
                key={item.key}
                type="button"
                data-testid={`billing-package-${item.key}`}
                aria-pressed={selected}
                onClick={() => dispatch({ type: 'select', selection: { kind: 'package', key: item.key } })}
                className="corvi-billing-option relative flex flex-col items-start gap-1 rounded-xl border px-4 py-3 text-left"
              >
                <span className="flex w-full items-center gap-2">
                  <span className="text-headline-sm text-on-surface">{listLabel(item)}</span>
                  {index === 1 && <span className="corvi-badge">{tr('billing.package.popular')}</span>}
                  {item.bonusPercent > 0 && <span className="corvi-badge">{tr('billing.package.bonus', { percent: number(item.bonusPercent) })}</span>}
                  {selected && <Icon name="check_circle" className="ml-auto text-primary" />}
                </span>
                <span className="text-body-md text-on-surface">{tr('billing.package.credits', { credits: number(item.credits) })}</span>
                <span className="text-body-sm text-on-surface-variant">{tr('billing.package.turns', { lite: number(turnsEstimate(item.credits)) })}</span>
                {foreign && <span className="text-body-sm text-on-surface-variant">{tr('billing.package.charged', { amount: yuanLabel(item.amountMinor) })}</span>}
              </button>
            );
          })}
        </div>
      )}
      {catalog.custom && (
        <CustomBox catalog={catalog} rule={catalog.custom} selected={customSelected} text={customText} dispatch={dispatch} summary={summary} />
      )}
      <p className="flex items-center gap-2 text-body-sm text-on-surface-variant">
        {tr('billing.payWith')}
        <span aria-hidden="true" className="corvi-alipay-badge">
          支
        </span>
        <span className="text-on-surface">{tr('billing.alipay')}</span>
        <span>· {tr('billing.alipayOnly')}</span>
      </p>
      {createFailure && (
        <p role="alert" className="rounded-lg border border-error/40 bg-error/10 px-3 py-2 text-body-sm text-error">
          {tr(FAILURE_TEXT_KEYS[createFailure])}
        </p>
      )}
      <footer className="flex flex-wrap items-center justify-between gap-3">
        <span data-testid="billing-summary" className="text-body-md text-on-surface">
          {summary.valid ? tr('billing.summary', { amount: payAmount, credits: number(summary.credits) }) : ' '}
        </span>
        <button type="button" data-testid="billing-pay" className="button-primary" disabled={!summary.valid || creating} onClick={onCreate}>
          {creating ? tr('billing.creating') : tr('billing.pay', { amount: payAmount })}
        </button>
      </footer>
      <p className="text-body-sm text-on-surface-variant">{tr('billing.note')}</p>
    </div>
  );
}

function CustomBox({
  catalog,
  rule,
  selected,
  text,
  dispatch,
  summary,
}: {
  catalog: Catalog;
  rule: NonNullable<Catalog['custom']>;
  selected: boolean;
  text: string;
  dispatch: Dispatch;
  summary: ReturnType<typeof selectionSummary>;
}) {
  const tr = useTranslate();
  const number = useNumberFormat();
  const price = catalog.displayCurrency === 'USD' ? dollarLabel(rule.listMinorPer1000Credits) : yuanLabel(rule.listMinorPer1000Credits);
  let help: ReactNode = <span className="text-on-surface-variant">{tr('billing.customCredits.unit', { price })}</span>;
  if (selected && !summary.valid && text !== '') help = <span className="text-error">{tr(CUSTOM_REASON_KEYS[summary.reason])}</span>;
  else if (selected && summary.valid) help = <span className="text-on-surface-variant">{tr('billing.package.turns', { lite: number(turnsEstimate(summary.credits)) })}</span>;
  return (
    // A click anywhere in the box selects the custom amount; the field inside is its keyboard way.
    <div
      data-testid="billing-custom"
      data-selected={selected}
      onClick={() => !selected && dispatch({ type: 'select', selection: { kind: 'custom' } })}
      className="corvi-billing-option flex flex-col gap-2 rounded-xl border px-4 py-3"
    >
      <label htmlFor="billing-custom-credits" className="text-label-md text-on-surface">
        {tr('billing.customCredits.label')}
      </label>
      <span className="flex items-center gap-2">
        <input
          id="billing-custom-credits"
          inputMode="numeric"
          autoComplete="off"
          value={text}
          placeholder={`${rule.minCredits}–${rule.maxCredits}`}
          onFocus={() => !selected && dispatch({ type: 'select', selection: { kind: 'custom' } })}
          onChange={(event) => dispatch({ type: 'custom_text', text: event.target.value })}
          className="w-40 rounded-md border border-outline-variant bg-surface-container-lowest px-2.5 py-1.5 text-body-md text-on-surface outline-none"
        />
        <span className="text-body-md text-on-surface-variant">{tr('billing.customCredits.word')}</span>
      </span>
      <p data-testid="billing-custom-help" className="text-body-sm">
        {help}
      </p>
    </div>
  );
}

function useQrImage(source: QrSource): { src?: string; failed: boolean } {
  const [encoded, setEncoded] = useState<{ text: string; src?: string; failed: boolean }>();
  const text = source.kind === 'encode' ? source.text : undefined;
  useEffect(() => {
    if (text === undefined) return;
    let current = true;
    encodeQr(text).then(
      (src) => current && setEncoded({ text, src, failed: false }),
      () => current && setEncoded({ text, failed: true }),
    );
    return () => {
      current = false;
    };
  }, [text]);
  if (source.kind === 'image') return { src: source.src, failed: false };
  if (source.kind === 'none') return { failed: true };
  return encoded && encoded.text === text ? { src: encoded.src, failed: encoded.failed } : { failed: false };
}

function twoDigitTime(iso: string | undefined): string | undefined {
  const at = iso ? Date.parse(iso) : Number.NaN;
  if (Number.isNaN(at)) return undefined;
  const date = new Date(at);
  return `${String(date.getHours()).padStart(2, '0')}:${String(date.getMinutes()).padStart(2, '0')}`;
}

function PaymentView({ order, reconnecting, dispatch, client }: { order: Order; reconnecting: boolean; dispatch: Dispatch; client: BillingClient }) {
  const tr = useTranslate();
  const number = useNumberFormat();
  const qr = useQrImage(qrSourceOf(order));
  const alipay = alipayAddressOf(order);
  const expires = twoDigitTime(order.expiresAt);
  const yuan = yuanLabel(order.amountMinor);
  return (
    <div data-testid="billing-awaiting" className="flex flex-col gap-5 @min-[560px]:flex-row">
      <div className="corvi-qr flex h-[212px] w-[212px] shrink-0 items-center justify-center self-center rounded-lg p-2">
        {qr.src ? (
          <img data-testid="billing-qr" src={qr.src} alt={tr('billing.qr.alt')} className="corvi-qr-image h-full w-full object-contain" />
        ) : qr.failed ? (
          <p className="px-2 text-center text-body-sm">{tr('billing.qr.unavailable')}</p>
        ) : (
          <Icon name="progress_activity" className="animate-spin-subtle" />
        )}
      </div>
      <div className="flex min-w-0 flex-1 flex-col gap-2">
        <h3 className="text-title-sm text-on-surface">{tr('billing.qr.title')}</h3>
        <p className="text-body-md text-on-surface-variant">{tr('billing.qr.body', { amount: yuan })}</p>
        <div className="flex items-baseline gap-3 rounded-lg border border-outline-variant/60 px-3 py-2">
          <span className="text-headline-sm text-on-surface">{yuan}</span>
          <span className="text-body-md text-on-surface-variant">{tr('billing.package.credits', { credits: number(order.credits) })}</span>
        </div>
        <p role="status" data-testid="billing-status" className="flex items-center gap-2 text-body-sm text-on-surface">
          <Icon name="progress_activity" className="animate-spin-subtle" />
          <span>{tr(reconnecting ? 'billing.qr.reconnecting' : 'billing.qr.waiting')}</span>
        </p>
        {expires && <p className="text-body-sm text-on-surface-variant">{tr('billing.qr.expires', { time: expires })}</p>}
        <p className="font-mono text-mono-data text-on-surface-variant">{tr('billing.qr.order', { id: order.id })}</p>
        <div className="mt-1 flex flex-wrap gap-2">
          {alipay && (
            <button type="button" data-testid="billing-open-alipay" className="button-primary" onClick={() => void client.openPayUrl(alipay)}>
              {tr('billing.qr.openAlipay')}
            </button>
          )}
          <button type="button" className="corvi-secondary-button" onClick={() => dispatch({ type: 'choose_again' })}>
            {tr('billing.qr.chooseAgain')}
          </button>
        </div>
      </div>
    </div>
  );
}

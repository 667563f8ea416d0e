// The Usage page: the balance with a low-balance notice, the 30-day summary,
// the credit ledger grouped by day with paging, and the top-up orders. It is
// built afresh for each signed-in account, so no account's ledger shows under
// another.
import { useEffect, useRef, useState } from 'react';
import { useOverlayStore } from '../app/overlays';
import { isObject, type JsonObject } from '../conversation/values';
import { billingClient, ORDER_LIST_PAGE } from '../billing/client';
import { amountLabel, balanceOf, lowBalanceThresholdOf, numberOf, usageSummary } from '../billing/values';
import { useLocale, useNumberFormat, useTranslate } from '../foundation/locale';
import { Icon } from '../primitives/Icon';
import { useAuthStore } from '../session/store';
import { CREDITS_UPDATED } from '../stores/profileCaches';
import { useWorkspaceStore } from '../stores/workspace';
import {
  creditsAnswer,
  type CreditsAnswer,
  dayGroups,
  LEDGER_PAGE,
  nextCursorOf,
  orderStatusKey,
  profileBalance,
  readLedgerBack,
  reasonText,
  signedNumber,
  USAGE_WINDOW_DAYS,
} from './accountValues';
import { Notice, SegmentedChoice, StatusLine, useLive } from './controls';
import { IconButton } from './IconButton';

type Shown = 'usage' | 'orders';

const DASH = '—';

function dateText(value: unknown, locale: string, options: Intl.DateTimeFormatOptions): string {
  const at = typeof value === 'string' ? Date.parse(value) : Number.NaN;
  return Number.isNaN(at) ? DASH : new Intl.DateTimeFormat(locale, options).format(at);
}

const DAY: Intl.DateTimeFormatOptions = { year: 'numeric', month: 'short', day: 'numeric' };
const TIME: Intl.DateTimeFormatOptions = { hour: '2-digit', minute: '2-digit' };
const ORDER_TIME: Intl.DateTimeFormatOptions = { month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit' };

function useUsage() {
  const live = useLive();
  const { backendBaseUrl, installationId } = useWorkspaceStore((state) => state.settings);
  const [answer, setAnswer] = useState<CreditsAnswer>();
  const [orders, setOrders] = useState<unknown[]>([]);
  const [ledgerFailed, setLedgerFailed] = useState(false);
  const [ordersFailed, setOrdersFailed] = useState(false);
  const [loading, setLoading] = useState(true);
  const generation = useRef(0);
  const loadingNow = useRef(false);
  const current = (mine: number) => live.current && mine === generation.current;

  const finish = (mine: number) => {
    if (!current(mine)) return;
    loadingNow.current = false;
    setLoading(false);
  };

  const load = async () => {
    const mine = ++generation.current;
    loadingNow.current = true;
    setLoading(true);
    setLedgerFailed(false);
    setOrdersFailed(false);
    const [ledger, orderList] = await Promise.allSettled([
      readLedgerBack((request) => billingClient.getCredits(request), Date.now(), () => current(mine)),
      billingClient.listOrders(ORDER_LIST_PAGE),
    ]);
    if (!current(mine)) return;
    if (ledger.status === 'fulfilled') setAnswer(ledger.value);
    else setLedgerFailed(true);
    if (orderList.status === 'fulfilled') setOrders(orderList.value);
    else setOrdersFailed(true);
    finish(mine);
  };

  const loadMore = async () => {
    const cursor = nextCursorOf(answer);
    if (loadingNow.current || !cursor) return;
    const mine = generation.current;
    loadingNow.current = true;
    setLoading(true);
    try {
      const next = creditsAnswer(await billingClient.getCredits({ limit: LEDGER_PAGE, cursor }));
      if (current(mine)) setAnswer((before) => ({ ...next, ledger: [...(before?.ledger ?? []), ...next.ledger] }));
    } catch {
      if (current(mine)) setLedgerFailed(true);
    } finally {
      finish(mine);
    }
  };

  useEffect(() => {
    void load();
    const again = () => void load();
    window.addEventListener(CREDITS_UPDATED, again);
    return () => window.removeEventListener(CREDITS_UPDATED, again);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [backendBaseUrl, installationId]);

  return { answer, orders, ledgerFailed, ordersFailed, loading, load, loadMore };
}

const EmptyLine = ({ text }: { text: string }) => <p className="py-6 text-center text-body-sm text-on-surface-variant">{text}</p>;

function LedgerList({ answer, loading, onLoadMore }: { answer?: CreditsAnswer; loading: boolean; onLoadMore: () => void }) {
  const translate = useTranslate();
  const locale = useLocale();
  const format = useNumberFormat();
  const ledger = answer?.ledger ?? [];
  if (ledger.length === 0) return <EmptyLine text={translate(loading ? 'settings.credits.loadingActivity' : 'settings.credits.noActivity')} />;
  return (
    <div className="flex flex-col gap-4" data-testid="usage-ledger">
      {dayGroups(ledger).map((group) => (
        <section key={group.day ?? 'undated'} className="corvi-settings-group-box" data-testid="usage-day">
          <header className="flex items-center justify-between px-4 py-2 text-label-md text-on-surface-variant">
            <h4>{group.day === undefined ? DASH : new Intl.DateTimeFormat(locale, DAY).format(group.day)}</h4>
            <span className="font-mono">{signedNumber(group.total, format)}</span>
          </header>
          <ul>
            {group.entries.map((entry, index) => {
              const delta = numberOf(entry.delta) ?? 0;
              return (
                <li key={typeof entry.id === 'string' ? entry.id : index} className="flex items-center gap-3 px-4 py-2 text-body-sm">
                  <span className="min-w-0 flex-1 truncate text-on-surface">{reasonText(entry.reason, translate)}</span>
                  <span className="text-on-surface-variant">{dateText(entry.createdAt, locale, TIME)}</span>
                  <span className={`w-20 text-right font-mono ${delta > 0 ? 'text-success' : 'text-on-surface'}`}>
                    {signedNumber(delta, format)}
                  </span>
                </li>
              );
            })}
          </ul>
        </section>
      ))}
      {nextCursorOf(answer) && (
        <button type="button" className="corvi-settings-button self-center" disabled={loading} onClick={onLoadMore} data-testid="usage-load-more">
          {translate('settings.credits.loadMore')}
        </button>
      )}
    </div>
  );
}

function OrderList({ orders, loading }: { orders: unknown[]; loading: boolean }) {
  const translate = useTranslate();
  const locale = useLocale();
  const format = useNumberFormat();
  const rows = orders.filter(isObject);
  if (rows.length === 0) return <EmptyLine text={translate(loading ? 'billing.account.loading' : 'billing.account.noOrders')} />;
  return (
    <ul className="corvi-settings-group-box" data-testid="usage-orders">
      {rows.map((order, index) => {
        const priced = {
          amountMinor: numberOf(order.amountMinor) ?? 0,
          listCurrency: typeof order.listCurrency === 'string' ? order.listCurrency : undefined,
          listAmountMinor: numberOf(order.listAmountMinor),
        };
        const paid = order.status === 'paid';
        return (
          <li key={typeof order.id === 'string' ? order.id : index} className="flex items-center gap-3 px-4 py-3">
            <div className="min-w-0 flex-1">
              <div className="text-body-md text-on-surface">
                {`${amountLabel(priced)} · ${format(numberOf(order.credits) ?? 0)} Credits`}
              </div>
              <div className="text-label-sm text-on-surface-variant">
                {`${dateText(order.createdAt, locale, ORDER_TIME)} · ${translate('settings.usage.alipay')}`}
              </div>
            </div>
            <span
              className={`rounded-md border px-2 py-0.5 text-label-sm ${paid ? 'border-success text-success' : 'border-outline-variant text-on-surface-variant'}`}
              data-testid="usage-order-status"
            >
              {translate(orderStatusKey(order.status))}
            </span>
          </li>
        );
      })}
    </ul>
  );
}

function Usage({ profile }: { profile?: JsonObject }) {
  const translate = useTranslate();
  const format = useNumberFormat();
  const openBilling = useOverlayStore((state) => state.openBilling);
  const { answer, orders, ledgerFailed, ordersFailed, loading, load, loadMore } = useUsage();
  const [shown, setShown] = useState<Shown>('usage');
  const balance = balanceOf(answer) ?? profileBalance(profile);
  const threshold = lowBalanceThresholdOf(answer);
  const summary = answer && !ledgerFailed ? usageSummary(answer.ledger, USAGE_WINDOW_DAYS, Date.now()) : undefined;
  const failure = shown === 'usage' ? ledgerFailed : ordersFailed;

  return (
    <div className="flex flex-col gap-5" aria-busy={loading} data-testid="usage-page">
      {balance !== undefined && balance < threshold && (
        <Notice
          action={
            <button type="button" className="corvi-settings-button" onClick={() => openBilling('low_balance')} data-testid="usage-low-top-up">
              {translate('billing.account.topUp')}
            </button>
          }
        >
          <span data-testid="usage-low">{translate('settings.usage.low', { threshold: format(threshold) })}</span>
        </Notice>
      )}
      <div className="flex flex-wrap items-end gap-4">
        <div className="flex items-baseline gap-2">
          <span className="font-mono text-headline-display text-on-surface" data-testid="usage-balance">
            {balance !== undefined ? format(balance) : DASH}
          </span>
          <span className="text-body-md text-on-surface-variant">{translate('settings.usage.credits')}</span>
        </div>
        <span className="min-w-0 flex-1 text-body-sm text-on-surface-variant" data-testid="usage-summary">
          {summary ? translate('settings.usage.summary', { credits: format(summary.credits), count: format(summary.turns) }) : DASH}
        </span>
        <button type="button" className="button-primary" onClick={() => openBilling('settings')} data-testid="usage-top-up">
          <Icon name="add_card" className="!text-[18px]" />
          {translate('billing.account.topUp')}
        </button>
      </div>
      <div className="flex items-center gap-3">
        <SegmentedChoice<Shown>
          label={translate('settings.usage.records')}
          options={[
            { value: 'usage', label: translate('settings.usage.history') },
            { value: 'orders', label: translate('billing.account.orders') },
          ]}
          value={shown}
          onChange={setShown}
          testId="usage-records"
        />
        <IconButton icon="refresh" label={translate('settings.action.refresh')} disabled={loading} onClick={() => void load()} testId="usage-refresh" />
      </div>
      {failure && (
        <StatusLine
          status={{
            tone: 'error',
            message: translate(shown === 'usage' ? 'settings.credits.loadFailed' : 'settings.usage.ordersFailed'),
          }}
          onRetry={() => void load()}
        />
      )}
      {shown === 'usage' ? (
        <LedgerList answer={answer} loading={loading} onLoadMore={() => void loadMore()} />
      ) : (
        <OrderList orders={orders} loading={loading} />
      )}
    </div>
  );
}

export function UsagePage({ profile }: { profile?: JsonObject }) {
  const userId = useAuthStore((state) => (state.status === 'signedIn' ? (state.user?.id ?? '') : ''));
  return <Usage key={userId} profile={profile} />;
}

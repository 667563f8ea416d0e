// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useOverlayStore } from '../app/overlays';
import type { FakeHost } from '../fake-bridge/fakeHost';
import { useLocaleStore } from '../foundation/locale';
import { useAuthStore } from '../session/store';
import { dispatchCreditsUpdated } from '../stores/profileCaches';
import { useWorkspaceStore } from '../stores/workspace';
import { initialMembers } from '../stores/workspaceState';
import { removeFakeBridge } from '../test/fakeBridge';
import { callsOf, signedInHost, TEST_USER } from '../test/signedIn';
import { UsagePage } from './UsagePage';

const HOUR = 3_600_000;
const ago = (hours: number) => new Date(Date.now() - hours * HOUR).toISOString();

let host: FakeHost;
let account: Record<string, unknown>;
let pages: Record<string, { ledger: unknown[]; next?: string }>;
let orders: unknown[];

beforeEach(() => {
  host = signedInHost();
  account = { balance: 1200 };
  pages = { '': { ledger: [{ id: 'l1', createdAt: ago(1), delta: -44, reason: 'response_completed' }] } };
  orders = [];
  host.handle('backend_get_credits', (args) => {
    const { cursor } = args.request as { cursor?: string };
    const page = pages[cursor ?? ''];
    if (!page) throw 'backend returned 503 Service Unavailable';
    return { account, ledger: page.ledger, pagination: { nextCursor: page.next ?? null } };
  });
  host.handle('backend_list_billing_orders', () => ({ orders }));
  useWorkspaceStore.setState({ ...initialMembers() });
  useOverlayStore.setState({ billingOpen: false, billingReason: null });
  useLocaleStore.getState().setPreference('en');
});
afterEach(() => {
  cleanup();
  removeFakeBridge();
  vi.useRealTimers();
});

const balance = () => screen.getByTestId('usage-balance').textContent;

describe('balance', () => {
  it.each([
    [{ balance: 150 }, true],
    [{ balance: '200' }, false],
    [{ balance: 250, lowBalanceThreshold: 300 }, true],
  ])('an account of %j shows the low-balance notice: %s', async (held, low) => {
    account = held;
    render(<UsagePage />);
    await waitFor(() => expect(balance()).toBe(String(held.balance)));
    expect(Boolean(screen.queryByTestId('usage-low'))).toBe(low);
    if (!low) return;
    fireEvent.click(screen.getByTestId('usage-low-top-up'));
    expect(useOverlayStore.getState().billingReason).toBe('low_balance');
  });

  it('falls back to the profile the dialog holds, and reloads when the credits change', async () => {
    account = {};
    render(<UsagePage profile={{ credits: { balance: '90' } }} />);
    await waitFor(() => expect(balance()).toBe('90'));
    account = { balance: 5090 };
    act(() => dispatchCreditsUpdated(5090));
    await waitFor(() => expect(balance()).toBe('5,090'));
    expect(screen.queryByTestId('usage-low')).toBeNull();
  });
});

describe('ledger', () => {
  it('groups by day, sums 30 days and loads more from the next cursor', async () => {
    // At noon, so that the entries of one and two hours ago fall on one day
    // (from midnight to two, one day's sum would read as the row's own).
    vi.useFakeTimers({ toFake: ['Date'], now: new Date(2026, 5, 15, 12) });
    pages = {
      '': {
        ledger: [
          { id: 'a', createdAt: ago(1), delta: -44, reason: 'response_completed' },
          { id: 'b', createdAt: ago(2), delta: 5000, reason: 'manual_top-up' },
          { id: 'c', createdAt: ago(24 * 40), delta: -6, reason: '' },
        ],
        next: 'p2',
      },
      p2: { ledger: [{ id: 'd', createdAt: ago(24 * 41), delta: -1, reason: 'response_failed' }] },
    };
    render(<UsagePage />);
    await screen.findByText('Manual Top Up');
    expect(screen.getByTestId('usage-summary').textContent).toBe('Last 30 days: 44 Credits used · 1 charges');
    expect(screen.getByText('+5,000')).toBeTruthy();
    expect(screen.getByText('Credits update')).toBeTruthy();
    expect(callsOf(host, 'backend_get_credits')).toHaveLength(1);
    fireEvent.click(screen.getByTestId('usage-load-more'));
    await screen.findByText('Response Failed');
    expect(callsOf(host, 'backend_get_credits').at(-1)?.args.request).toEqual({ limit: 100, cursor: 'p2' });
    expect(screen.queryByTestId('usage-load-more')).toBeNull();
  });

  it('fails on a repeated cursor and loads again on retry', async () => {
    pages = { '': { ledger: [{ createdAt: ago(1), delta: -1 }], next: 'x' }, x: { ledger: [{ createdAt: ago(2), delta: -1 }], next: 'x' } };
    render(<UsagePage />);
    expect(await screen.findByText('Could not load usage. Check your connection and try again.')).toBeTruthy();
    expect(screen.getByTestId('usage-summary').textContent).toBe('—');
    pages.x = { ledger: [{ createdAt: ago(2), delta: -2 }] };
    fireEvent.click(screen.getByRole('button', { name: 'Retry' }));
    await waitFor(() => expect(screen.getByTestId('usage-summary').textContent).toBe('Last 30 days: 3 Credits used · 2 charges'));
  });
});

it('lists orders with their amount and status, unknown ones as such', async () => {
  orders = [
    { id: 'o1', credits: 5000, amountMinor: 5000, status: 'paid', createdAt: ago(3) },
    { id: 'o2', credits: 46000, amountMinor: 46000, listCurrency: 'USD', listAmountMinor: 6400, status: 'refunded' },
  ];
  render(<UsagePage />);
  fireEvent.click(await screen.findByRole('radio', { name: 'Top-up orders' }));
  const list = await screen.findByTestId('usage-orders');
  expect(within(list).getByText('¥50 · 5,000 Credits')).toBeTruthy();
  expect(within(list).getByText('$64 (¥460) · 46,000 Credits')).toBeTruthy();
  expect(within(list).getAllByTestId('usage-order-status').map((node) => node.textContent)).toEqual(['Paid', 'Unknown status']);
  expect(callsOf(host, 'backend_list_billing_orders')[0]?.args.request).toEqual({ limit: 20 });
});

it('shows nothing of the previous account after a user switch', async () => {
  render(<UsagePage />);
  await screen.findByText('Response Completed');
  host.handle('backend_get_credits', () => new Promise(() => {}));
  act(() => useAuthStore.setState({ status: 'signedIn', session: { accessToken: 'access-9', refreshToken: 'r' }, user: { ...TEST_USER, id: 'user-9' } }, true));
  await waitFor(() => expect(screen.queryByText('Response Completed')).toBeNull());
  expect(balance()).toBe('—');
  expect(screen.getByText('Loading activity...')).toBeTruthy();
});

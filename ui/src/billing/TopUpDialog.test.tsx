// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { CorviBackendCommandError } from '../foundation/backendError';
import { removeFakeBridge } from '../test/fakeBridge';
import { signedInHost } from '../test/signedIn';
import { type BillingClient, billingClient } from './client';
import { TopUpDialog } from './TopUpDialog';
import { DesktopRequiredError, failureKind } from './values';

const CATALOG = {
  enabled: true,
  catalog: { displayCurrency: 'USD', packages: [{ key: 'small', label: 'S', amountMinor: 1900, credits: 2000 }] },
};

function stubClient(overrides: Partial<BillingClient> = {}) {
  return {
    getPackages: vi.fn(async () => CATALOG),
    createOrder: vi.fn(async () => ({ id: 'o-1', status: 'pending', amountMinor: 1900, credits: 2000, packageKey: 'small' })),
    getOrder: vi.fn(async (): Promise<unknown> => ({ id: 'o-1', status: 'pending', amountMinor: 1900, credits: 2000 })),
    listOrders: vi.fn(async () => []),
    getCredits: vi.fn(async (): Promise<unknown> => ({ account: { balance: 2150 } })),
    openPayUrl: vi.fn(async () => true),
    ...overrides,
  } satisfies BillingClient;
}

// Lets pending promises and the effects they cause run.
const settle = () => act(async () => {});
const advance = (ms: number) => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'Date'] });
  vi.setSystemTime(Date.parse('2026-01-01T12:00:00Z'));
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  removeFakeBridge();
});

describe('top-up dialog', () => {
  it('sends a retried order with the same client request id', async () => {
    const createOrder = vi
      .fn<BillingClient['createOrder']>()
      .mockRejectedValueOnce(new CorviBackendCommandError({ code: 'x', message: 'down', status: 503, retryable: true }))
      .mockResolvedValue({ id: 'o-1', status: 'pending', amountMinor: 1900, credits: 2000 });
    const client = stubClient({ createOrder });
    render(<TopUpDialog open onClose={() => {}} client={client} />);
    await settle();
    fireEvent.click(screen.getByTestId('billing-pay'));
    await settle();
    expect(screen.getByRole('alert').textContent).toBe('Corvi-Server is temporarily unreachable. Check your network and try again.');
    fireEvent.click(screen.getByTestId('billing-pay'));
    await settle();
    const [first, second] = createOrder.mock.calls.map(([request]) => request);
    expect(first!.clientRequestId).toMatch(/^desk-[0-9a-f-]{36}$/);
    expect(second).toEqual(first);
    expect(first).toMatchObject({ packageKey: 'small', paymentType: 'alipay' });
    screen.getByTestId('billing-awaiting');
  });

  it.each([
    ['fail', () => Promise.reject(new Error('offline'))],
    ['answer about another order', async () => ({ id: 'o-2', status: 'paid', amountMinor: 1900, credits: 2000 })],
  ])('polls 3, 6, 9 and 12 s apart while reads %s, and expires a minute after expiry', async (_, answer) => {
    const getOrder = vi.fn<BillingClient['getOrder']>(answer);
    const expiresAt = new Date(Date.now() - 30_000).toISOString();
    const client = stubClient({ getOrder, createOrder: vi.fn(async () => ({ id: 'o-1', status: 'pending', amountMinor: 1900, credits: 2000, expiresAt })) });
    render(<TopUpDialog open onClose={() => {}} client={client} />);
    await settle();
    fireEvent.click(screen.getByTestId('billing-pay'));
    await settle();
    const readsAfter = async (ms: number) => {
      await advance(ms - 1);
      const before = getOrder.mock.calls.length;
      await advance(1);
      return getOrder.mock.calls.length - before;
    };
    expect(await readsAfter(3000)).toBe(1);
    screen.getByText('Checking the payment status again…');
    expect(await readsAfter(6000)).toBe(1);
    expect(await readsAfter(9000)).toBe(1);
    screen.getByTestId('billing-awaiting');
    // The fourth read comes exactly a minute after expiry; the next tick is past the grace.
    expect(await readsAfter(12000)).toBe(1);
    await advance(12000);
    screen.getByTestId('billing-expired');
  });

  it('reads the balance once paid and tells the other views', async () => {
    const client = stubClient({ getOrder: vi.fn(async () => ({ id: 'o-1', status: 'paid', amountMinor: 1900, credits: 2000 })) });
    signedInHost();
    const notices: unknown[] = [];
    window.addEventListener('corvi-credits-updated', (event) => notices.push((event as CustomEvent).detail));
    render(<TopUpDialog open onClose={() => {}} client={client} />);
    await settle();
    fireEvent.click(screen.getByTestId('billing-pay'));
    await settle();
    await advance(3000);
    screen.getByText('Payment received');
    expect(screen.getByTestId('billing-paid-balance').textContent).toBe('Balance: 2,150 Credits');
    expect(client.getCredits).toHaveBeenCalledExactlyOnceWith({ limit: 1 });
    expect(notices).toEqual([{ balance: 2150 }]);
  });

  it('starts again from loading at every opening and drops an answer of the closed one', async () => {
    let answer: (value: unknown) => void = () => {};
    const client = stubClient({ getPackages: vi.fn(() => new Promise((resolve) => (answer = resolve))) });
    const { rerender } = render(<TopUpDialog open reason="insufficient_credits" onClose={() => {}} client={client} />);
    screen.getByText('Your balance is not enough for this task. Top up to continue.');
    rerender(<TopUpDialog open={false} onClose={() => {}} client={client} />);
    answer(CATALOG);
    await settle();
    rerender(<TopUpDialog open onClose={() => {}} client={client} />);
    screen.getByText('Loading top-up options…');
    expect(client.getPackages).toHaveBeenCalledTimes(2);
  });

  it('fails as desktop_required outside the desktop application', async () => {
    signedInHost();
    removeFakeBridge();
    const failure = await billingClient.getPackages().catch((error: unknown) => error);
    expect(failure).toBeInstanceOf(DesktopRequiredError);
    expect(failureKind(failure)).toBe('desktop_required');
  });
});

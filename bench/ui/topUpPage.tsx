// The page the top-up benchmark drives: the top-up dialog with a billing
// client that answers the catalogue at once, and as its peer a bare modal
// holding the same four packages as plain buttons; each is opened by a click
// and timed until its last package is painted.
import { useState } from 'react';
import { createRoot } from 'react-dom/client';
import { TopUpDialog } from '../../ui/src/billing/TopUpDialog';
import type { BillingClient } from '../../ui/src/billing/client';
import { Modal } from '../../ui/src/primitives/Modal';
import { gone, painted, present, until } from './pageTiming';

const PACKAGES = [
  { key: 'starter', label: 'Starter', amountMinor: 1900, credits: 1900 },
  { key: 'plus', label: 'Plus', amountMinor: 9900, credits: 10500, bonusPercent: 6 },
  { key: 'pro', label: 'Pro', amountMinor: 29900, credits: 33000, bonusPercent: 10 },
  { key: 'studio', label: 'Studio', amountMinor: 99900, credits: 115000, bonusPercent: 15 },
];
const CATALOGUE = {
  enabled: true,
  paymentTypes: ['alipay'],
  catalog: {
    displayCurrency: 'CNY',
    packages: PACKAGES,
    custom: { minCredits: 5000, maxCredits: 200000, stepCredits: 1000, listMinorPer1000Credits: 1000, amountMinorPer1000Credits: 1000 },
  },
};
const unused = () => Promise.reject(new Error('not in this benchmark'));
const client: BillingClient = {
  getPackages: async () => CATALOGUE,
  createOrder: unused,
  getOrder: unused,
  listOrders: async () => [],
  getCredits: unused,
  openPayUrl: async () => false,
};

let setOurs: (open: boolean) => void = () => {};
let setPeer: (open: boolean) => void = () => {};

function Ours() {
  const [open, set] = useState(false);
  setOurs = set;
  return <TopUpDialog open={open} onClose={() => set(false)} client={client} />;
}

function Peer() {
  const [open, set] = useState(false);
  setPeer = set;
  return (
    <Modal open={open} onClose={() => set(false)} titleId="peer-title" testId="peer-dialog">
      <h2 id="peer-title">Add Credits</h2>
      <div className="grid grid-cols-2 gap-3">
        {PACKAGES.map((item) => (
          <button key={item.key} type="button" data-testid={`peer-package-${item.key}`} className="flex flex-col items-start rounded-xl border px-4 py-3">
            <span className="text-headline-sm">¥{item.amountMinor / 100}</span>
            <span className="text-body-md">{item.credits} Credits</span>
          </button>
        ))}
      </div>
    </Modal>
  );
}

createRoot(document.getElementById('root')!).render(
  <>
    <button type="button" id="open-ours" onClick={() => setOurs(true)}>
      Top up
    </button>
    <button type="button" id="open-peer" onClick={() => setPeer(true)}>
      Peer
    </button>
    <Ours />
    <Peer />
  </>,
);

async function openUntilPainted(button: string, last: string, close: () => void, dialog: string): Promise<number> {
  const start = performance.now();
  (document.querySelector(button) as HTMLElement).click();
  await until(present(last));
  await painted();
  const ms = performance.now() - start;
  close();
  await until(gone(dialog));
  return ms;
}

declare global {
  interface Window {
    bench: Record<string, () => Promise<number>>;
  }
}

window.bench = {
  openOurs: () => openUntilPainted('#open-ours', '[data-testid=billing-package-studio]', () => setOurs(false), '.corvi-modal'),
  openPeer: () => openUntilPainted('#open-peer', '[data-testid=peer-package-studio]', () => setPeer(false), '[data-testid=peer-dialog]'),
};

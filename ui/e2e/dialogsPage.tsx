// Bundled into an init script by the billing suite: the top-up dialog, the
// first-run guide and the feedback dialog mounted over the built interface as
// the application frame mounts them, a scriptable stand-in for the server's
// billing, feedback and After Effects answers on the fake host, and a QR
// reader for the code the page draws.
import jsQR from 'jsqr';
import { useEffect, useState } from 'react';
import { createRoot } from 'react-dom/client';
import { useOverlayStore } from '../src/app/overlays';
import { TopUpDialog } from '../src/billing/TopUpDialog';
import type { FakeHost } from '../src/fake-bridge/fakeHost';
import { FeedbackDialog } from '../src/feedback/FeedbackDialog';
import { useOnboardingAutoOpen } from '../src/onboarding/controller';
import { OnboardingGuide } from '../src/onboarding/OnboardingGuide';
import { readOnboardingRecord } from '../src/onboarding/record';
import { readLanguagePreference, resolveLocale, useLocaleStore } from '../src/foundation/locale';
import { loadTexts } from '../src/foundation/locale/texts';
import { useAuthStore } from '../src/session/store';
import { useWorkspaceStore } from '../src/stores/workspace';

// What the stand-in server answers; tests change it between steps.
export interface ServerScript {
  enabled: boolean;
  createStatus: string;
  orderStatus: string;
  balance: number;
  qrCodeImage?: string;
  aeRunning: boolean;
  panelConnected: boolean;
  panelHealthy: boolean;
}

const script: ServerScript = {
  enabled: true,
  createStatus: 'pending',
  orderStatus: 'pending',
  balance: 1200,
  aeRunning: false,
  panelConnected: false,
  panelHealthy: false,
};

const PACKAGES = {
  enabled: true,
  paymentTypes: ['alipay'],
  catalog: {
    displayCurrency: 'USD',
    packages: [
      { key: 'starter', label: 'Starter', amountMinor: 1900, credits: 1900, listCurrency: 'CNY', listAmountMinor: 1900 },
      { key: 'plus', label: 'Plus', amountMinor: 13680, credits: 22000, bonusPercent: 10, listCurrency: 'USD', listAmountMinor: 1900 },
    ],
    custom: { key: 'custom_usd', minCredits: 5000, maxCredits: 200000, stepCredits: 1000, listMinorPer1000Credits: 95, amountMinorPer1000Credits: 684 },
  },
};

let orderNumber = 0;
let current: Record<string, unknown> | undefined;

function installServer(host: FakeHost): void {
  host.handle('backend_get_billing_packages', () => ({ ...PACKAGES, enabled: script.enabled }));
  host.handle('backend_create_billing_order', (args) => {
    const request = args.request as Record<string, unknown>;
    const known = PACKAGES.catalog.packages.find((item) => item.key === request.packageKey);
    const credits = known?.credits ?? Number(request.customCredits);
    orderNumber += 1;
    current = {
      id: `ord_${orderNumber}`,
      status: script.createStatus,
      packageKey: known?.key ?? 'custom_usd',
      amountMinor: known?.amountMinor ?? Math.round((credits / 1000) * 684),
      credits,
      paymentType: 'alipay',
      createdAt: new Date().toISOString(),
      expiresAt: new Date(Date.now() + 15 * 60_000).toISOString(),
      payUrl: `https://pay.alipay.example/checkout/ord_${orderNumber}`,
      qrCodeContent: `https://qr.alipay.example/ord_${orderNumber}`,
      ...(script.qrCodeImage ? { qrCodeImage: script.qrCodeImage } : {}),
    };
    return { order: current };
  });
  host.handle('backend_get_billing_order', () => ({ order: { ...current, status: script.orderStatus } }));
  host.handle('backend_get_credits', () => ({ account: { balance: script.balance, lowBalanceThreshold: 200 }, ledger: [] }));
  host.handle('backend_submit_feedback', () => ({ ok: true }));
  host.handle('get_app_status', () => ({ aeProcessRunning: script.aeRunning, platform: 'linux' }));
  host.handle('get_corvi_runtime_status', () => ({ runtimeRunning: true, panelConnected: script.panelConnected }));
  host.handle('get_ae_cep_extension_status', () => ({ installed: script.panelHealthy, installedHealthy: script.panelHealthy }));
  host.handle('install_ae_cep_extension', () => {
    script.panelHealthy = true;
    return { installed: true, installedHealthy: true };
  });
}

type Which = 'topup' | 'feedback' | 'workspace';

let openFeedback: () => void = () => {};

function AutoOpen() {
  useOnboardingAutoOpen();
  return null;
}

// The frame's part: the guide and the top-up dialog follow the overlay store;
// only the signed-in workspace opens the guide by itself.
function Frame({ which }: { which: Which }) {
  const [feedbackOpen, setFeedbackOpen] = useState(which === 'feedback');
  const overlays = useOverlayStore();
  openFeedback = () => setFeedbackOpen(true);
  useEffect(() => {
    if (which === 'topup') useOverlayStore.getState().openBilling('insufficient_credits');
  }, [which]);
  return (
    <>
      {which === 'workspace' && <AutoOpen />}
      <span data-testid="dialogs-frame" hidden />
      <OnboardingGuide open={overlays.onboardingOpen} step={overlays.onboardingStep} onClose={overlays.closeOnboarding} />
      <TopUpDialog open={overlays.billingOpen} reason={overlays.billingReason} onClose={overlays.closeBilling} />
      <FeedbackDialog open={feedbackOpen} onClose={() => setFeedbackOpen(false)} />
    </>
  );
}

const USER = { id: 'user-7', email: 'ada@example.com', displayName: 'Ada', avatarUrl: null, status: null };

declare global {
  interface Window {
    __dialogs: {
      script: ServerScript;
      mount(which: Which): Promise<void>;
      openBilling(): void;
      openFeedback(): void;
      onboardingOpen(): boolean;
      decodeQr(): Promise<string | undefined>;
    };
  }
}

window.__dialogs = {
  script,
  mount(which) {
    // The language is stored by a script that runs after this one was evaluated.
    const preference = readLanguagePreference();
    const locale = resolveLocale(preference);
    installServer((window as unknown as { __fakeHost: FakeHost }).__fakeHost);
    useAuthStore.setState({ status: 'signedIn', session: { accessToken: 'access-1', refreshToken: 'refresh-1' }, user: USER }, true);
    useWorkspaceStore.setState({ hydrated: true, hydratedAccountId: USER.id, aeSetupOnboarding: readOnboardingRecord(USER.id) as never });
    // As the page's entry does, the language's table is in before the first render.
    return loadTexts(locale).then(() => {
      useLocaleStore.setState({ preference, locale });
      const element = document.createElement('div');
      document.body.append(element);
      createRoot(element).render(<Frame which={which} />);
    });
  },
  openBilling: () => useOverlayStore.getState().openBilling('manual'),
  openFeedback: () => openFeedback(),
  onboardingOpen: () => useOverlayStore.getState().onboardingOpen,
  async decodeQr() {
    const image = document.querySelector<HTMLImageElement>('[data-testid=billing-qr]');
    if (!image) return undefined;
    await image.decode();
    // The code has no quiet zone of its own; the reader needs one.
    const border = 24;
    const canvas = document.createElement('canvas');
    canvas.width = image.naturalWidth + border * 2;
    canvas.height = image.naturalHeight + border * 2;
    const context = canvas.getContext('2d')!;
    context.fillStyle = '#fff';
    context.fillRect(0, 0, canvas.width, canvas.height);
    context.drawImage(image, border, border);
    const pixels = context.getImageData(0, 0, canvas.width, canvas.height);
    return jsQR(pixels.data, pixels.width, pixels.height)?.data;
  },
};

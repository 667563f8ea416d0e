// The five views of the first-run guide. Each is created anew when its step
// shows, so its reads and checks start and stop with it.
import { type ReactNode, useEffect, useRef, useState } from 'react';
import { useOverlayStore } from '../app/overlays';
import { billingClient } from '../billing/client';
import { balanceOf, grantedCreditsOf, TYPICAL_LITE_TURN_CREDITS } from '../billing/values';
import { CREDITS_UPDATED } from '../stores/profileCaches';
import { type LanguagePreference, useLocaleStore, useNumberFormat, useTranslate } from '../foundation/locale';
import { getAeCepExtensionStatus, getAppStatus, getCorviRuntimeStatus, installAeCepExtension } from '../foundation/native';
import { Icon } from '../primitives/Icon';
import { useAuth } from '../session/store';
import { useWorkspaceStore } from '../stores/workspace';
import { type CheckValue, connectionChecks, isMacLike, keyCaps, nextAction, type PanelStatus, type RuntimeFacts, runtimeFactsOf } from './checks';
import type { StepId } from './record';

// A new account's ledger is short: one page holds its grant.
export const GRANT_LEDGER_LIMIT = 100;
export const STEP_TITLE_ID = 'onboarding-step-title';
export const RUNTIME_CHECK_DELAY_MS = 150;

export function StepView({ step, appearanceControl, onViewConversation }: { step: StepId; appearanceControl?: ReactNode; onViewConversation: () => void }) {
  switch (step) {
    case 'welcome':
      return <WelcomeStep appearanceControl={appearanceControl} />;
    case 'account':
      return <AccountStep />;
    case 'ae':
      return <AeStep />;
    case 'firstTask':
      return <FirstTaskStep onViewConversation={onViewConversation} />;
    case 'quickCorvi':
      return <QuickCorviStep />;
  }
}

function StepHeader({ icon, title, text }: { icon: string; title: string; text?: string }) {
  return (
    <header className="mb-5 flex flex-col gap-2">
      <Icon name={icon} className="corvi-icon-filled text-[28px] text-primary" />
      <h2 id={STEP_TITLE_ID} className="text-headline-sm text-on-surface">
        {title}
      </h2>
      {text && <p className="text-body-md text-on-surface-variant">{text}</p>}
    </header>
  );
}

const Box = ({ children, className = '' }: { children: ReactNode; className?: string }) => (
  <div className={`rounded-xl border border-outline-variant/60 bg-surface-container-low px-4 py-3 ${className}`}>{children}</div>
);

const Line = ({ icon, children }: { icon: string; children: ReactNode }) => (
  <li className="flex items-start gap-2 text-body-md text-on-surface">
    <Icon name={icon} className="mt-0.5 text-primary" />
    <span>{children}</span>
  </li>
);

function WelcomeStep({ appearanceControl }: { appearanceControl?: ReactNode }) {
  const tr = useTranslate();
  const preference = useLocaleStore((state) => state.preference);
  const setPreference = useLocaleStore((state) => state.setPreference);
  return (
    <section data-testid="onboarding-step-welcome" className="flex flex-col gap-5">
      <header className="flex flex-col gap-2">
        <h2 id={STEP_TITLE_ID} className="text-headline-md text-on-surface">
          {tr('onboarding.welcome.title')}
        </h2>
        <p className="text-body-md text-on-surface-variant">{tr('onboarding.welcome.body')}</p>
      </header>
      <ul className="flex flex-col gap-2">
        <Line icon="movie_edit">{tr('onboarding.welcome.point.build')}</Line>
        <Line icon="build">{tr('onboarding.welcome.point.fix')}</Line>
        <Line icon="verified">{tr('onboarding.welcome.point.verify')}</Line>
      </ul>
      <Box className="flex flex-col gap-3">
        <label className="flex items-center justify-between gap-3 text-body-md text-on-surface">
          {tr('onboarding.welcome.language')}
          <select
            data-testid="onboarding-language"
            value={preference}
            onChange={(event) => setPreference(event.target.value as LanguagePreference)}
            className="rounded-md border border-outline-variant bg-surface-container-lowest px-2 py-1 text-body-md text-on-surface"
          >
            {(['system', 'zh-CN', 'en'] as const).map((value) => (
              <option key={value} value={value}>
                {tr(`language.${value}`)}
              </option>
            ))}
          </select>
        </label>
        {appearanceControl && (
          <div data-testid="onboarding-appearance" className="flex items-center justify-between gap-3 text-body-md text-on-surface">
            {tr('onboarding.welcome.appearance')}
            {appearanceControl}
          </div>
        )}
        <p className="text-body-sm text-on-surface-variant">{tr('onboarding.welcome.languageHelp')}</p>
      </Box>
    </section>
  );
}

function AccountStep() {
  const tr = useTranslate();
  const number = useNumberFormat();
  const auth = useAuth();
  const user = auth.status === 'signedIn' ? auth.user : null;
  const [balance, setBalance] = useState<number>();
  const [granted, setGranted] = useState<number>();
  useEffect(() => {
    let shown = true;
    const read = () =>
      billingClient.getCredits({ limit: GRANT_LEDGER_LIMIT }).then(
        (answer) => {
          if (!shown) return;
          const value = balanceOf(answer);
          if (value !== undefined) setBalance(value);
          const gift = grantedCreditsOf(answer);
          if (gift !== undefined) setGranted(gift);
        },
        () => {},
      );
    void read();
    window.addEventListener(CREDITS_UPDATED, read);
    return () => {
      shown = false;
      window.removeEventListener(CREDITS_UPDATED, read);
    };
  }, []);
  return (
    <section data-testid="onboarding-step-account" className="flex flex-col gap-4">
      <StepHeader icon="toll" title={granted === undefined ? tr('onboarding.account.titleNoGrant') : tr('onboarding.account.title', { gift: number(granted) })} text={tr('onboarding.account.body')} />
      <div className="grid grid-cols-2 gap-3">
        <Box>
          <p className="text-label-md text-on-surface-variant">{tr('onboarding.account.signedInAs')}</p>
          <p className="truncate text-body-md text-on-surface">{user?.displayName || user?.email || '—'}</p>
        </Box>
        <Box>
          <p className="text-label-md text-on-surface-variant">{tr('onboarding.account.balance')}</p>
          <p data-testid="onboarding-balance" className="text-body-md text-on-surface">
            {balance === undefined ? tr('onboarding.account.balanceUnknown') : tr('onboarding.account.balanceValue', { balance: number(balance) })}
          </p>
        </Box>
      </div>
      <Box>
        <h3 className="mb-2 text-title-sm text-on-surface">{tr('onboarding.account.howTitle')}</h3>
        <ul className="flex flex-col gap-2">
          <Line icon="payments">{tr('onboarding.account.how.unit')}</Line>
          <Line icon="speed">{tr('onboarding.account.how.typical', { lite: TYPICAL_LITE_TURN_CREDITS })}</Line>
          <Line icon="shield">{tr('onboarding.account.how.fair')}</Line>
        </ul>
      </Box>
      <div className="flex flex-wrap items-center gap-3">
        <button type="button" data-testid="onboarding-top-up" className="button-primary" onClick={() => useOverlayStore.getState().openBilling('onboarding')}>
          {tr('onboarding.account.topUp')}
        </button>
        <span className="text-body-sm text-on-surface-variant">{tr('onboarding.account.topUpHint')}</span>
      </div>
    </section>
  );
}

const CHECK_ICONS: Record<CheckValue, string> = { ok: 'check_circle', missing: 'radio_button_unchecked', checking: 'progress_activity', unknown: 'help' };

type InstallMessage = { tone: 'neutral'; text: string } | { tone: 'error'; text: string };

const documentLive = () => document.visibilityState === 'visible' && document.hasFocus();

function AeStep() {
  const tr = useTranslate();
  const [runtime, setRuntime] = useState<RuntimeFacts>({ aeConnection: 'checking' });
  const [panel, setPanel] = useState<PanelStatus>();
  const [panelBusy, setPanelBusy] = useState(false);
  const [installing, setInstalling] = useState(false);
  const [installMessage, setInstallMessage] = useState<InstallMessage>();
  const shown = useRef(true);
  const autoInstalled = useRef(false);
  const connected = useRef(false);
  const checkTimer = useRef<ReturnType<typeof setTimeout>>(undefined);

  const install = async () => {
    setPanelBusy(true);
    setInstalling(true);
    setInstallMessage(undefined);
    try {
      const answer = await installAeCepExtension();
      if (!shown.current) return;
      if (answer && typeof answer === 'object') setPanel(answer as PanelStatus);
      if ((answer as PanelStatus | undefined)?.installedHealthy === true) setInstallMessage({ tone: 'neutral', text: tr('onboarding.ae.installed') });
    } catch (error) {
      if (shown.current) setInstallMessage({ tone: 'error', text: tr('onboarding.ae.installFailed', { error: error instanceof Error ? error.message : String(error) }) });
    } finally {
      if (shown.current) {
        setPanelBusy(false);
        setInstalling(false);
      }
    }
  };

  const readPanel = async () => {
    setPanelBusy(true);
    let status: PanelStatus | undefined;
    try {
      const answer = await getAeCepExtensionStatus();
      if (answer && typeof answer === 'object') status = answer as PanelStatus;
    } catch {
      // The panel status stays as it was.
    }
    if (!shown.current) return;
    if (status) setPanel(status);
    setPanelBusy(false);
    if (status && status.installedHealthy !== true && !autoInstalled.current) {
      autoInstalled.current = true;
      await install();
    }
  };

  const checkRuntime = async () => {
    try {
      const [app, status] = await Promise.all([getAppStatus(), getCorviRuntimeStatus()]);
      if (!shown.current || !documentLive()) return;
      const facts = runtimeFactsOf(app, status);
      setRuntime(facts);
      const now = facts.aeConnection === 'connected';
      if (now && !connected.current) void useWorkspaceStore.getState().refreshRuntimeStatus();
      connected.current = now;
    } catch {
      // Failures leave the checks as they were.
    }
  };

  const scheduleRuntimeCheck = () => {
    if (!documentLive()) return;
    clearTimeout(checkTimer.current);
    checkTimer.current = setTimeout(() => void checkRuntime(), RUNTIME_CHECK_DELAY_MS);
  };

  const checkAll = () => {
    void readPanel();
    scheduleRuntimeCheck();
  };

  useEffect(() => {
    shown.current = true;
    checkAll();
    window.addEventListener('focus', scheduleRuntimeCheck);
    document.addEventListener('visibilitychange', scheduleRuntimeCheck);
    return () => {
      shown.current = false;
      clearTimeout(checkTimer.current);
      window.removeEventListener('focus', scheduleRuntimeCheck);
      document.removeEventListener('visibilitychange', scheduleRuntimeCheck);
    };
    // Runs once per showing of the step.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const checks = connectionChecks(runtime, panel, panelBusy);
  const action = nextAction(checks);
  const showInstall = checks.panelInstalled === 'missing' || installMessage?.tone === 'error';
  return (
    <section data-testid="onboarding-step-ae" data-action={action} className="flex flex-col gap-4">
      <StepHeader icon="cable" title={tr('onboarding.ae.title')} text={tr('onboarding.ae.body')} />
      <ul className="flex flex-col gap-2">
        {(['aeRunning', 'panelInstalled', 'panelConnected'] as const).map((name) => (
          <li key={name} data-testid={`onboarding-check-${name}`} data-state={checks[name]} className="flex items-start gap-3 rounded-lg border border-outline-variant/60 px-3 py-2">
            <Icon
              name={CHECK_ICONS[checks[name]]}
              className={`mt-0.5 ${checks[name] === 'ok' ? 'text-success' : 'text-on-surface-variant'} ${checks[name] === 'checking' ? 'animate-spin-subtle' : ''}`}
            />
            <div className="flex min-w-0 flex-1 flex-col">
              <span className="flex justify-between gap-2 text-body-md text-on-surface">
                {tr(`onboarding.ae.check.${name}`)}
                <span className="text-body-sm text-on-surface-variant">{tr(`onboarding.ae.state.${checks[name]}`)}</span>
              </span>
              {checks[name] !== 'ok' && <span className="text-body-sm text-on-surface-variant">{tr(`onboarding.ae.hint.${name}`)}</span>}
            </div>
          </li>
        ))}
      </ul>
      {action === 'ready' && (
        <p data-testid="onboarding-ae-ready" className="flex items-center gap-2 text-body-md text-on-surface">
          <Icon name="check_circle" className="text-success" />
          {tr('onboarding.ae.ready')}
        </p>
      )}
      {action === 'open_panel' && (
        <Box>
          <h3 className="text-title-sm text-on-surface">{tr('onboarding.ae.guide.title')}</h3>
          <p className="my-1 font-mono text-mono-data text-on-surface">{tr('onboarding.ae.guide.menu')}</p>
          <p className="text-body-sm text-on-surface-variant">{tr('onboarding.ae.guide.body')}</p>
        </Box>
      )}
      {installMessage && (
        <p data-testid="onboarding-install-message" className={`text-body-sm ${installMessage.tone === 'error' ? 'text-error' : 'text-on-surface-variant'}`}>
          {installMessage.text}
        </p>
      )}
      <div className="flex flex-wrap gap-2">
        {showInstall && (
          <button type="button" data-testid="onboarding-install" className="button-primary" disabled={installing} onClick={() => void install()}>
            {tr(installing ? 'onboarding.ae.installing' : 'onboarding.ae.install')}
          </button>
        )}
        <button type="button" className="corvi-secondary-button" onClick={checkAll}>
          {tr('onboarding.ae.retry')}
        </button>
      </div>
    </section>
  );
}

function FirstTaskStep({ onViewConversation }: { onViewConversation: () => void }) {
  const tr = useTranslate();
  const connected = useWorkspaceStore((state) => state.runtimeStatus.aeConnection === 'connected');
  const isRunning = useWorkspaceStore((state) => state.isRunning);
  const failure = useWorkspaceStore((state) => state.state.taskFailure);
  const [started, setStarted] = useState(false);
  const prompt = tr('onboarding.firstTask.prompt');

  const run = () => {
    const store = useWorkspaceStore.getState();
    const active = store.sessions.find((session) => session.id === store.activeSessionId);
    if (active && active.events.length > 0) store.createSession();
    setStarted(true);
    void useWorkspaceStore.getState().runTask(prompt);
  };

  const status = !started ? 'idle' : isRunning ? 'running' : failure ? 'failed' : 'done';
  return (
    <section data-testid="onboarding-step-firstTask" data-status={status} className="flex flex-col gap-4">
      <StepHeader icon="rocket_launch" title={tr('onboarding.firstTask.title')} text={tr('onboarding.firstTask.body')} />
      <Box>
        <p className="mb-1 text-label-md text-on-surface-variant">{tr('onboarding.firstTask.promptLabel')}</p>
        <p className="text-body-md text-on-surface">{prompt}</p>
      </Box>
      <p className="text-body-sm text-on-surface-variant">{tr('onboarding.firstTask.credits')}</p>
      {status === 'idle' ? (
        <div className="flex flex-wrap items-center gap-3">
          <button type="button" data-testid="onboarding-run-sample" className="button-primary" disabled={!connected} onClick={run}>
            {tr('onboarding.firstTask.run')}
          </button>
          {!connected && <span className="text-body-sm text-on-surface-variant">{tr('onboarding.firstTask.needsAe')}</span>}
        </div>
      ) : (
        <div className="flex flex-col items-start gap-3">
          <p role="status" className={`text-body-md ${status === 'failed' ? 'text-error' : 'text-on-surface'}`}>
            {status === 'running'
              ? tr('onboarding.firstTask.running')
              : status === 'failed'
                ? tr('onboarding.firstTask.failed', { message: failure?.title ?? '' })
                : tr('onboarding.firstTask.done')}
          </p>
          <button type="button" data-testid="onboarding-view-conversation" className="corvi-secondary-button" onClick={onViewConversation}>
            {tr('onboarding.firstTask.view')}
          </button>
        </div>
      )}
    </section>
  );
}

function QuickCorviStep() {
  const tr = useTranslate();
  const shortcut = useWorkspaceStore((state) => state.settings.quickCorviShortcut);
  const caps = keyCaps(shortcut ?? '');
  return (
    <section data-testid="onboarding-step-quickCorvi" className="flex flex-col gap-4">
      <StepHeader icon={isMacLike() ? 'keyboard_command_key' : 'keyboard'} title={tr('onboarding.quickCorvi.title')} text={tr('onboarding.quickCorvi.body')} />
      <Box className="flex items-center justify-between gap-3">
        <span className="text-body-md text-on-surface">{tr('onboarding.quickCorvi.shortcut')}</span>
        <span data-testid="onboarding-shortcut" className="flex gap-1">
          {caps.length === 0 ? (
            <span className="text-body-sm text-on-surface-variant">{tr('onboarding.quickCorvi.none')}</span>
          ) : (
            caps.map((cap, index) => (
              <kbd key={index} className="rounded-md border border-outline-variant bg-surface-container-lowest px-2 py-0.5 font-mono text-mono-data text-on-surface">
                {cap}
              </kbd>
            ))
          )}
        </span>
      </Box>
      <ul className="flex flex-col gap-2">
        <Line icon="touch_app">{tr('onboarding.quickCorvi.panelButton')}</Line>
        <Line icon="settings">{tr('onboarding.quickCorvi.change')}</Line>
        <Line icon="replay">{tr('onboarding.quickCorvi.replay')}</Line>
      </ul>
    </section>
  );
}

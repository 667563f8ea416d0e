// The card a signed-out main window shows: the Olvane browser hand-off for
// sign-in, registration and password recovery, and an e-mail form as a second
// way in (open and first when the browser sign-in is unavailable). Every call
// goes out without tokens. While the server is unreachable the card says so,
// checks again every few seconds and when the window regains focus, and
// offers to try again.
import * as Collapsible from '@radix-ui/react-collapsible';
import { type FormEvent, Fragment, type KeyboardEvent as ReactKeyboardEvent, useCallback, useEffect, useRef, useState } from 'react';
import appIcon from '../assets/icon.svg';
import { callFrameworkCommand, isDesktopHost } from '../foundation/commands';
import { anonymousConfig, defaultConnection } from '../foundation/connection';
import { afterTexts, useTranslate } from '../foundation/locale';
import { getReady } from '../foundation/native';
import { Icon } from '../primitives/Icon';
import { beginLogin, commitLogin, readProfile, signInWithEmail } from '../session/store';
import { handoffFailureKey, isServerUnreachable, passwordFailureKey, unmappedReasonKey } from './handoffErrors';
import {
  browserSignInAvailable,
  DesktopOlvaneAuthError,
  isCancellation,
  type OlvaneIntent,
  type OlvaneProvider,
  readProviderConfig,
  startOlvaneSignIn,
  waitForOlvaneOutcome,
} from './olvane';

// The first-run record's module (with the workspace's chunk) makes the
// workspace's store, whose first state holds texts.
const workspaceRecord = () => afterTexts(() => import('../onboarding/record'));

type Readiness =
  | { tone: 'idle' | 'checking' | 'ok' }
  | { tone: 'error'; messageKey: string; detail?: string };

// What a message shows: a locale key, or a text already in words; with the
// failure's own text in full, and whether the e-mail sign-in can be retried.
type Message = ({ key: string } | { text: string }) & { detail?: string; retry?: boolean };

// How often a card that cannot reach the server asks again.
export const READINESS_RECHECK_MS = 5_000;

function messageOf(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

export function SignInScreen() {
  const tr = useTranslate();
  const [readiness, setReadiness] = useState<Readiness>({ tone: 'idle' });
  const [provider, setProvider] = useState<OlvaneProvider>();
  const [handoffRunning, setHandoffRunning] = useState(false);
  const [passwordRunning, setPasswordRunning] = useState(false);
  const [email, setEmail] = useState('');
  const [password, setPassword] = useState('');
  const [notice, setNotice] = useState<string>();
  const [error, setError] = useState<Message>();
  const attempt = useRef(0);
  const abort = useRef<AbortController>(undefined);

  const readinessCheck = useRef(0);
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  // Asks the server whether it is ready; only the latest question's answer counts.
  const checkReadiness = useCallback(async () => {
    const mine = ++readinessCheck.current;
    const current = () => mounted.current && readinessCheck.current === mine;
    try {
      const answer = await getReady(anonymousConfig());
      if (answer === undefined) throw new Error(tr('auth.ready.requiresDesktop'));
      if (!current()) return;
      const settings = readProviderConfig(answer);
      setProvider(settings);
      setReadiness(
        browserSignInAvailable(settings) ? { tone: 'ok' } : { tone: 'error', messageKey: 'auth.ready.olvaneUnavailable' },
      );
    } catch (failure) {
      if (!current()) return;
      setProvider(undefined);
      setReadiness({ tone: 'error', messageKey: 'auth.ready.serverUnavailable', detail: messageOf(failure) });
    }
  }, [tr]);

  useEffect(() => {
    setReadiness({ tone: 'checking' });
    void checkReadiness();
    // The first check runs once, when the card first appears.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // While the warning shows, the server is asked again every few seconds and
  // whenever the window regains focus.
  const warning = readiness.tone === 'error';
  useEffect(() => {
    if (!warning) return;
    const again = () => void checkReadiness();
    const timer = window.setInterval(again, READINESS_RECHECK_MS);
    window.addEventListener('focus', again);
    return () => {
      window.clearInterval(timer);
      window.removeEventListener('focus', again);
    };
  }, [warning, checkReadiness]);

  // Leaving the card cancels a running hand-off.
  useEffect(() => () => abort.current?.abort(), []);

  const cancel = useCallback(() => {
    attempt.current += 1;
    abort.current?.abort();
    abort.current = undefined;
    setHandoffRunning(false);
    setNotice(undefined);
    setError(undefined);
  }, []);

  const startHandoff = async (intent: OlvaneIntent, passwordRecovery = false) => {
    const mine = ++attempt.current;
    abort.current?.abort();
    const controller = new AbortController();
    abort.current = controller;
    const stale = () => attempt.current !== mine || controller.signal.aborted;
    setHandoffRunning(true);
    setError(undefined);
    setNotice(undefined);
    const waitingKey = passwordRecovery
      ? 'auth.notice.waitingRecovery'
      : intent === 'register'
        ? 'auth.notice.waitingRegistration'
        : 'auth.notice.waitingOlvane';
    try {
      const captured = await beginLogin();
      if (stale()) return;
      if (!isDesktopHost()) throw new Error(tr('auth.error.olvaneRuntimeUnavailable'));
      const config = anonymousConfig(defaultConnection());
      const start = await startOlvaneSignIn(config, { intent, passwordRecovery, signal: controller.signal });
      if (stale()) return;
      setNotice(
        passwordRecovery
          ? 'auth.notice.recoveryOpened'
          : intent === 'register'
            ? 'auth.notice.registrationOpened'
            : 'auth.notice.signInOpened',
      );
      const outcome = await waitForOlvaneOutcome(config, start, {
        signal: controller.signal,
        onStatus: (status) => {
          if (stale()) return;
          if (status.status === 'authorized' || status.status === 'completed') setNotice('auth.notice.verified');
          else if (status.status === 'pending') setNotice(waitingKey);
        },
      });
      if (stale()) return;
      if (outcome.kind === 'unmapped') {
        setError({ key: unmappedReasonKey(outcome.reason) });
        return;
      }
      // The first-run record comes with the workspace's chunk, not with the
      // sign-in screen; it is in before the workspace shows, to find the mark.
      const record = intent === 'register' ? await workspaceRecord().catch(() => undefined) : undefined;
      if (stale()) return;
      await commitLogin(outcome.session, captured);
      record?.markAeSetupPending();
      readProfile().catch(() => console.warn('Corvi profile refresh after Olvane sign-in failed'));
    } catch (failure) {
      if (stale() || isCancellation(failure)) return;
      const message = messageOf(failure);
      const key = handoffFailureKey(message, failure instanceof DesktopOlvaneAuthError ? failure.code : '');
      setError(key ? { key } : { text: message });
    } finally {
      if (attempt.current === mine) {
        abort.current = undefined;
        setHandoffRunning(false);
      }
    }
  };

  const signIn = async () => {
    if (passwordRunning || handoffRunning) return;
    setPasswordRunning(true);
    setError(undefined);
    try {
      await signInWithEmail(email, password);
      setPassword('');
    } catch (failure) {
      const unreachable = isServerUnreachable(failure);
      setError({
        key: passwordFailureKey(failure),
        ...(unreachable ? { detail: messageOf(failure), retry: true } : {}),
      });
    } finally {
      setPasswordRunning(false);
    }
  };

  const submit = (event: FormEvent) => {
    event.preventDefault();
    void signIn();
  };

  // "Try again": the server is asked again, and a sign-in that could not reach it is sent again.
  const tryAgain = () => {
    void checkReadiness();
    if (error?.retry) void signIn();
  };

  const onKeyDown = (event: ReactKeyboardEvent) => {
    if (event.key !== 'Escape' || !(handoffRunning || notice || error)) return;
    event.preventDefault();
    event.stopPropagation();
    cancel();
  };

  const closeWindow = () => {
    cancel();
    if (isDesktopHost()) callFrameworkCommand('window:close').catch(() => {});
    else window.close();
  };

  const usable = browserSignInAvailable(provider);
  // Once the browser sign-in is known to be unavailable, the form that works leads, open.
  const formFirst = !usable && readiness.tone === 'error';
  const [formOpen, setFormOpen] = useState(false);
  useEffect(() => {
    if (formFirst) setFormOpen(true);
  }, [formFirst]);

  const mainLabel = handoffRunning
    ? 'auth.button.waiting'
    : readiness.tone === 'idle' || readiness.tone === 'checking'
      ? 'auth.button.checking'
      : 'auth.button.continue';

  // Keyed, so that when the form comes to lead the buttons move and the form,
  // with the field being typed in, stays where it is in the page.
  const olvaneButtons = (
    <Fragment key="olvane">
      <button
        type="button"
        className="button-primary button-primary-large w-full"
        disabled={!usable || handoffRunning || passwordRunning}
        onClick={() => void startHandoff('login')}
      >
        <Icon name="language" />
        {tr(mainLabel)}
      </button>

      {handoffRunning ? (
        <button
          type="button"
          onClick={cancel}
          className="corvi-press flex h-9 w-full items-center justify-center gap-2 rounded-lg border border-outline-variant text-label-md text-on-surface hover:bg-surface-container-high"
        >
          <Icon name="close" />
          {tr('auth.cancelOlvane')}
        </button>
      ) : (
        usable && (
          <div className="flex items-center justify-between text-label-md">
            {provider?.registrationAvailable ? (
              <button type="button" className="text-primary hover:underline" onClick={() => void startHandoff('register')}>
                {tr('auth.createAccount')}
              </button>
            ) : (
              <span />
            )}
            <button type="button" className="text-primary hover:underline" onClick={() => void startHandoff('login', true)}>
              {tr('auth.forgotPassword')}
            </button>
          </div>
        )
      )}
    </Fragment>
  );

  const passwordForm = (
    <Collapsible.Root
      key="form"
      open={formOpen}
      onOpenChange={setFormOpen}
      className="rounded-lg border border-outline-variant/60"
    >
      <Collapsible.Trigger className="group flex w-full items-center justify-between px-3 py-2 text-label-md text-on-surface-variant hover:text-on-surface">
        {tr('auth.passwordSignIn')}
        <Icon name="expand_more" className="transition-transform duration-motion-fast group-data-[state=open]:rotate-180" />
      </Collapsible.Trigger>
      <Collapsible.Content>
        <form className="flex flex-col gap-3 px-3 pb-3" onSubmit={submit}>
          <label className="flex flex-col gap-1 text-label-md text-on-surface-variant">
            {tr('auth.email')}
            <input
              type="email"
              name="email"
              required
              autoComplete="username"
              value={email}
              onChange={(event) => setEmail(event.target.value)}
              className="rounded-md border border-outline-variant bg-surface-container-lowest px-2.5 py-1.5 text-body-md text-on-surface outline-none focus-visible:ring-2 focus-visible:ring-primary/60"
            />
          </label>
          <label className="flex flex-col gap-1 text-label-md text-on-surface-variant">
            {tr('auth.password')}
            <input
              type="password"
              name="password"
              required
              autoComplete="current-password"
              value={password}
              onChange={(event) => setPassword(event.target.value)}
              className="rounded-md border border-outline-variant bg-surface-container-lowest px-2.5 py-1.5 text-body-md text-on-surface outline-none focus-visible:ring-2 focus-visible:ring-primary/60"
            />
          </label>
          <button type="submit" className="button-primary w-full" disabled={passwordRunning || handoffRunning}>
            {tr(passwordRunning ? 'auth.passwordSigningIn' : 'auth.passwordSignIn')}
          </button>
        </form>
      </Collapsible.Content>
    </Collapsible.Root>
  );

  return (
    <div
      data-testid="sign-in-screen"
      onKeyDown={onKeyDown}
      // The empty area around the card moves the window; the card never does.
      data-corvi-drag-region
      className="relative flex h-full w-full items-center justify-center overflow-auto rounded-[14px] border border-outline-variant/60 bg-background p-4"
    >
      <button
        type="button"
        data-corvi-no-drag
        aria-label={tr('auth.closeCorvi')}
        onClick={closeWindow}
        className="corvi-press absolute top-3 right-3 flex h-8 w-8 items-center justify-center rounded-md text-on-surface-variant hover:bg-surface-container-high hover:text-on-surface"
      >
        <Icon name="close" />
      </button>
      <section
        role="dialog"
        data-corvi-no-drag
        aria-labelledby="sign-in-title"
        className="corvi-enter my-auto flex w-full max-w-[440px] flex-col gap-4 rounded-2xl border border-outline-variant/60 bg-surface-container p-6 shadow-overlay"
      >
        <header className="flex flex-col items-center gap-2 text-center">
          <img src={appIcon} alt="Corvi" width={56} height={56} className="rounded-xl" />
          <h1 id="sign-in-title" className="text-headline-sm text-on-surface">
            {tr('auth.title')}
          </h1>
          <p className="text-body-sm text-on-surface-variant">{tr('auth.subtitle')}</p>
        </header>

        {formFirst ? [passwordForm, olvaneButtons] : [olvaneButtons, passwordForm]}

        {notice && (
          <p role="status" className="rounded-lg border border-primary/30 bg-primary/10 px-3 py-2 text-body-sm text-on-surface">
            {tr(notice)}
          </p>
        )}
        {error && (
          <div role="alert" className="flex flex-col gap-1 rounded-lg border border-error/40 bg-error/10 px-3 py-2 text-body-sm text-error">
            <span>{'key' in error ? tr(error.key) : error.text}</span>
            {error.detail && <span className="break-words font-mono text-mono-data">{error.detail}</span>}
            {error.retry && (
              <button type="button" data-testid="sign-in-retry" className="self-start text-label-md text-primary hover:underline" onClick={tryAgain}>
                {tr('auth.retry')}
              </button>
            )}
          </div>
        )}
        {readiness.tone === 'error' && (
          <div
            data-testid="sign-in-readiness"
            className="flex flex-col gap-1 rounded-lg border border-warning/40 bg-warning/10 px-3 py-2 text-body-sm text-on-surface"
          >
            <span>{tr(readiness.messageKey)}</span>
            {readiness.detail && (
              <span className="break-words font-mono text-mono-data text-on-surface-variant">{readiness.detail}</span>
            )}
            {!error?.retry && (
              <button type="button" data-testid="sign-in-readiness-retry" className="self-start text-label-md text-primary hover:underline" onClick={tryAgain}>
                {tr('auth.retry')}
              </button>
            )}
          </div>
        )}
      </section>
    </div>
  );
}

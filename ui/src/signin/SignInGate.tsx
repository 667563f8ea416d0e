import { type ReactNode, useEffect } from 'react';
import { useOverlayStore } from '../app/overlays';
import { useTranslate } from '../foundation/locale';
import { Icon } from '../primitives/Icon';
import { dismissTokenFileNotice, useAuth, useTokenFileNotice } from '../session/store';
import { SignInScreen } from './SignInScreen';

// The main window shows its children only to a signed-in user with a token.
// The dialogs asked for meanwhile belong to the account that asked: signed
// out, none of them opens again for the next one.
export function SignInGate({ children }: { children: ReactNode }) {
  const auth = useAuth();
  const shown = auth.status === 'signedIn' && Boolean(auth.session.accessToken);
  useEffect(() => {
    if (!shown) useOverlayStore.setState(CLOSED_DIALOGS);
  }, [shown]);
  if (shown)
    return (
      <>
        <TokenFileNotice />
        {children}
      </>
    );
  return <SignInScreen />;
}

const CLOSED_DIALOGS = { billingOpen: false, billingReason: null, onboardingOpen: false, onboardingStep: null, skillToOpen: null };

// Says once where the sign-in is kept when no system keyring answered; it
// sits under the top bar, clear of the composer.
function TokenFileNotice() {
  const tr = useTranslate();
  const shown = useTokenFileNotice((state) => state.shown);
  if (!shown) return null;
  return (
    <div
      role="status"
      data-testid="token-file-notice"
      className="fixed top-14 left-1/2 z-50 flex max-w-[560px] -translate-x-1/2 items-start gap-2 rounded-lg border border-outline-variant bg-surface-container px-4 py-3 text-body-sm text-on-surface shadow-lg"
    >
      <p className="min-w-0 flex-1">{tr('auth.session.tokensInFile')}</p>
      <button
        type="button"
        aria-label={tr('auth.session.dismissNotice')}
        title={tr('auth.session.dismissNotice')}
        onClick={dismissTokenFileNotice}
        className="rounded p-0.5 text-on-surface-variant hover:bg-on-surface/10"
      >
        <Icon name="close" className="!text-[18px]" />
      </button>
    </div>
  );
}

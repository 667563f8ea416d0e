// The window's root. The quick window's page shows only the quick view; the
// main window runs its five loops for the life of the page and shows the
// sign-in screen or, to a signed-in user, the workspace with the onboarding
// controller and the top-up dialog.
import { useEffect, useSyncExternalStore } from 'react';
import { SignInGate } from '../signin/SignInGate';
import { startLoops } from './loops';
import { interfaceMode } from './mode';
import { preloadable } from './onDemand';
import { FeedbackSlot, OnboardingSlot, SettingsSlot, TopUpSlot } from './slots';
import { updateController } from '../settings/updateController';

// The workspace is most of the interface's code; the sign-in screen does not
// wait for it. It starts loading as the page mounts, beside the session's
// restore, so a returning user's workspace does not wait for it either.
const { View: Workspace, load: loadWorkspace } = preloadable(async () => (await import('../workspace/Workspace')).Workspace);
// The quick window's page shows the quick view alone.
const { View: QuickView } = preloadable(async () => (await import('../quick/QuickView')).QuickView);

export function App() {
  const mode = interfaceMode(window.location.pathname, window.location.search);
  return mode === 'quick-corvi' ? <QuickView /> : <Live />;
}

const subscribeUpdate = (change: () => void) => updateController.subscribe(change);
const currentUpdate = () => updateController.current();

function Live() {
  useEffect(() => {
    void loadWorkspace();
    return startLoops();
  }, []);
  const status = useSyncExternalStore(subscribeUpdate, currentUpdate);
  const update = {
    status,
    install: () => void updateController.install().catch(() => {}),
    restart: () => void updateController.restart().catch(() => {}),
  };
  return (
    <SignInGate>
      <Workspace
        update={update}
        settingsDialog={(tab, openFeedback) => <SettingsSlot tab={tab} onOpenFeedback={openFeedback} />}
        feedbackDialog={(open, close) => <FeedbackSlot open={open} onClose={close} />}
      />
      <OnboardingSlot />
      <TopUpSlot />
    </SignInGate>
  );
}

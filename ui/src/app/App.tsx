// The window's root. The quick window's page shows only the quick view; the
// main window runs its five loops for the life of the page and shows the
// sign-in screen or, to a signed-in user, the workspace with the onboarding
// controller and the top-up dialog.
import { useEffect, useSyncExternalStore } from 'react';
import { SignInGate } from '../signin/SignInGate';
import { startLoops } from './loops';
import { FeedbackSlot, OnboardingSlot, SettingsSlot, TopUpSlot } from './slots';
import { updateController } from '../settings/updateController';
import { quickView, windowView, workspaceView } from './deferred';

const { View: Workspace } = workspaceView;
const { View: QuickView } = quickView;

// The quick window's page shows the quick view alone.
export function App() {
  return windowView() === quickView ? <QuickView /> : <Live />;
}

const subscribeUpdate = (change: () => void) => updateController.subscribe(change);
const currentUpdate = () => updateController.current();

function Live() {
  useEffect(() => startLoops(), []);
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

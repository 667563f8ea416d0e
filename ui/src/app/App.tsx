// The window's root. The quick window's page shows only the quick view; the
// main window runs its five loops for the life of the page and shows the
// sign-in screen or, to a signed-in user, the workspace with the onboarding
// controller and the top-up dialog.
import { useEffect, useSyncExternalStore } from 'react';
import { QuickView } from '../quick/QuickView';
import { SignInGate } from '../signin/SignInGate';
import type { UpdateStatus } from '../workspace/UpdateButton';
import { Workspace } from '../workspace/Workspace';
import { startLoops } from './loops';
import { interfaceMode } from './mode';
import { FeedbackSlot, OnboardingSlot, SettingsSlot, TopUpSlot } from './slots';
import { updateController } from './updates';

export function App() {
  const mode = interfaceMode(window.location.pathname, window.location.search);
  return mode === 'quick-corvi' ? <QuickView /> : <Live />;
}

let latestUpdate: UpdateStatus = { status: 'idle' };
const subscribeUpdate = (change: () => void) =>
  updateController().subscribe((status) => {
    latestUpdate = status;
    change();
  });

function Live() {
  useEffect(() => startLoops(), []);
  const status = useSyncExternalStore(subscribeUpdate, () => latestUpdate);
  const update = {
    status,
    install: () => void updateController().downloadAndInstall().catch(() => {}),
    restart: () => void updateController().restart().catch(() => {}),
  };
  return (
    <SignInGate>
      <Workspace
        update={update}
        settingsDialog={(tab) => <SettingsSlot tab={tab} />}
        feedbackDialog={(open, close) => <FeedbackSlot open={open} onClose={close} />}
      />
      <OnboardingSlot />
      <TopUpSlot />
    </SignInGate>
  );
}

// The main window's part apart from the sign-in screen, one chunk with the
// workspace: the loops the window runs whoever is signed in, and what a
// signed-in user sees (the workspace with its dialogs, the onboarding
// controller and the top-up dialog).
import { useSyncExternalStore } from 'react';
import { updateController } from '../settings/updateController';
import { useWorkspaceStore } from '../stores/workspace';
import { Workspace } from '../workspace/Workspace';
import { startLoops } from './loops';
import { FeedbackSlot, OnboardingSlot, SettingsSlot, TopUpSlot } from './slots';
import { startWindow } from './windowStart';

startWindow();

export { startLoops };

const subscribeUpdate = (change: () => void) => updateController.subscribe(change);
const currentUpdate = () => updateController.current();

export function SignedIn() {
  const status = useSyncExternalStore(subscribeUpdate, currentUpdate);
  const update = {
    status,
    install: () => void updateController.install().catch(() => {}),
    restart: () => void updateController.restart().catch(() => {}),
  };
  return (
    <>
      <Workspace
        update={update}
        settingsDialog={(tab, openFeedback) => <SettingsSlot tab={tab} onOpenFeedback={openFeedback} />}
        feedbackDialog={(open, close) => <FeedbackSlot open={open} onClose={close} />}
      />
      <OnboardingSlot />
      <TopUpSlot />
    </>
  );
}

// Calls `run` once the workspace has read its store.
export function whenHydrated(run: () => void): void {
  if (useWorkspaceStore.getState().hydrated) return run();
  const stop = useWorkspaceStore.subscribe((state) => {
    if (!state.hydrated) return;
    stop();
    run();
  });
}

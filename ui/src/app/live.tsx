// The main window's part apart from the sign-in screen, one chunk with the
// workspace: the loops the window runs whoever is signed in, and what a
// signed-in user sees (the workspace with its dialogs, the onboarding
// controller and the top-up dialog).
import { useSyncExternalStore } from 'react';
import { useAuthStore } from '../session/store';
import type { AuthState } from '../session/model';
import { updateController } from '../settings/updateController';
import { holdsAnotherAccount, signedInUserId } from '../stores/accountSwitch';
import { useWorkspaceStore } from '../stores/workspace';
import { Workspace } from '../workspace/Workspace';
import { startLoops } from './loops';
import { FeedbackSlot, OnboardingSlot, SettingsSlot, TopUpSlot } from './slots';
import { startWindow } from './windowStart';

startWindow();

// A signed-in user's workspace starts reading its store as this chunk runs,
// before the view's first render, whose effect (workspace/effects) then
// joins that load. Settles on the first answer of the session's restore.
function loadEarly(auth: AuthState): boolean {
  if (auth.status === 'checking') return false;
  const userId = signedInUserId(auth);
  if (userId !== undefined && !holdsAnotherAccount(userId)) void useWorkspaceStore.getState().hydrate().catch(() => {});
  return true;
}
if (!loadEarly(useAuthStore.getState())) {
  const stop = useAuthStore.subscribe((auth) => loadEarly(auth) && stop());
}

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

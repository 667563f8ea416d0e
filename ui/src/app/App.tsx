// The window's root. The quick window's page shows only the quick view; the
// main window runs its five loops for the life of the page and shows the
// sign-in screen or, to a signed-in user, the workspace with the onboarding
// controller and the top-up dialog. All but the sign-in screen come in the
// workspace's chunk (app/live); the loops start once it is in and the first
// screen has painted.
import { useEffect } from 'react';
import { SignInGate } from '../signin/SignInGate';
import { firstScreenPainted, liveModule, quickView, windowView, workspaceView } from './deferred';

const { View: SignedIn } = workspaceView;
const { View: QuickView } = quickView;

// The quick window's page shows the quick view alone.
export function App() {
  return windowView() === quickView ? <QuickView /> : <Live />;
}

function Live() {
  useEffect(() => {
    let stop: (() => void) | undefined;
    let live = true;
    Promise.all([liveModule(), firstScreenPainted]).then(
      ([module]) => live && (stop = module.startLoops()),
      () => {},
    );
    return () => {
      live = false;
      stop?.();
    };
  }, []);
  return (
    <SignInGate>
      <SignedIn />
    </SignInGate>
  );
}

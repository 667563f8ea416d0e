// Opens the first-run guide by itself: once per mount for each signed-in
// user whose record has no finished guide, once the workspace has loaded that
// user's account; and when a new registration left its mark. The frame
// mounts it with the signed-in workspace (anew at every sign-in).
import { useEffect, useRef } from 'react';
import { useOverlayStore } from '../app/overlays';
import { useAuth } from '../session/store';
import { useWorkspaceStore } from '../stores/workspace';
import { consumePendingAeSetupOnboarding, isGuideDone, normaliseRecord } from './record';

export function useOnboardingAutoOpen(): void {
  const auth = useAuth();
  const userId = auth.status === 'signedIn' ? auth.user?.id : undefined;
  const hydrated = useWorkspaceStore((state) => state.hydrated);
  const hydratedAccountId = useWorkspaceStore((state) => state.hydratedAccountId);
  const seen = useRef<string | undefined>(undefined);
  useEffect(() => {
    if (!userId || !hydrated || hydratedAccountId !== userId || seen.current === userId) return;
    seen.current = userId;
    consumePendingAeSetupOnboarding();
    if (!isGuideDone(normaliseRecord(useWorkspaceStore.getState().aeSetupOnboarding))) useOverlayStore.getState().openOnboarding();
  }, [userId, hydrated, hydratedAccountId]);
}

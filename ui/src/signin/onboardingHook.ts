// After a registration through Olvane, onboarding starts at its After Effects
// set-up step. Onboarding owns the flag; until it exists the mark is kept here
// under its storage key.
export const AE_SETUP_PENDING_KEY = 'corvi.desktop.onboarding.aeSetupPending.v1';

export function markAeSetupPending(): void {
  try {
    window.localStorage.setItem(AE_SETUP_PENDING_KEY, 'true');
  } catch {
    // Onboarding then starts from its first step.
  }
}

// Mount points for dialogs built beside this frame. Each is a view of its own;
// until it is plugged in here the slot renders nothing.
//
//   - `SettingsSlot`: the settings dialog; it opens and closes through
//     `isSettingsOpen`/`setSettingsOpen` of the workspace store and starts at
//     `tab` (the page a button asked for: "general", "user", "ae", ...).
//   - `FeedbackSlot`: the feedback dialog, open while `open`.
//   - `TopUpSlot`: the top-up dialog; `billingOpen`/`billingReason`/
//     `closeBilling` of `OverlayStore`.
//   - `OnboardingSlot`: the onboarding controller; `onboardingOpen`/
//     `onboardingStep`/`closeOnboarding` of `OverlayStore`.
import type { SettingsTab } from '../workspace/routing';

export function SettingsSlot(_props: { tab: SettingsTab }) {
  return null;
}

export function FeedbackSlot(_props: { open: boolean; onClose: () => void }) {
  return null;
}

export function TopUpSlot() {
  return null;
}

export function OnboardingSlot() {
  return null;
}

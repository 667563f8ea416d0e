// The dialogs the frame mounts; each is a view of its own.
//
//   - `SettingsSlot`: the settings dialog; it opens and closes through
//     `isSettingsOpen`/`setSettingsOpen` of the workspace store and starts at
//     `tab` (the page a button asked for: "general", "user", "ae", ...).
//   - `FeedbackSlot`: the feedback dialog, open while `open`.
//   - `TopUpSlot`: the top-up dialog; `billingOpen`/`billingReason`/
//     `closeBilling` of `OverlayStore`.
//   - `OnboardingSlot`: the first-run guide, opened by itself once per account
//     until it is done; `onboardingOpen`/`onboardingStep`/`closeOnboarding`.
import { TopUpDialog } from '../billing/TopUpDialog';
import { FeedbackDialog } from '../feedback/FeedbackDialog';
import { useOnboardingAutoOpen } from '../onboarding/controller';
import { OnboardingGuide } from '../onboarding/OnboardingGuide';
import { AppearanceChoice } from '../settings/controls';
import { SETTINGS_TABS, SettingsDialog, type SettingsTab as SettingsPage } from '../settings/SettingsDialog';
import type { SettingsTab } from '../workspace/routing';
import { useOverlayStore } from './overlays';

const isSettingsPage = (tab: string): tab is SettingsPage => (SETTINGS_TABS as readonly string[]).includes(tab);

export function SettingsSlot({ tab, onOpenFeedback }: { tab: SettingsTab; onOpenFeedback?: () => void }) {
  return <SettingsDialog initialTab={isSettingsPage(tab) ? tab : undefined} onOpenFeedback={onOpenFeedback} />;
}

export function FeedbackSlot({ open, onClose }: { open: boolean; onClose: () => void }) {
  return <FeedbackDialog open={open} onClose={onClose} />;
}

export function TopUpSlot() {
  const open = useOverlayStore((state) => state.billingOpen);
  const reason = useOverlayStore((state) => state.billingReason);
  return <TopUpDialog open={open} reason={reason} onClose={() => useOverlayStore.getState().closeBilling()} />;
}

export function OnboardingSlot() {
  useOnboardingAutoOpen();
  const open = useOverlayStore((state) => state.onboardingOpen);
  const step = useOverlayStore((state) => state.onboardingStep);
  return (
    <OnboardingGuide
      open={open}
      step={step}
      onClose={() => useOverlayStore.getState().closeOnboarding()}
      appearanceControl={<AppearanceChoice />}
    />
  );
}

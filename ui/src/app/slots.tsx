// The dialogs the frame mounts; each is a view of its own, and its code loads
// when it is first opened (`OnDemand`).
//
//   - `SettingsSlot`: the settings dialog; it opens and closes through
//     `isSettingsOpen`/`setSettingsOpen` of the workspace store and starts at
//     `tab` (the page a button asked for: "general", "user", "ae", ...).
//   - `FeedbackSlot`: the feedback dialog, open while `open`.
//   - `TopUpSlot`: the top-up dialog; `billingOpen`/`billingReason`/
//     `closeBilling` of `OverlayStore`.
//   - `OnboardingSlot`: the first-run guide, opened by itself once per account
//     until it is done; `onboardingOpen`/`onboardingStep`/`closeOnboarding`.
import { lazy } from 'react';
import { useOnboardingAutoOpen } from '../onboarding/controller';
import { useWorkspaceStore } from '../stores/workspace';
import type { SettingsTab } from '../workspace/routing';
import { OnDemand } from './onDemand';
import { useOverlayStore } from './overlays';

const SettingsDialog = lazy(async () => {
  const { SETTINGS_TABS, SettingsDialog } = await import('../settings/SettingsDialog');
  const pages: readonly string[] = SETTINGS_TABS;
  return {
    default: ({ tab, onOpenFeedback }: { tab: SettingsTab; onOpenFeedback?: () => void }) => (
      <SettingsDialog initialTab={pages.includes(tab) ? (tab as (typeof SETTINGS_TABS)[number]) : undefined} onOpenFeedback={onOpenFeedback} />
    ),
  };
});
const FeedbackDialog = lazy(async () => ({ default: (await import('../feedback/FeedbackDialog')).FeedbackDialog }));
const TopUpDialog = lazy(async () => ({ default: (await import('../billing/TopUpDialog')).TopUpDialog }));
const OnboardingGuide = lazy(async () => {
  const [{ OnboardingGuide }, { AppearanceChoice }] = await Promise.all([import('../onboarding/OnboardingGuide'), import('../settings/controls')]);
  return {
    default: (props: { open: boolean; step: string | null; onClose: () => void }) => <OnboardingGuide {...props} appearanceControl={<AppearanceChoice />} />,
  };
});

export function SettingsSlot({ tab, onOpenFeedback }: { tab: SettingsTab; onOpenFeedback?: () => void }) {
  const open = useWorkspaceStore((state) => state.isSettingsOpen);
  return (
    <OnDemand asked={open}>
      <SettingsDialog tab={tab} onOpenFeedback={onOpenFeedback} />
    </OnDemand>
  );
}

export function FeedbackSlot({ open, onClose }: { open: boolean; onClose: () => void }) {
  return (
    <OnDemand asked={open}>
      <FeedbackDialog open={open} onClose={onClose} />
    </OnDemand>
  );
}

export function TopUpSlot() {
  const open = useOverlayStore((state) => state.billingOpen);
  const reason = useOverlayStore((state) => state.billingReason);
  return (
    <OnDemand asked={open}>
      <TopUpDialog open={open} reason={reason} onClose={() => useOverlayStore.getState().closeBilling()} />
    </OnDemand>
  );
}

export function OnboardingSlot() {
  useOnboardingAutoOpen();
  const open = useOverlayStore((state) => state.onboardingOpen);
  const step = useOverlayStore((state) => state.onboardingStep);
  return (
    <OnDemand asked={open}>
      <OnboardingGuide open={open} step={step} onClose={() => useOverlayStore.getState().closeOnboarding()} />
    </OnDemand>
  );
}

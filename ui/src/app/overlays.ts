// `OverlayStore`: which of the window's dialogs is open. Views ask for a
// dialog here; the application frame renders it. Nothing of it is saved.
import { create } from 'zustand';

export type BillingReason = 'manual' | 'insufficient_credits' | 'low_balance' | 'settings' | 'onboarding';

export interface OverlayStore {
  billingOpen: boolean;
  billingReason: BillingReason | null;
  onboardingOpen: boolean;
  onboardingStep: string | null;
  skillToOpen: string | null;
  openSkill(skill: string | null): void;
  openBilling(reason?: BillingReason): void;
  closeBilling(): void;
  openOnboarding(step?: string): void;
  closeOnboarding(): void;
}

export const useOverlayStore = create<OverlayStore>()((set) => ({
  billingOpen: false,
  billingReason: null,
  onboardingOpen: false,
  onboardingStep: null,
  skillToOpen: null,
  openSkill: (skill) => set({ skillToOpen: skill }),
  openBilling: (reason = 'manual') => set({ billingOpen: true, billingReason: reason }),
  closeBilling: () => set({ billingOpen: false, billingReason: null }),
  openOnboarding: (step) => set({ onboardingOpen: true, onboardingStep: step ?? null }),
  closeOnboarding: () => set({ onboardingOpen: false, onboardingStep: null }),
}));

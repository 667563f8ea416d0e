// The first-run guide: five steps in one dialog (welcome, credits, After
// Effects, a first task, the quick window's shortcut).
//
// <OnboardingGuide open step onClose appearanceControl? />
//   open               the overlay store's `onboardingOpen`
//   step               the overlay store's `onboardingStep`: where an opening
//                      starts ("welcome" when absent or unknown)
//   onClose            closes the guide (`closeOnboarding`); the guide has
//                      written its outcome first: "completed" from the last
//                      step or "View in conversation", "skipped" from Skip,
//                      Escape or the backdrop
//   appearanceControl  the settings' appearance choice, shown in the welcome step
// `useOnboardingAutoOpen` (./controller) opens it by itself.
import { type ReactNode, useEffect, useState } from 'react';
import appIcon from '../assets/icon.svg';
import { useTranslate } from '../foundation/locale';
import { Icon } from '../primitives/Icon';
import { Modal } from '../primitives/Modal';
import { finishOnboardingFlow, isStepId, STEP_IDS, type StepId } from './record';
import { STEP_TITLE_ID, StepView } from './steps';

export interface OnboardingGuideProps {
  open: boolean;
  step?: string | null;
  onClose: () => void;
  appearanceControl?: ReactNode;
}

export function OnboardingGuide({ open, step, onClose, appearanceControl }: OnboardingGuideProps) {
  const tr = useTranslate();
  const [current, setCurrent] = useState<StepId>('welcome');
  useEffect(() => {
    if (open) setCurrent(isStepId(step) ? step : 'welcome');
  }, [open, step]);

  const index = STEP_IDS.indexOf(current);
  const last = index === STEP_IDS.length - 1;
  const finish = (status: 'completed' | 'skipped') => {
    finishOnboardingFlow(status, current);
    onClose();
  };

  return (
    <Modal
      open={open}
      onClose={() => finish('skipped')}
      titleId={STEP_TITLE_ID}
      testId="onboarding-flow"
      className="flex max-h-[calc(100vh-48px)] min-h-[min(560px,calc(100vh-48px))] w-[920px] max-w-full overflow-hidden"
    >
      <nav aria-label={tr('onboarding.steps')} className="hidden w-[220px] shrink-0 flex-col gap-4 border-r border-outline-variant/50 bg-surface-container-low px-4 py-5 min-[760px]:flex">
        <span className="flex items-center gap-2 text-title-sm text-on-surface">
          <img src={appIcon} alt="" className="h-7 w-7 rounded-md" />
          Corvi
        </span>
        <ol className="flex flex-col gap-1">
          {STEP_IDS.map((id, position) => (
            <li key={id}>
              <button
                type="button"
                data-testid={`onboarding-nav-${id}`}
                aria-current={id === current ? 'step' : undefined}
                onClick={() => setCurrent(id)}
                className={`flex w-full items-center gap-2 rounded-md px-2 py-1.5 text-left text-body-sm ${id === current ? 'bg-surface-container-high text-on-surface' : 'text-on-surface-variant hover:text-on-surface'}`}
              >
                <span
                  aria-hidden="true"
                  className={`flex h-5 w-5 items-center justify-center rounded-full border text-[11px] ${id === current ? 'border-primary text-primary' : 'border-outline-variant'}`}
                >
                  {position < index ? <Icon name="check" className="text-[14px]" /> : position + 1}
                </span>
                {tr(`onboarding.step.${id}`)}
              </button>
            </li>
          ))}
        </ol>
        <p className="mt-auto text-body-sm text-on-surface-variant">{tr('onboarding.quickCorvi.replay')}</p>
      </nav>
      <div className="flex min-w-0 flex-1 flex-col">
        <header className="flex items-center justify-between border-b border-outline-variant/50 px-5 py-3">
          <span className="text-label-md text-on-surface-variant">{tr('onboarding.stepOf', { current: index + 1, total: STEP_IDS.length })}</span>
          <button type="button" data-testid="onboarding-skip" className="corvi-secondary-button" onClick={() => finish('skipped')}>
            {tr('onboarding.skip')}
          </button>
        </header>
        <div className="min-h-0 flex-1 overflow-y-auto px-6 py-5">
          <StepView key={current} step={current} appearanceControl={appearanceControl} onViewConversation={() => finish('completed')} />
        </div>
        <footer className="flex items-center justify-between gap-3 border-t border-outline-variant/50 px-5 py-3">
          <button
            type="button"
            className={`corvi-secondary-button ${index === 0 ? 'invisible' : ''}`}
            aria-hidden={index === 0}
            tabIndex={index === 0 ? -1 : undefined}
            onClick={() => setCurrent(STEP_IDS[Math.max(0, index - 1)]!)}
          >
            {tr('onboarding.back')}
          </button>
          <span aria-hidden="true" className="flex gap-1.5 min-[760px]:hidden">
            {STEP_IDS.map((id) => (
              <span key={id} className={`h-1.5 w-1.5 rounded-full ${id === current ? 'bg-primary' : 'bg-outline-variant'}`} />
            ))}
          </span>
          <button
            type="button"
            data-testid="onboarding-next"
            className="button-primary"
            onClick={() => (last ? finish('completed') : setCurrent(STEP_IDS[index + 1]!))}
          >
            {tr(last ? 'onboarding.finish' : 'onboarding.next')}
          </button>
        </footer>
      </div>
    </Modal>
  );
}

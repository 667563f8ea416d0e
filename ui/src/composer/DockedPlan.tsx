// The plan docked above the composer card: collapsed at first, a header that
// opens its steps; once every step is done it collapses, fades out after 4 s
// and its slot closes after 4.2 s, until another plan (or unfinished steps)
// brings it back.
import { type ReactNode, useEffect, useState } from 'react';
import type { PlanRecord } from '../conversation/plan';
import { useTranslate } from '../foundation/locale';
import { Icon } from '../primitives/Icon';
import { type DockedPlanStatus, dockedPlanStatus, PLAN_FADE_MS, PLAN_GONE_MS } from './composerRules';

export type PlanPhase = 'shown' | 'faded' | 'gone';

// How far a completed plan has faded; a different plan id or unfinished steps start over.
export function usePlanFade(plan: PlanRecord | undefined): { phase: PlanPhase; status?: DockedPlanStatus } {
  const status = plan ? dockedPlanStatus(plan.steps) : undefined;
  const [faded, setFaded] = useState<{ planId: string; phase: PlanPhase }>();
  const planId = plan?.planId;
  useEffect(() => {
    if (!planId || status !== 'completed') {
      setFaded(undefined);
      return;
    }
    const fade = setTimeout(() => setFaded({ planId, phase: 'faded' }), PLAN_FADE_MS);
    const gone = setTimeout(() => setFaded({ planId, phase: 'gone' }), PLAN_GONE_MS);
    return () => {
      clearTimeout(fade);
      clearTimeout(gone);
    };
  }, [planId, status]);
  const phase = faded && faded.planId === planId && status === 'completed' ? faded.phase : 'shown';
  return { phase, status };
}

const MARKS: Record<Exclude<DockedPlanStatus, 'in_progress'>, string> = { failed: 'close', paused: 'pause', completed: 'check' };

export function DockedPlan({ plan, steps }: { plan: PlanRecord | undefined; steps?: (plan: PlanRecord) => ReactNode }) {
  const tr = useTranslate();
  const { phase, status } = usePlanFade(plan);
  const [open, setOpen] = useState(false);
  useEffect(() => {
    if (status === 'completed') setOpen(false);
  }, [status]);
  const shown = plan && phase !== 'gone';
  const done = plan?.steps.filter((step) => step.status === 'completed').length ?? 0;
  return (
    <div data-testid="docked-plan-slot" data-open={shown ? 'true' : 'false'} className={`corvi-collapse ${shown ? 'corvi-collapse-open' : ''}`}>
      <div>
        {shown && plan && (
          <section
            data-testid="docked-plan"
            data-plan-status={status}
            data-phase={phase}
            aria-hidden={phase === 'faded' ? true : undefined}
            inert={phase === 'faded' ? true : undefined}
            className={`mb-2 rounded-xl border border-outline-variant/60 bg-surface-container-low transition-opacity duration-motion-base ${
              phase === 'faded' ? 'pointer-events-none opacity-0' : ''
            }`}
          >
            <button
              type="button"
              aria-expanded={open}
              title={tr('composer.plan.toggle')}
              className="flex w-full items-center gap-2 px-3 py-2 text-left text-label-md text-on-surface"
              onClick={() => setOpen((value) => !value)}
            >
              {status === 'in_progress' ? (
                <span aria-hidden className="corvi-ring" />
              ) : (
                <Icon name={MARKS[status ?? 'paused']} className="!text-[16px]" />
              )}
              <span className="min-w-0 flex-1 truncate">{plan.title}</span>
              <span className="text-body-sm text-on-surface-variant">
                {done}/{Math.max(1, plan.steps.length)}
              </span>
              <Icon name={open ? 'expand_less' : 'expand_more'} className="!text-[18px]" />
            </button>
            {open && (
              <ol className="px-3 pb-2 text-body-sm text-on-surface-variant">
                {steps
                  ? steps(plan)
                  : plan.steps.map((step) => (
                      <li key={step.id} data-status={step.status}>
                        {step.title ?? step.step}
                      </li>
                    ))}
              </ol>
            )}
          </section>
        )}
      </div>
    </div>
  );
}

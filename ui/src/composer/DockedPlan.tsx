// The slot above the composer card where the latest plan is docked. The card
// itself is the thread's plan card (its docked variant), handed in ready to
// draw; once a finished plan's card has faded, the slot closes and stays
// closed for that plan until it has unfinished steps again or another plan
// comes.
import { type ReactNode, useEffect, useState } from 'react';

export interface DockedPlanInput {
  planId: string;
  complete: boolean;
  // The card; it calls `onFaded` once a finished plan has faded out.
  card: (onFaded: () => void) => ReactNode;
}

export function DockedPlanSlot({ plan }: { plan?: DockedPlanInput }) {
  const [closedFor, setClosedFor] = useState<string>();
  const planId = plan?.planId;
  const complete = plan?.complete === true;
  useEffect(() => {
    if (!complete) setClosedFor(undefined);
  }, [planId, complete]);
  const shown = plan !== undefined && !(complete && closedFor === planId);
  return (
    <div data-testid="docked-plan-slot" data-open={shown ? 'true' : 'false'} className={`corvi-collapse ${shown ? 'corvi-collapse-open' : ''}`}>
      <div className="min-h-0 overflow-hidden">{shown && <div className="mb-2">{plan.card(() => setClosedFor(plan.planId))}</div>}</div>
    </div>
  );
}

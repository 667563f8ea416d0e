// @vitest-environment jsdom
import { act, cleanup, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { DockedPlanSlot } from '../composer/DockedPlan';
import type { PlanUpdatedEvent } from '../conversation/model';
import { PlanCard } from '../thread/ToolViews';

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const plan = (planId: string, done: boolean): PlanUpdatedEvent => ({
  type: 'plan.updated',
  planId,
  title: 'Build the intro',
  steps: [{ id: '1', label: 'Make the title', status: done ? 'completed' : 'in_progress', state: done ? 'completed' : 'in_progress' }],
});

function Slot({ latest }: { latest: PlanUpdatedEvent }) {
  const complete = latest.steps.every((step) => step.status === 'completed');
  return (
    <DockedPlanSlot
      plan={{
        planId: latest.planId!,
        complete,
        card: (onFaded) => <PlanCard plan={latest} tools={[]} variant="docked" now={0} onFaded={onFaded} />,
      }}
    />
  );
}

describe('the docked plan', () => {
  it('collapses when done, fades at 4 s, closes its slot at 4.2 s and opens again for a new plan', () => {
    vi.useFakeTimers();
    const view = render(<Slot latest={plan('p-1', false)} />);
    const card = () => screen.queryByTestId('docked-plan');
    const slotOpen = () => screen.getByTestId('docked-plan-slot').dataset.open;
    expect(card()?.dataset.planStatus).toBe('in_progress');
    view.rerender(<Slot latest={plan('p-1', true)} />);
    expect(screen.getByRole('button', { expanded: false })).toBeTruthy();
    act(() => void vi.advanceTimersByTime(3999));
    expect(card()?.hasAttribute('inert')).toBe(false);
    act(() => void vi.advanceTimersByTime(1));
    expect(card()?.hasAttribute('inert')).toBe(true);
    expect(slotOpen()).toBe('true');
    act(() => void vi.advanceTimersByTime(200));
    expect(card()).toBeNull();
    expect(slotOpen()).toBe('false');
    view.rerender(<Slot latest={plan('p-2', true)} />);
    expect(slotOpen()).toBe('true');
    expect(card()).not.toBeNull();
  });
});

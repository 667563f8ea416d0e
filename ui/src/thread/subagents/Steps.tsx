// A collaborator's steps: one row per tool call it made (its details built
// only while open), "Resumed" dividers, and the first 12 until asked for all.
import { useState } from 'react';
import type { SubagentRecord, SubagentStep, ThreadToolRecord } from '../../conversation/model';
import { toolDisplayTitle } from '../../conversation/toolTitles';
import { useLocale, useTranslate } from '../../foundation/locale';
import { Icon } from '../../primitives/Icon';
import { StatusIcon, ToolDetails } from '../ToolViews';
import { shownStepStatus } from './agents';

const FIRST_STEPS = 12;

function stepTool(step: SubagentStep, label: string, status: 'running' | 'completed' | 'failed'): ThreadToolRecord {
  return {
    call: { id: step.id, name: step.toolName, displayName: label, arguments: step.arguments },
    status,
    ...(step.output !== undefined ? { result: { summary: '', output: step.output } } : {}),
    ...(step.error !== undefined ? { error: { title: '', message: step.error, ...(step.output !== undefined ? { output: step.output } : {}) } } : {}),
  };
}

export function StepRow({ step, label, agent, now }: { step: SubagentStep; label: string; agent: SubagentRecord; now: number }) {
  const tr = useTranslate();
  const [open, setOpen] = useState(false);
  const status = shownStepStatus(step, agent);
  if (status === 'resumed') {
    return (
      <li data-testid="subagent-step" data-status="resumed" className="flex items-center gap-2 py-1 text-label-sm text-on-surface-variant">
        <span className="h-px flex-1 bg-outline-variant/60" aria-hidden="true" />
        <span>{[tr('thread.subagent.resumed'), step.arguments].filter(Boolean).join(' · ')}</span>
        <span className="h-px flex-1 bg-outline-variant/60" aria-hidden="true" />
      </li>
    );
  }
  return (
    <li data-testid="subagent-step" data-status={status}>
      <button
        type="button"
        aria-expanded={open}
        onClick={() => setOpen(!open)}
        className="corvi-press flex w-full items-center gap-2 rounded-md px-1 py-0.5 text-left text-body-sm text-on-surface hover:bg-surface-container-high"
      >
        <StatusIcon status={status} recovered={status === 'failed' && agent.status === 'completed'} />
        <span className="min-w-0 flex-1 truncate">{label}</span>
        <Icon name={open ? 'expand_less' : 'expand_more'} className="!text-[16px] text-on-surface-variant" />
      </button>
      {open && (
        <div className="pb-1 pl-7">
          <ToolDetails tool={stepTool(step, label, status)} now={now} showPayload developerMode={false} />
        </div>
      )}
    </li>
  );
}

// `all` lists every step (the record dialog); otherwise the first 12 until the user asks.
export function StepList({ agent, now, all = false }: { agent: SubagentRecord; now: number; all?: boolean }) {
  const tr = useTranslate();
  const locale = useLocale();
  const [showAll, setShowAll] = useState(all);
  const steps = agent.steps ?? [];
  const shown = showAll ? steps : steps.slice(0, FIRST_STEPS);
  return (
    <>
      <ol data-testid="subagent-steps" className="flex flex-col">
        {shown.map((step) => (
          <StepRow key={step.id} step={step} label={toolDisplayTitle(step.toolName, locale)} agent={agent} now={now} />
        ))}
      </ol>
      {!showAll && steps.length > FIRST_STEPS && (
        <button type="button" onClick={() => setShowAll(true)} className="self-start text-label-sm text-primary hover:underline">
          {tr('thread.subagent.showAllSteps', { count: steps.length })}
        </button>
      )}
    </>
  );
}

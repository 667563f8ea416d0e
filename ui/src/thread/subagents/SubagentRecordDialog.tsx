// A collaborator's full record in a side sheet: who it is, its model, state
// and running time, its task as given, every step, and its report as written.
import { useId } from 'react';
import type { SubagentRecord } from '../../conversation/model';
import { useTranslate } from '../../foundation/locale';
import { Icon } from '../../primitives/Icon';
import { Modal } from '../../primitives/Modal';
import { MarkdownView } from '../Markdown';
import { modelLabel, nameOf, roleOf, runningTime, STATE_KEYS } from './agents';
import { StepList } from './Steps';

export interface SubagentRecordDialogProps {
  agent: SubagentRecord;
  now: number;
  open: boolean;
  onClose: () => void;
  onExited?: () => void;
}

function Section({ title, children }: { title: string; children: React.ReactNode }) {
  return (
    <section className="flex flex-col gap-1.5">
      <h3 className="text-label-md font-medium text-on-surface-variant">{title}</h3>
      {children}
    </section>
  );
}

export function SubagentRecordDialog({ agent, now, open, onClose, onExited }: SubagentRecordDialogProps) {
  const tr = useTranslate();
  const titleId = useId();
  const running = agent.status === 'running';
  const facts: [string, string][] = [
    [tr('thread.subagent.record.model'), modelLabel(agent.model) ?? tr('thread.subagent.record.unknownModel')],
    [tr('thread.subagent.record.status'), tr(STATE_KEYS[agent.status])],
    [tr('thread.subagent.record.duration'), runningTime(agent, now)],
  ];
  return (
    <Modal open={open} onClose={onClose} onExited={onExited} titleId={titleId} className="corvi-subagent-record" testId="subagent-record">
      <header className="flex items-start gap-3 border-b border-outline-variant/60 p-4">
        <div className="min-w-0 flex-1">
          <h2 id={titleId} className="truncate text-title-md font-medium text-on-surface">
            {tr('thread.subagent.record.title', { name: nameOf(agent) })}
          </h2>
          <p className="text-body-sm text-on-surface-variant">{tr(`thread.subagent.role.${roleOf(agent.agentType)}`)}</p>
          <dl className="mt-2 flex flex-wrap gap-x-5 gap-y-1 text-body-sm">
            {facts.map(([label, value]) => (
              <div key={label} className="flex gap-1.5">
                <dt className="text-on-surface-variant">{label}</dt>
                <dd className="text-on-surface">{value}</dd>
              </div>
            ))}
          </dl>
        </div>
        <button
          type="button"
          autoFocus
          aria-label={tr('common.close')}
          onClick={onClose}
          className="corvi-press grid size-8 shrink-0 place-items-center rounded-full text-on-surface-variant hover:bg-surface-container-high"
        >
          <Icon name="close" className="!text-[18px]" />
        </button>
      </header>
      <div className="flex min-h-0 flex-1 flex-col gap-4 overflow-y-auto p-4">
        <details open className="flex flex-col gap-1.5">
          <summary className="cursor-pointer text-label-md font-medium text-on-surface-variant">{tr('thread.subagent.record.task')}</summary>
          <p className="select-text whitespace-pre-wrap break-words pt-1.5 text-body-sm text-on-surface">{agent.brief ?? agent.task}</p>
        </details>
        <Section title={tr('thread.subagent.record.steps')}>
          {(agent.steps ?? []).length > 0 ? (
            <StepList agent={agent} now={now} all />
          ) : (
            <p className="text-body-sm text-on-surface-variant">{tr('thread.subagent.noSteps')}</p>
          )}
        </Section>
        <Section title={tr('thread.subagent.record.report')}>
          {!running && agent.summary ? (
            <MarkdownView text={agent.summary} />
          ) : (
            <p className="text-body-sm text-on-surface-variant">{tr('thread.subagent.record.noReport')}</p>
          )}
        </Section>
      </div>
    </Modal>
  );
}

// The agent a record dialog shows: the conversation's background agents
// first, then the thread's subagents, then the last one the turns mention.
export function findRecordAgent(
  id: string,
  backgroundAgents: readonly SubagentRecord[],
  subagents: readonly SubagentRecord[],
  turns: readonly { subagents: readonly SubagentRecord[]; notificationAgents: readonly SubagentRecord[] }[],
): SubagentRecord | undefined {
  return (
    backgroundAgents.find((agent) => agent.id === id) ??
    subagents.find((agent) => agent.id === id) ??
    turns.flatMap((turn) => [...turn.subagents, ...turn.notificationAgents]).findLast((agent) => agent.id === id)
  );
}

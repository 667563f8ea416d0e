// The collaborators of a turn as pills: a foreground collaborator's pill with
// its live status beside it, a background one's native disclosure, and the
// notice that announces finished background work at the top of a later turn.
import { createContext, type ReactNode, useContext, useState } from 'react';
import type { SubagentRecord } from '../../conversation/model';
import { toolDisplayTitle } from '../../conversation/toolTitles';
import { type Translate, useLocale, useTranslate } from '../../foundation/locale';
import { Avatar, type SubagentState } from '../../avatar/Avatar';
import { MarkdownView } from '../Markdown';
import { StatusMatrix } from '../StatusMatrix';
import { cleanText, failureReason, isWaiting, modelLabel, nameOf, roleOf, runningTime, runningTool, STATE_KEYS } from './agents';
import { StepList } from './Steps';

// Opens the record dialog of the collaborator with this id; the thread provides it.
export const OpenSubagentRecord = createContext<(id: string) => void>(() => {});

export function reasonText(tr: Translate, agent: SubagentRecord): string {
  const reason = failureReason(agent);
  return 'key' in reason ? tr(reason.key) : reason.text;
}

const roleName = (tr: Translate, agent: SubagentRecord) => tr(`thread.subagent.role.${roleOf(agent.agentType)}`);

type Dot = 'waiting' | 'error' | 'success';
const DOT_COLOUR: Record<Dot, string> = { waiting: 'bg-tertiary', error: 'bg-error', success: 'bg-success' };

// The role's figure at 20 px with a spinning ring while it runs, else an optional state dot.
function AgentFace({ agent, state, ring, dot }: { agent: SubagentRecord; state: SubagentState; ring: boolean; dot?: Dot }) {
  return (
    <span className="relative inline-grid size-5 shrink-0 place-items-center">
      <Avatar role={agent.agentType} size={20} state={state} />
      {ring && (
        <span
          data-testid="agent-running-ring"
          aria-hidden="true"
          className="corvi-avatar-ring absolute -inset-[3px] rounded-full border-[1.5px] border-primary border-r-transparent"
        />
      )}
      {!ring && dot && (
        <span aria-hidden="true" className={`absolute -bottom-px -right-px size-2 rounded-full ring-2 ring-surface ${DOT_COLOUR[dot]}`} />
      )}
    </span>
  );
}

function RecordButton({ agent, title, children }: { agent: SubagentRecord; title?: string; children: ReactNode }) {
  const tr = useTranslate();
  const openRecord = useContext(OpenSubagentRecord);
  return (
    <button
      type="button"
      aria-label={tr('thread.subagent.record.open', { name: nameOf(agent) })}
      title={title}
      onClick={() => openRecord(agent.id)}
      className="corvi-press grid shrink-0 place-items-center rounded-full"
    >
      {children}
    </button>
  );
}

// Steps (or "No steps reported yet." while it runs, and for a background
// collaborator at any time) and, once it ended, its cleaned report.
function PillBody({ agent, now, background = false }: { agent: SubagentRecord; now: number; background?: boolean }) {
  const tr = useTranslate();
  const running = agent.status === 'running';
  const report = running ? undefined : cleanText(agent.summary);
  const steps = agent.steps ?? [];
  return (
    <div data-testid="subagent-pill-body" className="flex flex-col gap-1.5 px-2 pb-2 pt-1">
      {steps.length > 0 ? (
        <StepList agent={agent} now={now} />
      ) : (
        (running || background) && <p className="text-body-sm text-on-surface-variant">{tr('thread.subagent.noSteps')}</p>
      )}
      {report && <MarkdownView text={report} className="text-on-surface-variant" />}
    </div>
  );
}

export function ForegroundPill({ agent, now, waiting }: { agent: SubagentRecord; now: number; waiting: boolean }) {
  const tr = useTranslate();
  const locale = useLocale();
  const [open, setOpen] = useState(false);
  const running = agent.status === 'running';
  const name = nameOf(agent);
  const role = roleName(tr, agent);
  const identity = tr('thread.subagent.identity', { name, role });
  const badges = [
    modelLabel(agent.model),
    agent.resumed ? tr('thread.subagent.resumed') : agent.partial ? tr('thread.subagent.partial') : undefined,
    agent.background === undefined ? undefined : tr(agent.background ? 'thread.subagent.background' : 'thread.subagent.foreground'),
    agent.status === 'completed' ? runningTime(agent, now) : undefined,
  ].filter((badge): badge is string => !!badge);
  const tool = running && !waiting ? runningTool(agent) : undefined;
  const toolName = tool ? toolDisplayTitle(tool, locale) : undefined;
  const label = [identity, ...(badges.length > 0 ? [badges.join(' · ')] : []), tr(STATE_KEYS[waiting ? 'waiting' : agent.status]), toolName]
    .filter(Boolean)
    .join(' · ');
  const inline = waiting
    ? tr('thread.subagent.waiting')
    : toolName
      ? tr('thread.subagent.step', { name: role, step: toolName })
      : tr(`thread.subagent.active.${roleOf(agent.agentType)}`);
  const avatarState: SubagentState = waiting || agent.status === 'failed' || agent.status === 'stopped' ? 'idle' : agent.status;
  return (
    <div data-testid="subagent-pill" data-status={waiting ? 'waiting' : agent.status} className="flex w-full flex-col">
      <div className="flex min-w-0 items-center gap-2">
        <div
          data-testid="subagent-status-row"
          className="flex min-w-0 items-center gap-1.5 rounded-full border border-outline-variant/60 bg-surface-container-low py-0.5 pl-1 pr-2.5"
          style={{ maxWidth: running ? '55%' : 280 }}
        >
          <RecordButton agent={agent}>
            <AgentFace agent={agent} state={avatarState} ring={running && !waiting} dot={waiting ? 'waiting' : agent.status === 'failed' ? 'error' : undefined} />
          </RecordButton>
          <button
            type="button"
            data-subagent-origin={agent.id}
            aria-expanded={open}
            aria-label={label}
            title={label}
            onClick={() => setOpen(!open)}
            className="min-w-0 truncate text-left text-label-md text-on-surface"
          >
            {identity}
            {badges.length > 0 && <span className="text-on-surface-variant">{` · ${badges.join(' · ')}`}</span>}
          </button>
        </div>
        {running && (
          <span data-testid="subagent-inline-status" className="flex min-w-0 items-center gap-1.5 text-body-sm text-on-surface-variant">
            <StatusMatrix state={waiting ? 'stopped' : 'running'} />
            <span className="truncate">{inline}</span>
            <span className="shrink-0 tabular-nums">{runningTime(agent, now)}</span>
          </span>
        )}
      </div>
      {open && <PillBody agent={agent} now={now} />}
    </div>
  );
}

export function BackgroundPill({ agent, now }: { agent: SubagentRecord; now: number }) {
  const tr = useTranslate();
  const [open, setOpen] = useState(false);
  const running = agent.status === 'running';
  const ended = agent.status === 'failed' || agent.status === 'stopped';
  const name = nameOf(agent);
  const detail = ended ? reasonText(tr, agent) : cleanText(agent.task);
  // The avatar button lies over the summary line rather than inside it: a
  // summary holds no other control.
  return (
    <div className="relative w-full">
      <div className="absolute left-2 top-1.5 z-10">
        <RecordButton agent={agent} title={`${name} · ${modelLabel(agent.model) ?? 'Corvi-Lite'}`}>
          <AgentFace
            agent={agent}
            state={running ? 'running' : agent.status === 'completed' ? 'completed' : 'idle'}
            ring={running}
            dot={ended ? 'error' : 'success'}
          />
        </RecordButton>
      </div>
      <details
        data-testid="subagent-pill"
        data-status={agent.status}
        data-subagent-origin={agent.id}
        onToggle={(event) => setOpen(event.currentTarget.open)}
        className="w-full rounded-xl border border-outline-variant/60 bg-surface-container-low"
      >
        <summary className="flex cursor-pointer list-none items-center gap-1.5 py-1 pl-9 pr-2 text-body-sm text-on-surface-variant [&::-webkit-details-marker]:hidden">
          <span className="min-w-0 flex-1 truncate">
            <span className="font-medium text-on-surface">{name}</span>
            {ended && ` ${tr(agent.status === 'stopped' ? 'thread.background.stopped' : 'thread.background.failed')}`}
            {(agent.resumed || detail) && ' · '}
            {agent.resumed && `${tr('thread.subagent.resumed')}${detail ? ' · ' : ''}`}
            {detail}
          </span>
          {!ended && (
            <span className="flex shrink-0 items-center gap-1.5 tabular-nums">
              {running && <span>{tr('thread.subagent.background')}</span>}
              <span>{runningTime(agent, now)}</span>
            </span>
          )}
        </summary>
        {open && <PillBody agent={agent} now={now} background />}
      </details>
    </div>
  );
}

// One row with a pill for every collaborator of a turn.
export function SubagentPills({ agents, now, questionPending }: { agents: readonly SubagentRecord[]; now: number; questionPending: boolean }) {
  return (
    <div data-testid="subagent-row" className="flex flex-col gap-1.5">
      {agents.map((agent) =>
        agent.background ? (
          <BackgroundPill key={agent.id} agent={agent} now={now} />
        ) : (
          <ForegroundPill key={agent.id} agent={agent} now={now} waiting={isWaiting(agent, questionPending)} />
        ),
      )}
    </div>
  );
}

export function BackgroundNotice({ agent, now }: { agent: SubagentRecord; now: number }) {
  const tr = useTranslate();
  const completed = agent.status === 'completed';
  const detail = completed ? cleanText(agent.task) : reasonText(tr, agent);
  return (
    <div
      data-testid="background-agent-notice"
      data-subagent-notification={agent.id}
      className="flex items-center gap-2 rounded-lg px-1 py-0.5 text-body-sm text-on-surface-variant"
    >
      <AgentFace agent={agent} state={completed ? 'completed' : 'idle'} ring={false} dot={completed ? 'success' : 'error'} />
      <span className="min-w-0 truncate">
        <strong className="font-medium text-on-surface">{nameOf(agent)}</strong>
        {` ${tr(completed ? 'thread.background.completed' : 'thread.background.failed')}`}
        {detail && ` · ${detail}`}
      </span>
      <span aria-hidden="true" className="h-px min-w-4 flex-1 bg-outline-variant/60" />
      <span className="shrink-0 tabular-nums">{runningTime(agent, now)}</span>
    </div>
  );
}

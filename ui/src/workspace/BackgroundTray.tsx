// The top bar's background-task tray: a button with the running count and an
// unread mark, and a panel listing the tasks; choosing one jumps to it.
import { type KeyboardEvent, useEffect, useRef, useState } from 'react';
import { Avatar } from '../avatar/Avatar';
import type { SubagentRecord } from '../conversation/model';
import { useTranslate } from '../foundation/locale';
import { Tooltip } from '../primitives/Tooltip';
import { useWorkspaceStore } from '../stores/workspace';
import { nameOf, roleOf, runningTime } from '../thread/subagents/agents';
import { reasonText } from '../thread/subagents/SubagentPills';

export function trayTasks(agents: readonly SubagentRecord[] | undefined): SubagentRecord[] {
  return (agents ?? []).filter((agent) => agent.background && (agent.status === 'running' || !agent.seen));
}

const ended = (agent: SubagentRecord) => agent.status === 'failed' || agent.status === 'stopped';

export function BackgroundTray({
  tasks,
  replyStopped,
  onChoose,
}: {
  tasks: readonly SubagentRecord[];
  replyStopped: boolean;
  onChoose: (agent: SubagentRecord) => void;
}) {
  const tr = useTranslate();
  const [open, setOpen] = useState(false);
  const [now, setNow] = useState(Date.now);
  const [stopping, setStopping] = useState(false);
  const root = useRef<HTMLDivElement>(null);
  const button = useRef<HTMLButtonElement>(null);
  const running = tasks.filter((agent) => agent.status === 'running').length;
  const unread = tasks.filter((agent) => agent.status !== 'running');
  const unfinished = unread.some((agent) => agent.status !== 'completed');

  useEffect(() => {
    if (tasks.length === 0) setOpen(false);
  }, [tasks.length]);
  useEffect(() => {
    if (!open) return;
    const press = (event: PointerEvent) => {
      if (!root.current?.contains(event.target as Node)) setOpen(false);
    };
    document.addEventListener('pointerdown', press);
    const timer = running > 0 ? setInterval(() => setNow(Date.now()), 1000) : undefined;
    return () => {
      document.removeEventListener('pointerdown', press);
      clearInterval(timer);
    };
  }, [open, running]);

  const onKeyDown = (event: KeyboardEvent) => {
    if (event.key !== 'Escape' || !open) return;
    event.stopPropagation();
    setOpen(false);
    button.current?.focus();
  };
  const choose = (agent: SubagentRecord) => {
    setOpen(false);
    onChoose(agent);
  };
  const stopAll = () => {
    setStopping(true);
    void useWorkspaceStore
      .getState()
      .stopAllBackgroundAgents()
      .catch(() => {})
      .finally(() => setStopping(false));
  };

  return (
    <div ref={root} className="relative" data-corvi-no-drag onKeyDown={onKeyDown}>
      <button
        ref={button}
        type="button"
        data-testid="background-tray-button"
        aria-expanded={open}
        onClick={() => {
          setNow(Date.now());
          setOpen(!open);
        }}
        className="corvi-press flex items-center gap-1.5 rounded-full border border-outline-variant/60 px-2.5 py-1 text-label-md text-on-surface hover:bg-surface-container-high"
      >
        {running > 0 && <span className="corvi-ring text-primary" aria-hidden="true" />}
        <span className="max-w-64 truncate">
          {replyStopped && running > 0 ? tr('thread.background.replyStopped', { count: running }) : tr('thread.background.title')}
        </span>
        <span aria-label={tr('thread.background.running', { count: running })} className="tabular-nums text-on-surface-variant">
          {running}
        </span>
        {unread.length > 0 && (
          <span
            role="img"
            aria-label={tr(unfinished ? 'thread.background.unreadFailed' : 'thread.background.unreadCompleted')}
            className={`h-2 w-2 rounded-full ${unfinished ? 'bg-error' : 'bg-success'}`}
          />
        )}
      </button>
      {open && (
        <section
          role="region"
          aria-label={tr('thread.background.title')}
          data-testid="background-agent-tray"
          style={{ width: 'min(320px, calc(100vw - 24px))' }}
          className="corvi-popover corvi-popover-open absolute top-full right-0 z-40 mt-2 flex flex-col rounded-xl border border-outline-variant/60 bg-surface-container shadow-overlay"
        >
          <header className="px-3 pt-3 pb-2 text-label-md text-on-surface">
            {tr('thread.background.title')} · {tr('thread.background.running', { count: running })}
            {unread.length > 0 && ` · ${tr('thread.background.unread', { count: unread.length })}`}
          </header>
          <ul className="max-h-80 overflow-y-auto px-1">
            {tasks.map((agent) => (
              <li key={agent.id}>
                <Tooltip content={tr('thread.background.jump')}>
                  <div
                    role="link"
                    tabIndex={0}
                    data-testid="background-tray-row"
                    onClick={() => choose(agent)}
                    onKeyDown={(event) => {
                      if (event.key === 'Enter' || event.key === ' ') {
                        event.preventDefault();
                        choose(agent);
                      }
                    }}
                    className="flex cursor-pointer gap-2 rounded-lg px-2 py-2 outline-none hover:bg-surface-container-high focus-visible:ring-2 focus-visible:ring-primary/60"
                  >
                    <span className="relative shrink-0">
                      <Avatar role={roleOf(agent.agentType)} size={28} state={agent.status === 'running' ? 'running' : 'idle'} />
                      {agent.status !== 'running' && (
                        <span className={`absolute right-0 bottom-0 h-2 w-2 rounded-full ${ended(agent) ? 'bg-error' : 'bg-success'}`} />
                      )}
                    </span>
                    <span className="flex min-w-0 flex-1 flex-col gap-0.5">
                      <span className="flex items-center gap-1 text-label-md text-on-surface">
                        <span className="truncate">{nameOf(agent)}</span>
                        <span className="text-label-sm text-on-surface-variant">{agent.model === 'corvi-pro' ? 'Pro' : 'Lite'}</span>
                        <span className="ml-auto shrink-0 text-label-sm text-on-surface-variant">
                          {agent.status === 'running'
                            ? runningTime(agent, now)
                            : ended(agent)
                              ? tr('thread.background.failed')
                              : tr('thread.subagent.completed')}
                        </span>
                      </span>
                      <span className="truncate text-body-sm text-on-surface-variant">
                        {agent.resumed && `${tr('thread.subagent.resumed')} · `}
                        {agent.task}
                      </span>
                      {agent.status === 'running' && (
                        <span className="h-0.5 w-full overflow-hidden rounded bg-outline-variant/40">
                          <span className="corvi-background-progress block h-full w-1/4 bg-primary" />
                        </span>
                      )}
                      {ended(agent) && <span className="text-body-sm text-error">{reasonText(tr, agent)}</span>}
                    </span>
                  </div>
                </Tooltip>
              </li>
            ))}
          </ul>
          <footer className="flex items-center gap-2 border-t border-outline-variant/60 px-3 py-2 text-body-sm text-on-surface-variant">
            <span className="flex-1">{tr('thread.background.hint')}</span>
            {running > 0 && replyStopped && (
              <button type="button" disabled={stopping} onClick={stopAll} className="text-label-md text-error disabled:opacity-50">
                {tr('thread.background.stopAll')}
              </button>
            )}
          </footer>
        </section>
      )}
    </div>
  );
}


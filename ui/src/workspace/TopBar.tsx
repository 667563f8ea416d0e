// The main column's top bar: the conversation title (click to rename), the
// background-task tray, the After Effects status and the settings button.
// Pressing its empty parts drags the window.
import { type KeyboardEvent, useEffect, useRef, useState } from 'react';
import type { SubagentRecord } from '../conversation/model';
import { useTranslate } from '../foundation/locale';
import { dragFromPress } from '../foundation/window';
import { Icon } from '../primitives/Icon';
import { Tooltip } from '../primitives/Tooltip';
import { useWorkspaceStore } from '../stores/workspace';
import { BackgroundTray, trayTasks } from './BackgroundTray';
import type { SettingsTab } from './routing';

export interface TopBarProps {
  // The conversation shown: its title field and tray start afresh when it
  // changes, while the bar itself stays, so a press across the change lands.
  conversationId: string;
  title: string;
  backgroundAgents?: SubagentRecord[];
  replyStopped: boolean;
  onOpenSettings: (tab: SettingsTab) => void;
  onBackgroundTask: (agent: SubagentRecord) => void;
}

export function TopBar({ conversationId, title, backgroundAgents, replyStopped, onOpenSettings, onBackgroundTask }: TopBarProps) {
  const tr = useTranslate();
  const status = useWorkspaceStore((state) => state.runtimeStatus);
  const connected = status.aeConnection === 'connected';
  const tasks = trayTasks(backgroundAgents);
  return (
    <header
      data-testid="workspace-top-bar"
      data-corvi-drag-region
      onMouseDown={(event) => dragFromPress(event)}
      className="sticky top-0 z-30 flex h-12 shrink-0 items-center gap-2 bg-background px-4"
    >
      <TitleField key={conversationId} title={title} />
      <div data-corvi-drag-region className="h-full min-w-4 flex-1" />
      {tasks.length > 0 && <BackgroundTray key={`tray:${conversationId}`} tasks={tasks} replyStopped={replyStopped} onChoose={onBackgroundTask} />}
      <Tooltip content={tr('workspace.topBar.refreshAe')}>
        <button
          type="button"
          data-testid="ae-status"
          data-corvi-no-drag
          onClick={() => (connected ? void useWorkspaceStore.getState().refreshRuntimeStatus() : onOpenSettings('ae'))}
          className="corvi-press flex items-center gap-1.5 rounded-full px-2.5 py-1 text-label-md text-on-surface hover:bg-surface-container-high"
        >
          <span className={`h-2 w-2 rounded-full ${connected ? 'bg-success' : 'bg-outline'}`} aria-hidden="true" />
          <span className="max-w-48 truncate">{status.label || tr('workspace.topBar.aeConnected')}</span>
        </button>
      </Tooltip>
      <Tooltip content={tr('workspace.topBar.settings')}>
        <button
          type="button"
          data-testid="open-settings"
          data-corvi-no-drag
          aria-label={tr('workspace.topBar.settings')}
          onClick={() => onOpenSettings('general')}
          className="corvi-press flex h-8 w-8 items-center justify-center rounded-md text-on-surface-variant hover:bg-surface-container-high"
        >
          <Icon name="settings" />
        </button>
      </Tooltip>
    </header>
  );
}

function TitleField({ title }: { title: string }) {
  const tr = useTranslate();
  const [editing, setEditing] = useState(false);
  const [value, setValue] = useState(title);
  const field = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (!editing) setValue(title);
  }, [title, editing]);
  useEffect(() => {
    if (!editing) return;
    const timer = setTimeout(() => {
      field.current?.focus();
      field.current?.select();
    }, 20);
    return () => clearTimeout(timer);
  }, [editing]);
  const commit = () => {
    const next = value.trim();
    setEditing(false);
    if (next && next !== title) void useWorkspaceStore.getState().renameActiveSession(next).catch(() => {});
    else setValue(title);
  };
  const onKeyDown = (event: KeyboardEvent) => {
    if (event.key === 'Enter') field.current?.blur();
    else if (event.key === 'Escape') {
      setValue(title);
      setEditing(false);
    }
  };
  const width = { maxWidth: 'min(420px, 36vw)' };
  if (editing)
    return (
      <input
        ref={field}
        data-testid="top-bar-title-input"
        aria-label={tr('workspace.topBar.titleLabel')}
        value={value}
        style={width}
        onChange={(event) => setValue(event.target.value)}
        onBlur={commit}
        onKeyDown={onKeyDown}
        className="rounded-md border border-outline-variant bg-surface-container-lowest px-2 py-1 text-title-sm text-on-surface outline-none"
      />
    );
  return (
    <Tooltip content={tr('workspace.topBar.rename')}>
      <button
        type="button"
        data-testid="top-bar-title"
        // The visible title stays part of the name, as speech input needs.
        aria-label={`${tr('workspace.topBar.rename')}: ${title}`}
        style={width}
        onClick={() => setEditing(true)}
        className="truncate rounded-md px-2 py-1 text-left text-title-sm text-on-surface hover:bg-surface-container-high"
      >
        {title}
      </button>
    </Tooltip>
  );
}

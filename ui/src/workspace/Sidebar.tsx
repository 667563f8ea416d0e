// The workspace's left column: window buttons and feedback, search, the After
// Effects project card, the conversations with their marks, menu and inline
// rename, the export toast, and the footer with the account button, the
// low-balance nudge and the update button.
import { useVirtualizer } from '@tanstack/react-virtual';
import { type KeyboardEvent, useEffect, useRef, useState } from 'react';
import { Avatar } from '../avatar/Avatar';
import { revealInFolder } from '../foundation/commands';
import { useTranslate } from '../foundation/locale';
import { ContextMenu } from '../primitives/ContextMenu';
import { Icon } from '../primitives/Icon';
import { Tooltip } from '../primitives/Tooltip';
import { useWorkspaceStore } from '../stores/workspace';
import { useOverlayStore } from '../app/overlays';
import { copyText } from './clipboard';
import { accountInitial, projectTitle, type SessionRow, sessionRows, showsNudge } from './sidebarModel';
import { UpdateButton, type UpdateStatus } from './UpdateButton';
import { useWindowWidth } from './useWindowWidth';
import { WindowButtons } from './WindowButtons';
import aeLogo from './aeLogo.svg';

export interface SidebarProps {
  accountName: string;
  avatarUrl?: string;
  balance?: { value?: number; threshold: number };
  update: UpdateStatus;
  onInstallUpdate: () => void;
  onRestartUpdate: () => void;
  onFeedback: () => void;
  onAccount: () => void;
}

type Toast = { status: 'working' } | { status: 'done'; path: string } | { status: 'failed'; message?: string };

const NARROW = 640;

export function Sidebar(props: SidebarProps) {
  const tr = useTranslate();
  const width = useWindowWidth();
  const sessions = useWorkspaceStore((state) => state.sessions);
  const activeId = useWorkspaceStore((state) => state.activeSessionId);
  const search = useWorkspaceStore((state) => state.searchQuery);
  const [renaming, setRenaming] = useState<string>();
  const [toast, setToast] = useState<Toast>();
  const rows = sessionRows(sessions, activeId, search);
  const store = useWorkspaceStore.getState;

  const exportRow = async (id: string) => {
    setToast({ status: 'working' });
    try {
      const answer = await store().exportSession(id);
      if (answer?.cancelled) setToast(undefined);
      else if (answer?.path) setToast({ status: 'done', path: answer.path });
      else setToast(undefined);
    } catch (error) {
      setToast({ status: 'failed', message: error instanceof Error ? error.message : undefined });
    }
  };
  const copyId = (text: string) =>
    copyText(text).catch((error: unknown) =>
      window.alert(`${tr('sidebar.copyIdFailed')}\n${error instanceof Error ? error.message : String(error)}`),
    );

  return (
    <aside
      data-testid="sidebar"
      style={{ width: width < NARROW ? 150 : 260 }}
      className="flex h-full shrink-0 flex-col border-r border-outline-variant/60 bg-surface-container-low"
    >
      <div data-corvi-drag-region className="flex h-12 shrink-0 items-center justify-between px-4">
        <WindowButtons />
        <Tooltip content={tr('sidebar.feedback.title')}>
          <button
            type="button"
            data-corvi-no-drag
            aria-label={tr('sidebar.feedback.open')}
            onClick={props.onFeedback}
            className="corvi-press flex h-7 w-7 items-center justify-center rounded-md text-on-surface-variant hover:bg-surface-container-high"
          >
            <Icon name="chat_bubble" className="!text-[18px]" />
          </button>
        </Tooltip>
      </div>
      <div className="px-3 pb-2">
        <input
          type="search"
          data-testid="sidebar-search"
          aria-label={tr('sidebar.searchPlaceholder')}
          placeholder={tr('sidebar.searchPlaceholder')}
          value={search}
          onChange={(event) => store().setSearchQuery(event.target.value)}
          className="w-full rounded-md border border-outline-variant bg-surface-container-lowest px-2 py-1 text-body-md text-on-surface outline-none focus-visible:ring-2 focus-visible:ring-primary/60"
        />
      </div>
      <Section title={tr('sidebar.section.project')}>
        <ProjectCard />
      </Section>
      <Section
        title={tr('sidebar.section.conversations')}
        action={
          <Tooltip content={tr('sidebar.newConversation')}>
            <button
              type="button"
              data-testid="new-conversation"
              aria-label={tr('sidebar.newConversation')}
              onClick={() => store().createSession()}
              className="corvi-press flex h-6 w-6 items-center justify-center rounded-md text-on-surface-variant hover:bg-surface-container-high"
            >
              <Icon name="add" className="!text-[18px]" />
            </button>
          </Tooltip>
        }
      />
      <SessionList
        rows={rows}
        activeId={activeId}
        renaming={renaming}
        onRename={setRenaming}
        onExport={(id) => void exportRow(id)}
        onCopyId={(text) => void copyId(text)}
      />
      {toast && <ExportToast toast={toast} onDismiss={() => setToast(undefined)} />}
      <footer className="flex shrink-0 items-center gap-2 border-t border-outline-variant/60 px-3 py-2">
        <AccountButton name={props.accountName} avatarUrl={props.avatarUrl} onClick={props.onAccount} />
        {props.balance && showsNudge(props.balance.value, props.balance.threshold) && (
          <Nudge balance={props.balance.value ?? 0} />
        )}
        <span className="flex-1" />
        <UpdateButton status={props.update} wide={width >= NARROW} onInstall={props.onInstallUpdate} onRestart={props.onRestartUpdate} />
      </footer>
    </aside>
  );
}

const ROW_HEIGHT = 34;

// Only the rows in view are drawn, so a long history costs nothing while typing a search.
function SessionList({
  rows,
  activeId,
  renaming,
  onRename,
  onExport,
  onCopyId,
}: {
  rows: SessionRow[];
  activeId: string;
  renaming: string | undefined;
  onRename: (id: string | undefined) => void;
  onExport: (id: string) => void;
  onCopyId: (text: string) => void;
}) {
  const tr = useTranslate();
  const scroller = useRef<HTMLElement>(null);
  const virtualizer = useVirtualizer({
    count: rows.length,
    getScrollElement: () => scroller.current,
    estimateSize: () => ROW_HEIGHT,
    overscan: 8,
    initialRect: { width: 260, height: 800 },
    getItemKey: (index) => rows[index]!.id,
  });
  return (
    <nav ref={scroller} aria-label={tr('sidebar.section.conversations')} className="min-h-0 flex-1 overflow-y-auto px-2 pb-2">
      {rows.length === 0 && <p className="px-2 py-1 text-body-sm text-on-surface-variant">{tr('sidebar.noMatches')}</p>}
      <ul className="relative" style={{ height: virtualizer.getTotalSize() }}>
        {virtualizer.getVirtualItems().map((item) => {
          const row = rows[item.index]!;
          return (
            <li key={row.id} className="absolute inset-x-0" style={{ top: item.start, height: ROW_HEIGHT }}>
              {renaming === row.id ? (
                <RenameField row={row} onDone={() => onRename(undefined)} />
              ) : (
                <Row
                  row={row}
                  active={row.id === activeId}
                  onRename={() => onRename(row.id)}
                  onExport={() => onExport(row.id)}
                  onCopyId={() => onCopyId(row.copyId)}
                />
              )}
            </li>
          );
        })}
      </ul>
    </nav>
  );
}

function Section({ title, action, children }: { title: string; action?: React.ReactNode; children?: React.ReactNode }) {
  return (
    <section className="px-3 pb-2">
      <h2 className="flex h-7 items-center justify-between text-label-sm text-on-surface-variant">
        <span>{title}</span>
        {action}
      </h2>
      {children}
    </section>
  );
}

function ProjectCard() {
  const tr = useTranslate();
  const status = useWorkspaceStore((state) => state.runtimeStatus);
  const connected = status.aeConnection === 'connected';
  return (
    <Tooltip content={tr('sidebar.project.refreshTitle')}>
      <button
        type="button"
        data-testid="sidebar-project"
        onClick={() => void useWorkspaceStore.getState().refreshRuntimeStatus()}
        className="corvi-press flex w-full items-center gap-2 rounded-lg border border-outline-variant/60 bg-surface-container px-2 py-2 text-left hover:bg-surface-container-high"
      >
        <img src={aeLogo} alt={tr('sidebar.project.logoAlt')} width={28} height={28} className={connected ? '' : 'opacity-40 grayscale'} />
        <span className="flex min-w-0 flex-col">
          <span className="truncate text-label-md text-on-surface">{projectTitle(status)}</span>
          <span className={`truncate text-body-sm ${connected ? 'text-primary' : 'text-on-surface-variant'}`}>{status.label}</span>
        </span>
      </button>
    </Tooltip>
  );
}

function Row({
  row,
  active,
  onRename,
  onExport,
  onCopyId,
}: {
  row: SessionRow;
  active: boolean;
  onRename: () => void;
  onExport: () => void;
  onCopyId: () => void;
}) {
  const tr = useTranslate();
  const store = useWorkspaceStore.getState;
  const running = row.iconTone === 'running';
  const archive = () => void store().archiveSession(row.id).catch(() => {});
  return (
    <div
      className="sidebar-session-row group relative flex items-center rounded-lg"
      data-current={active ? 'true' : undefined}
      data-buddy-motion={active || running ? 'running' : 'paused'}
    >
      <ContextMenu
        label={tr('sidebar.menu.label')}
        items={[
          { key: 'export', icon: 'ios_share', label: tr('sidebar.menu.export'), onSelect: onExport },
          { key: 'rename', icon: 'edit', label: tr('sidebar.menu.rename'), onSelect: onRename },
          { key: 'archive', icon: 'archive', label: tr('sidebar.menu.archive'), onSelect: archive, disabled: running },
          { key: 'copy-id', icon: 'content_copy', label: tr('sidebar.menu.copyId'), onSelect: onCopyId },
        ]}
        trigger={
          <button
            type="button"
            data-testid="sidebar-session"
            data-tone={row.tone}
            aria-current={active ? 'page' : undefined}
            onClick={() => void store().selectSession(row.id)}
            onDoubleClick={onRename}
            className="flex min-w-0 flex-1 items-center gap-2 rounded-lg px-2 py-1.5 text-left text-body-md text-on-surface outline-none focus-visible:ring-2 focus-visible:ring-primary/60"
          >
            <span className="relative flex shrink-0 text-primary">
              <Avatar corviAvatar={row.avatar} size={20} state={running ? 'running' : 'idle'} />
              {running && <span className="sidebar-session-ring" aria-hidden="true" />}
              {row.iconTone === 'warning' && (
                <Tooltip content={tr('sidebar.session.incomplete')}>
                  <span role="img" aria-label={tr('sidebar.session.incomplete')} className="sidebar-session-warning" />
                </Tooltip>
              )}
            </span>
            <span className="min-w-0 flex-1 truncate">{row.title}</span>
            {row.runningElsewhere && (
              <Tooltip content={tr('thread.background.runningElsewhere')}>
                <span role="img" aria-label={tr('thread.background.runningElsewhere')} className="h-1.5 w-1.5 shrink-0 rounded-full bg-primary" />
              </Tooltip>
            )}
            {row.traceFailed && (
              <Tooltip content={tr('sidebar.trace.failed')}>
                <span role="img" aria-label={tr('sidebar.trace.failed')} className="shrink-0 text-on-surface-variant group-hover:hidden">
                  <Icon name="cloud_off" className="!text-[16px]" />
                </span>
              </Tooltip>
            )}
          </button>
        }
      />
      <Tooltip content={tr(running ? 'sidebar.archiveRunningDisabled' : 'sidebar.archiveConversation')}>
        <button
          type="button"
          data-testid="sidebar-archive"
          aria-label={tr(running ? 'sidebar.archiveRunningDisabled' : 'sidebar.archiveConversation')}
          aria-disabled={running || undefined}
          onClick={running ? undefined : archive}
          className={`mr-1 hidden h-6 w-6 shrink-0 items-center justify-center rounded-md text-on-surface-variant group-focus-within:flex group-hover:flex ${
            running ? 'cursor-not-allowed opacity-40' : 'hover:bg-surface-container-highest'
          }`}
        >
          <Icon name="archive" className="!text-[16px]" />
        </button>
      </Tooltip>
    </div>
  );
}

function RenameField({ row, onDone }: { row: SessionRow; onDone: () => void }) {
  const tr = useTranslate();
  const [value, setValue] = useState(row.title);
  const field = useRef<HTMLInputElement>(null);
  const done = useRef(false);
  useEffect(() => {
    field.current?.focus();
    field.current?.select();
  }, []);
  const finish = (commit: boolean) => {
    if (done.current) return;
    done.current = true;
    const title = value.trim();
    if (commit && title && title !== row.title) void useWorkspaceStore.getState().renameSession(row.id, title).catch(() => {});
    onDone();
  };
  const onKeyDown = (event: KeyboardEvent) => {
    if (event.key === 'Enter') finish(true);
    else if (event.key === 'Escape') finish(false);
  };
  return (
    <div className="sidebar-session-row flex items-center gap-2 rounded-lg px-2 py-1" data-current="true">
      <Avatar corviAvatar={row.avatar} size={20} />
      <input
        ref={field}
        data-testid="sidebar-rename"
        aria-label={tr('sidebar.renameLabel')}
        value={value}
        onChange={(event) => setValue(event.target.value)}
        onKeyDown={onKeyDown}
        onBlur={() => finish(true)}
        className="min-w-0 flex-1 rounded border border-outline-variant bg-surface-container-lowest px-1 text-body-md text-on-surface outline-none"
      />
    </div>
  );
}

function ExportToast({ toast, onDismiss }: { toast: Toast; onDismiss: () => void }) {
  const tr = useTranslate();
  return (
    <div role="status" data-testid="export-toast" data-status={toast.status} className="mx-3 mb-2 flex gap-2 rounded-lg border border-outline-variant/60 bg-surface-container p-2 text-body-sm text-on-surface">
      <Icon
        name={toast.status === 'working' ? 'progress_activity' : toast.status === 'done' ? 'check_circle' : 'warning'}
        className={`!text-[18px] ${toast.status === 'working' ? 'animate-spin' : toast.status === 'failed' ? 'text-error' : 'text-success'}`}
      />
      <div className="flex min-w-0 flex-1 flex-col gap-1">
        <span>
          {toast.status === 'working'
            ? tr('sidebar.export.choosing')
            : toast.status === 'done'
              ? tr('sidebar.export.done')
              : toast.message || tr('sidebar.export.failed')}
        </span>
        {toast.status === 'done' && (
          <>
            <span className="break-all text-label-sm text-on-surface-variant">{toast.path}</span>
            <button type="button" className="self-start text-label-md text-primary hover:underline" onClick={() => void revealInFolder(toast.path).catch(() => {})}>
              {tr('sidebar.export.showInFinder')}
            </button>
          </>
        )}
      </div>
      {toast.status !== 'working' && (
        <Tooltip content={tr('sidebar.export.dismiss')}>
          <button type="button" aria-label={tr('sidebar.export.dismiss')} onClick={onDismiss} className="flex h-6 w-6 items-center justify-center rounded-md text-on-surface-variant hover:bg-surface-container-high">
            <Icon name="close" className="!text-[16px]" />
          </button>
        </Tooltip>
      )}
    </div>
  );
}

function AccountButton({ name, avatarUrl, onClick }: { name: string; avatarUrl?: string; onClick: () => void }) {
  const tr = useTranslate();
  return (
    <Tooltip content={name}>
      <button
        type="button"
        data-testid="sidebar-account"
        aria-label={tr('sidebar.account.open')}
        onClick={onClick}
        className="corvi-press flex h-10 w-10 shrink-0 items-center justify-center overflow-hidden rounded-full bg-primary-container text-title-sm text-on-primary-container"
      >
        {avatarUrl ? <img src={avatarUrl} alt={tr('sidebar.account.avatarAlt', { name })} className="h-full w-full object-cover" /> : accountInitial(name)}
      </button>
    </Tooltip>
  );
}

function Nudge({ balance }: { balance: number }) {
  const tr = useTranslate();
  return (
    <Tooltip content={tr('billing.lowBalance.banner', { balance })}>
      <button
        type="button"
        data-testid="low-balance-nudge"
        onClick={() => useOverlayStore.getState().openBilling('low_balance')}
        className="corvi-press flex items-center gap-1 rounded-full border border-outline-variant/60 px-2 py-1 text-label-sm text-on-surface hover:bg-surface-container-high"
      >
        <Icon name="toll" className="!text-[16px] text-primary" />
        <span>
          {balance} · {tr('billing.lowBalance.action')}
        </span>
      </button>
    </Tooltip>
  );
}

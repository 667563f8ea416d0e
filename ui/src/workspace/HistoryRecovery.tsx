// What the read-only safe mode notice offers: what is not being saved, a new
// attempt once the storage is mended, and, when the history was set aside as
// damaged, its backups to restore or a new history to begin. Conversations
// changed meanwhile are carried over and saved once saving works again.
import { useEffect, useState } from 'react';
import type { ConversationRecord } from '../conversation/model';
import { deriveThreadState } from '../conversation/thread';
import { currentLocale, useTranslate } from '../foundation/locale';
import {
  type ConversationBackup,
  dismissConversationSetAside,
  listConversationBackups,
  restoreConversationBackup,
} from '../foundation/native';
import { Modal } from '../primitives/Modal';
import { useWorkspaceStore } from '../stores/workspace';
import { books } from '../stores/storageBooks';

const SET_ASIDE = 'conversation_database_set_aside';

// Conversations of this window that the store has not got.
function unsaved(sessions: ConversationRecord[]): ConversationRecord[] {
  return sessions.filter((item) => item.historyLoaded !== false && item.events.length > 0 && books.get(item.id)?.record !== item);
}

// Reads the history again and, once it can be saved, saves what changed here
// meanwhile (the "Try again" of the notice, and after a restore).
export async function reopenHistory(): Promise<void> {
  const before = useWorkspaceStore.getState();
  const kept = unsaved(before.sessions);
  await before.hydrate({ force: true });
  const after = useWorkspaceStore.getState();
  if (after.workspacePersistenceError !== undefined || kept.length === 0) return;
  const carried = new Map(kept.map((item) => [item.id, item]));
  const stored = after.sessions;
  const sessions = [
    ...kept.filter((item) => !stored.some((other) => other.id === item.id)),
    ...stored.map((item) => carried.get(item.id) ?? item),
  ];
  const active = carried.get(before.activeSessionId);
  if (active && after.activeSessionId === active.id) useWorkspaceStore.setState({ sessions, state: deriveThreadState(active.events) });
  else useWorkspaceStore.setState({ sessions });
  if (active && after.activeSessionId !== active.id) await after.selectSession(active.id);
  for (const item of kept) useWorkspaceStore.getState().retryConversationSave(item.id);
}

// The damaged history stays kept aside, and the backups stay as they are.
async function startNewHistory(): Promise<void> {
  await dismissConversationSetAside();
  await reopenHistory();
}

// Non-empty backups first, each group newest first.
function ordered(backups: ConversationBackup[]): ConversationBackup[] {
  const holds = (backup: ConversationBackup) => ((backup.conversationCount ?? 0) > 0 ? 1 : 0);
  return [...backups].sort((a, b) => holds(b) - holds(a) || (b.modifiedAtEpochMs ?? 0) - (a.modifiedAtEpochMs ?? 0) || a.index - b.index);
}

function RestoreDialog({ onClose }: { onClose: () => void }) {
  const tr = useTranslate();
  const [backups, setBackups] = useState<ConversationBackup[] | undefined>();
  const [error, setError] = useState<string | undefined>();
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    let current = true;
    listConversationBackups()
      .then((found) => current && setBackups(ordered(found ?? [])))
      .catch((failure: unknown) => {
        if (!current) return;
        setBackups([]);
        setError(String(failure instanceof Error ? failure.message : failure));
      });
    return () => {
      current = false;
    };
  }, []);
  const restore = async (index: number) => {
    setBusy(true);
    setError(undefined);
    try {
      await restoreConversationBackup(index);
      onClose();
      await reopenHistory();
    } catch (failure) {
      setError(tr('workspace.restore.failed', { error: String(failure instanceof Error ? failure.message : failure) }));
      setBusy(false);
    }
  };
  const time = (at: number | null) =>
    at === null ? tr('workspace.restore.unknownTime') : new Date(at).toLocaleString(currentLocale(), { dateStyle: 'medium', timeStyle: 'short' });
  return (
    <Modal onClose={() => !busy && onClose()} titleId="corvi-restore-title" className="w-[min(460px,calc(100vw-48px))] p-5" testId="history-restore-dialog">
      <h3 id="corvi-restore-title" className="text-label-md text-on-surface">
        {tr('workspace.restore.title')}
      </h3>
      <p className="mt-2 text-body-sm text-on-surface-variant">{tr('workspace.restore.explanation')}</p>
      {backups === undefined && <p className="mt-3 text-body-sm text-on-surface-variant">{tr('workspace.restore.loading')}</p>}
      {backups?.length === 0 && !error && <p className="mt-3 text-body-sm text-on-surface-variant">{tr('workspace.restore.none')}</p>}
      <ul className="mt-3 flex flex-col gap-2">
        {backups?.map((backup) => (
          <li key={backup.index} data-testid="history-backup" className="flex items-center gap-2 rounded border border-outline-variant/60 px-3 py-2">
            <span className="flex-1 text-body-sm text-on-surface">
              {tr('workspace.restore.entry', { count: backup.conversationCount ?? 0, time: time(backup.modifiedAtEpochMs) })}
            </span>
            <button type="button" className="button-primary" disabled={busy} onClick={() => void restore(backup.index)}>
              {tr('workspace.restore.action')}
            </button>
          </li>
        ))}
      </ul>
      {error && (
        <p role="alert" className="mt-2 text-body-sm text-error">
          {error}
        </p>
      )}
      <div className="mt-4 flex justify-end">
        <button type="button" className="corvi-settings-button" disabled={busy} onClick={onClose}>
          {tr('common.close')}
        </button>
      </div>
    </Modal>
  );
}

function Action({ onClick, children, disabled }: { onClick: () => void; children: string; disabled?: boolean }) {
  return (
    <button type="button" disabled={disabled} onClick={onClick} className="text-label-md text-primary underline-offset-2 hover:underline">
      {children}
    </button>
  );
}

// The body of the safe mode notice for the failure `error`.
export function HistoryRecovery({ error }: { error: string }) {
  const tr = useTranslate();
  const [restoring, setRestoring] = useState(false);
  const [working, setWorking] = useState(false);
  const count = useWorkspaceStore((state) => unsaved(state.sessions).length);
  const running = useWorkspaceStore((state) => state.isRunning);
  const run = (work: () => Promise<void>) => {
    setWorking(true);
    void work()
      .catch((failure: unknown) => console.warn('Corvi history recovery failed', failure))
      .finally(() => setWorking(false));
  };
  const setAside = error.startsWith(SET_ASIDE);
  return (
    <>
      <span className="w-full">{tr(setAside ? 'workspace.setAside.warning' : 'workspace.readonlyWarning')}</span>
      {count > 0 && (
        <span className="w-full" data-testid="workspace-unsaved-count">
          {tr('workspace.readonlyUnsaved', { count })}
        </span>
      )}
      {setAside ? (
        <>
          <Action disabled={working || running} onClick={() => setRestoring(true)}>
            {tr('workspace.setAside.restore')}
          </Action>
          <Action disabled={working || running} onClick={() => run(startNewHistory)}>
            {tr('workspace.setAside.startNew')}
          </Action>
        </>
      ) : (
        <Action disabled={working || running} onClick={() => run(reopenHistory)}>
          {tr('workspace.readonlyRetry')}
        </Action>
      )}
      {restoring && <RestoreDialog onClose={() => setRestoring(false)} />}
    </>
  );
}

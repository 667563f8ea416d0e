// The notices between the top bar and the thread, each shown only while its
// condition holds, and the model-unavailable line above the composer.
import { type ReactNode, useEffect, useState } from 'react';
import type { ConversationRecord } from '../conversation/model';
import { modelDisplayName } from '../foundation/connection';
import { useTranslate } from '../foundation/locale';
import { useWorkspaceStore } from '../stores/workspace';
import { HistoryRecovery } from './HistoryRecovery';
import { panelUpdate, type PanelUpdate } from './panelUpdate';
import { recoveryCopyPreview } from './routing';

function Notice({ children, tone = 'info', testId }: { children: ReactNode; tone?: 'info' | 'error'; testId?: string }) {
  return (
    <div
      role={tone === 'error' ? 'alert' : 'status'}
      data-testid={testId}
      className={`mx-auto flex w-full max-w-[760px] flex-wrap items-center gap-2 rounded-lg border px-3 py-2 text-body-sm ${
        tone === 'error' ? 'border-error/40 bg-error-container/40 text-on-surface' : 'border-outline-variant/60 bg-surface-container text-on-surface'
      }`}
    >
      {children}
    </div>
  );
}

function Link({ onClick, children }: { onClick: () => void; children: ReactNode }) {
  return (
    <button type="button" onClick={onClick} className="text-label-md text-primary underline-offset-2 hover:underline">
      {children}
    </button>
  );
}

export function Notices({ active }: { active: ConversationRecord | undefined }) {
  const tr = useTranslate();
  const store = useWorkspaceStore.getState;
  const archiveError = useWorkspaceStore((state) => (active ? state.archiveSaveErrors[active.id] : undefined));
  const saveError = useWorkspaceStore((state) => state.workspaceSaveError);
  const copies = useWorkspaceStore((state) => state.recoveryCopies);
  const persistence = useWorkspaceStore((state) => state.workspacePersistenceError);
  const setAside = useWorkspaceStore((state) => state.workspaceSetAsideReport);
  const notices: ReactNode[] = [];
  if (active && archiveError)
    notices.push(
      <Notice key="archive" tone="error">
        {tr('workspace.archiveFailed')}
        <Link onClick={() => store().retryConversationSave(active.id)}>{tr('workspace.retrySave')}</Link>
      </Notice>,
    );
  if (saveError)
    notices.push(
      <Notice key="unsaved" tone="error">
        {tr('workspace.workspaceUnsaved')}
        <Link onClick={() => store().retryWorkspaceSave()}>{tr('workspace.retrySave')}</Link>
      </Notice>,
    );
  if (copies.length > 0)
    notices.push(
      <Notice key="copies">
        <details className="w-full">
          <summary className="cursor-pointer text-label-md">{tr('workspace.recoveryCopies')}</summary>
          <p className="mt-1 text-on-surface-variant">{tr('workspace.recoveryExplanation')}</p>
          {copies.map((copy, index) => (
            <pre key={index} className="mt-2 max-h-40 overflow-auto whitespace-pre-wrap rounded bg-surface-container-low p-2 text-body-sm">
              {recoveryCopyPreview(copy) || tr('workspace.recoveryNoText')}
            </pre>
          ))}
        </details>
      </Notice>,
    );
  if (active?.titleConflict)
    notices.push(
      <Notice key="conflict">
        {tr('workspace.titleConflict', { title: active.titleConflict.title })}
        <Link onClick={() => store().resolveTitleConflict(active.id, 'local')}>{tr('workspace.titleConflictKeep')}</Link>
        <Link onClick={() => store().resolveTitleConflict(active.id, 'server')}>{tr('workspace.titleConflictUseServer')}</Link>
      </Notice>,
    );
  if (active?.pendingTitle && !active.titleConflict && active.backendTraceStatus === 'failed')
    notices.push(
      <Notice key="title-sync">
        {tr('workspace.titleSyncFailed')}
        <Link onClick={() => void store().refreshServerConversations().catch(() => {})}>{tr('workspace.titleSyncRetry')}</Link>
      </Notice>,
    );
  if (setAside)
    notices.push(
      <Notice key="set-aside" testId="workspace-set-aside-report">
        <span className="flex-1">{tr(setAside.startsWith('conversation_log_set_aside') ? 'workspace.logSetAside' : 'workspace.sessionSetAside')}</span>
        <Link onClick={() => useWorkspaceStore.setState({ workspaceSetAsideReport: undefined })}>{tr('common.close')}</Link>
      </Notice>,
    );
  if (persistence)
    notices.push(
      <Notice key="readonly" tone="error" testId="workspace-readonly-warning">
        <HistoryRecovery error={persistence} />
      </Notice>,
    );
  return notices.length > 0 ? <div className="flex flex-col gap-2 px-6 pb-2">{notices}</div> : null;
}

export function ModelUnavailableNotice({ active }: { active: ConversationRecord | undefined }) {
  const tr = useTranslate();
  const fallback = useWorkspaceStore((state) => state.settings.modelId);
  const entries = useWorkspaceStore((state) => state.modelCatalogEntries);
  if (!active?.modelUnavailable) return null;
  const model = active.modelId || fallback;
  return (
    <div role="status" className="flex w-full max-w-[760px] items-center gap-2 px-2 pb-2 text-body-sm text-on-surface-variant">
      <span className="flex-1">{tr('errors.models.switchedDefault', { model: modelDisplayName(model, [{ id: model, ...entries[model] }]) })}</span>
      <button type="button" onClick={() => useWorkspaceStore.getState().setSessionModel(model)} className="text-label-md text-primary hover:underline">
        {tr('common.close')}
      </button>
    </div>
  );
}

// The outcome of the After Effects panel's update, until dismissed.
export function PanelUpdateNotice() {
  const tr = useTranslate();
  const [outcome, setOutcome] = useState<PanelUpdate>({ kind: 'none' });
  useEffect(() => {
    let current = true;
    void panelUpdate().then((found) => current && setOutcome(found));
    return () => {
      current = false;
    };
  }, []);
  if (outcome.kind === 'none') return null;
  const text =
    outcome.kind === 'updated'
      ? tr('onboarding.cepUpdate.updated')
      : tr('onboarding.cepUpdate.failed', { error: outcome.error ?? tr('onboarding.cepUpdate.verifyFailed') });
  return (
    <div className="px-6 pt-2">
      <Notice tone={outcome.kind === 'failed' ? 'error' : 'info'} testId="panel-update-notice">
        <span className="flex-1">{text}</span>
        <button
          type="button"
          aria-label={tr('onboarding.cepUpdate.dismiss')}
          onClick={() => setOutcome({ kind: 'none' })}
          className="text-label-md text-primary hover:underline"
        >
          {tr('common.close')}
        </button>
      </Notice>
    </div>
  );
}

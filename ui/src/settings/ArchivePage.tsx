// The Archive page: the conversations archived on Corvi-Server, each of which
// can be restored to the sidebar.
import { useCallback, useEffect, useRef, useState } from 'react';
import { isObject, type JsonObject } from '../conversation/values';
import { t, useLocale, useTranslate } from '../foundation/locale';
import { listConversations, patchConversation } from '../foundation/native';
import { callWithSession } from '../stores/catalogue';
import { workspaceApi } from '../stores/workspace';
import { EmptyState, StatusLine, useLive } from './controls';
import { IconButton } from './IconButton';
import { failed, IDLE, type Status } from './status';

export interface ArchivedConversation {
  id: string;
  title: string;
  projectName: string;
  aepDisplayName: string;
  updatedAt: string;
  createdAt: string;
}

const text = (value: unknown) => (typeof value === 'string' ? value : '');
const lowered = (value: unknown) => text(value).toLowerCase();

// The answer's `data` list, keeping only entries the server marks archived.
export function readArchive(answer: unknown): ArchivedConversation[] {
  const data = isObject(answer) && Array.isArray(answer.data) ? answer.data : [];
  return data
    .filter((entry): entry is JsonObject => isObject(entry) && typeof entry.id === 'string' && lowered(entry.status) === 'archived')
    .map((entry) => ({
      id: entry.id as string,
      title: text(entry.title),
      projectName: text(entry.projectName),
      aepDisplayName: text(entry.aepDisplayName),
      updatedAt: text(entry.updatedAt),
      createdAt: text(entry.createdAt),
    }));
}

function dateText(value: string, locale: string): string {
  const date = new Date(value);
  if (!value.trim() || Number.isNaN(date.getTime())) return '';
  return new Intl.DateTimeFormat(locale, { month: 'short', day: 'numeric' }).format(date);
}

export function ArchivePage() {
  const translate = useTranslate();
  const locale = useLocale();
  const live = useLive();
  const [list, setList] = useState<ArchivedConversation[]>([]);
  const [loaded, setLoaded] = useState(false);
  const [status, setStatus] = useState<Status>(IDLE);
  const [restoring, setRestoring] = useState<string>();
  const restoringRef = useRef<string>(undefined);
  const loading = status.tone === 'checking' && restoring === undefined;

  const load = useCallback(async () => {
    const current = workspaceApi.getState().settings;
    setLoaded(false);
    if (!current.backendEnabled) {
      setList([]);
      setStatus({ tone: 'error', message: t('settings.archive.serverDisabled') });
      return;
    }
    setStatus({ tone: 'checking', message: t('settings.archive.loading') });
    try {
      const answer = await callWithSession(current, t('settings.archive.loginRequiredLoad'), (config) =>
        listConversations(config, { archived: true }),
      );
      if (answer === undefined || answer === null) throw new Error(t('settings.archive.requiresDesktop'));
      if (!live.current) return;
      setList(readArchive(answer));
      setLoaded(true);
      setStatus(IDLE);
    } catch (failure) {
      if (live.current) setStatus(failed(t('settings.archive.loadFailed'), failure, () => void load()));
    }
  }, [live]);

  useEffect(() => {
    void load();
  }, [load]);

  const restore = async (conversation: ArchivedConversation) => {
    const current = workspaceApi.getState().settings;
    if (restoringRef.current !== undefined || !current.backendEnabled) return;
    restoringRef.current = conversation.id;
    setRestoring(conversation.id);
    setStatus({ tone: 'checking', message: t('settings.archive.restoring') });
    try {
      const answer = await callWithSession(current, t('settings.archive.loginRequiredUpdate'), (config) =>
        patchConversation(config, { id: conversation.id, status: 'active' }),
      );
      if (!isObject(answer) || answer.id !== conversation.id || lowered(answer.status) !== 'active')
        throw new Error(t('settings.archive.updateRequiresDesktop'));
      workspaceApi.getState().restoreServerConversation(answer);
      if (!live.current) return;
      setList((entries) => entries.filter((entry) => entry.id !== conversation.id));
      setStatus(IDLE);
    } catch (failure) {
      if (live.current) setStatus(failed(t('settings.archive.updateFailed'), failure, () => void restore(conversation)));
    } finally {
      restoringRef.current = undefined;
      if (live.current) setRestoring(undefined);
    }
  };

  const busy = loading || restoring !== undefined;
  return (
    <>
      <section className="corvi-settings-group" aria-label={translate('settings.archive.count', { count: list.length })}>
        <div className="flex items-center gap-2">
          <h3 className="corvi-settings-group-title flex-1">{translate('settings.archive.count', { count: list.length })}</h3>
          <IconButton
            icon="refresh"
            label={translate('settings.archive.refreshTitle')}
            disabled={busy}
            onClick={() => void load()}
            testId="settings-archive-refresh"
          />
        </div>
        <div className="corvi-settings-group-box">
          {loaded && list.length === 0 ? (
            <EmptyState
              icon="inventory_2"
              title={translate('settings.archive.empty.noneTitle')}
              detail={translate('settings.archive.empty.noneDetail')}
            />
          ) : (
            <ul aria-label={translate('settings.archive.list')} data-testid="settings-archive-list">
              {list.map((conversation) => {
                const project = conversation.projectName.trim() || conversation.aepDisplayName.trim() || translate('settings.archive.noProject');
                const date = dateText(conversation.updatedAt || conversation.createdAt, locale);
                const title = conversation.title.trim() || translate('settings.archive.untitled');
                const restoreTitle = translate('settings.archive.restoreTitle');
                return (
                  <li key={conversation.id} className="group corvi-settings-row" data-testid="settings-archive-row">
                    <div className="min-w-0 flex-1">
                      <div className="truncate text-body-md text-on-surface">{title}</div>
                      <div className="truncate text-body-sm text-on-surface-variant">{[project, date].filter(Boolean).join(' · ')}</div>
                    </div>
                    <IconButton
                      icon={restoring === conversation.id ? 'progress_activity' : 'unarchive'}
                      iconClassName={restoring === conversation.id ? 'animate-spin' : ''}
                      className="opacity-0 group-focus-within:opacity-100 group-hover:opacity-100"
                      label={`${restoreTitle}: ${title}`}
                      tooltip={restoreTitle}
                      disabled={busy}
                      onClick={() => void restore(conversation)}
                    />
                  </li>
                );
              })}
            </ul>
          )}
        </div>
      </section>
      <StatusLine status={status} onRetry={() => void load()} />
    </>
  );
}

// The General page: language and appearance, conversation behaviour, the
// image library, the quick window's shortcut, project files, the attachment
// cache, the onboarding replay and About with updates.
import { useCallback, useEffect, useRef, useState } from 'react';
import { useOverlayStore } from '../app/overlays';
import { Avatar } from '../avatar/Avatar';
import { formatBytes } from '../conversation/formats';
import { isObject } from '../conversation/values';
import { openInSystemBrowser } from '../foundation/browser';
import { APP_VERSION } from '../foundation/buildSettings';
import { useTranslate } from '../foundation/locale';
import {
  attachmentCacheStats,
  clearAttachmentCache,
  corviFilesPaths,
  imageLibrarySettings,
  setProjectFilesEnabled,
} from '../foundation/native';
import { Modal } from '../primitives/Modal';
import { Icon } from '../primitives/Icon';
import { Select } from '../primitives/Select';
import { Switch } from '../primitives/Switch';
import { useAuthStore } from '../session/store';
import { callWithSession } from '../stores/catalogue';
import { workspaceApi, useWorkspaceStore } from '../stores/workspace';
import { attachmentsToKeep } from './attachmentKeep';
import { AppearanceChoice, LanguageChoice, SettingsGroup, SettingsRow, StatusLine, SwitchRow, useLive } from './controls';
import type { RemoteConfig } from './dialogLoads';
import { failed, IDLE, releaseChecksEnabled, shortcutKeyCaps, type Status } from './status';
import { type UpdateStatus, updateActions, updateController, updateStatusText } from './updateController';

export const FFMPEG_SOURCE_URL = 'https://ffmpeg.org/releases/ffmpeg-7.1.3.tar.xz';
const COUNTDOWNS = ['3', '6', '10'] as const;

function ConversationGroup() {
  const translate = useTranslate();
  const settings = useWorkspaceStore((state) => state.settings);
  const updateSettings = useWorkspaceStore((state) => state.updateSettings);
  const seconds = settings.planAutoApproveSeconds ?? 0;
  return (
    <SettingsGroup title={translate('settings.general.conversations')}>
      <SwitchRow
        title={translate('settings.general.autoName')}
        description={translate('settings.general.autoNameHelp')}
        on={settings.autoRenameSessions}
        onClick={() => updateSettings({ autoRenameSessions: !settings.autoRenameSessions })}
      />
      <SwitchRow
        title={translate('plan.autoApprove.title')}
        description={translate('settings.general.autoApproveHelp')}
        on={seconds > 0}
        onClick={() => updateSettings({ planAutoApproveSeconds: seconds > 0 ? 0 : 6 })}
        testId="settings-auto-approve"
      />
      {seconds > 0 && (
        <SettingsRow
          indent
          name={translate('settings.general.countdown')}
          control={
            <Select
              label={translate('plan.autoApprove.seconds')}
              value={String(seconds) as (typeof COUNTDOWNS)[number]}
              options={COUNTDOWNS.map((value) => ({ value, label: translate('settings.general.seconds', { seconds: value }) }))}
              onChange={(value) => updateSettings({ planAutoApproveSeconds: Number(value) as 3 | 6 | 10 })}
              testId="settings-auto-approve-seconds"
            />
          }
        />
      )}
    </SettingsGroup>
  );
}

interface Library {
  contribute: boolean;
  scope: 'shared' | 'workspace';
}

function readLibrary(answer: unknown): Library | undefined {
  if (!isObject(answer)) return undefined;
  return { contribute: answer.contribute !== false, scope: answer.scope === 'workspace' ? 'workspace' : 'shared' };
}

function ImageGroup() {
  const translate = useTranslate();
  const settings = useWorkspaceStore((state) => state.settings);
  const updateSettings = useWorkspaceStore((state) => state.updateSettings);
  const userId = useAuthStore((state) => (state.status === 'signedIn' ? state.user?.id : undefined));
  const [library, setLibrary] = useState<Library>();
  const [saving, setSaving] = useState(false);
  const [failedSync, setFailedSync] = useState(false);
  const [retries, setRetries] = useState(0);
  const generation = useRef(0);
  const { backendBaseUrl, installationId } = settings;

  useEffect(() => {
    const mine = ++generation.current;
    setLibrary(undefined);
    setFailedSync(false);
    callWithSession(useWorkspaceStore.getState().settings, translate('settings.images.loginRequired'), (config) => imageLibrarySettings(config))
      .then((answer) => {
        if (mine !== generation.current) return;
        const loaded = readLibrary(answer);
        if (loaded) setLibrary(loaded);
        else setFailedSync(true);
      })
      .catch(() => mine === generation.current && setFailedSync(true));
    // The text only names the failure; a language change needs no new load.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [userId, backendBaseUrl, installationId, retries]);

  const save = async (next: Library) => {
    const mine = generation.current;
    setSaving(true);
    try {
      const answer = await callWithSession(useWorkspaceStore.getState().settings, translate('settings.images.loginRequired'), (config) =>
        imageLibrarySettings(config, { ...next }),
      );
      if (answer === undefined || answer === null) throw new Error(translate('settings.images.unavailable'));
      if (mine === generation.current) setLibrary(readLibrary(answer));
    } catch {
      if (mine === generation.current) setFailedSync(true);
    } finally {
      setSaving(false);
    }
  };

  const lockLibrary = !library || saving;
  return (
    <SettingsGroup title={translate('settings.images.title')}>
      <SwitchRow
        title={translate('settings.images.preferReuse')}
        description={translate('settings.images.preferReuseHint')}
        on={settings.imageReuseEnabled !== false}
        onClick={() => updateSettings({ imageReuseEnabled: settings.imageReuseEnabled === false })}
      />
      <SwitchRow
        title={translate('settings.images.contribute')}
        description={translate('settings.images.contributeHint')}
        on={library?.contribute !== false}
        disabled={lockLibrary}
        onClick={() => library && void save({ ...library, contribute: !library.contribute })}
      />
      <SwitchRow
        title={translate('settings.images.shared')}
        description={translate('settings.images.sharedHint')}
        on={library?.scope !== 'workspace'}
        disabled={lockLibrary}
        onClick={() => library && void save({ ...library, scope: library.scope === 'shared' ? 'workspace' : 'shared' })}
      />
      {failedSync && (
        <SettingsRow
          name={<span role="alert">{translate('settings.images.failed')}</span>}
          control={
            <button type="button" className="corvi-settings-button" disabled={saving} onClick={() => setRetries((n) => n + 1)}>
              {translate('settings.images.retry')}
            </button>
          }
        />
      )}
    </SettingsGroup>
  );
}

function ShortcutGroup() {
  const translate = useTranslate();
  const shortcut = useWorkspaceStore((state) => state.settings.quickCorviShortcut);
  const caps = shortcutKeyCaps(shortcut ?? '');
  return (
    <SettingsGroup title={translate('settings.general.shortcuts')}>
      <SettingsRow
        name={translate('settings.general.quickCorvi')}
        description={translate('settings.general.quickCorviHelp')}
        control={
          <span className="flex gap-1 font-mono text-label-sm" data-testid="settings-quick-corvi-shortcut">
            {caps.length === 0
              ? translate('onboarding.quickCorvi.none')
              : caps.map((cap, index) => (
                  <kbd key={index} className="rounded border border-outline-variant px-1.5 py-0.5">
                    {cap}
                  </kbd>
                ))}
          </span>
        }
      />
    </SettingsGroup>
  );
}

function ProjectFilesGroup() {
  const translate = useTranslate();
  const [enabled, setEnabled] = useState(true);
  const [loaded, setLoaded] = useState(false);
  const [saving, setSaving] = useState(false);
  const [status, setStatus] = useState<Status>(IDLE);
  const live = useLive();

  const load = useCallback(async function load(): Promise<void> {
    setStatus(IDLE);
    try {
      const answer = await corviFilesPaths();
      if (!live.current) return;
      if (!isObject(answer) || typeof answer.projectFilesEnabled !== 'boolean') throw new Error('No project files setting');
      setEnabled(answer.projectFilesEnabled);
      setLoaded(true);
    } catch (error) {
      if (live.current) setStatus(failed(translate('settings.files.failed'), error, () => void load()));
    }
  }, [translate]);

  const change = async function change(next: boolean): Promise<void> {
    setSaving(true);
    setStatus(IDLE);
    try {
      const answer = await setProjectFilesEnabled(next);
      if (!live.current) return;
      if (!isObject(answer) || typeof answer.projectFilesEnabled !== 'boolean') throw new Error('No project files setting');
      setEnabled(answer.projectFilesEnabled);
    } catch (error) {
      if (live.current) setStatus(failed(translate('settings.files.failed'), error, () => void change(next)));
    } finally {
      if (live.current) setSaving(false);
    }
  };

  useEffect(() => {
    void load();
  }, [load]);

  return (
    <SettingsGroup title={translate('settings.general.projectFiles')}>
      <SettingsRow
        testId="settings-project-files"
        name={translate('settings.files.title')}
        description={translate('settings.files.description')}
        control={
          <Switch checked={enabled} disabled={!loaded || saving} label={translate('settings.files.title')} onChange={() => void change(!enabled)} />
        }
        error={<StatusLine status={status} />}
      />
    </SettingsGroup>
  );
}

interface CacheStats {
  sizeBytes: number;
  fileCount: number;
}

function readStats(answer: unknown): CacheStats | undefined {
  if (!isObject(answer)) return undefined;
  const { sizeBytes, fileCount } = answer;
  return typeof sizeBytes === 'number' && typeof fileCount === 'number' ? { sizeBytes, fileCount } : undefined;
}

function AttachmentCacheGroup() {
  const translate = useTranslate();
  const [stats, setStats] = useState<CacheStats>();
  const [status, setStatus] = useState<Status>(IDLE);
  const [confirming, setConfirming] = useState(false);
  const [clearing, setClearing] = useState(false);
  const [clearFailed, setClearFailed] = useState(false);
  const live = useLive();

  const load = useCallback(async function load(): Promise<void> {
    setStatus(IDLE);
    try {
      const read = readStats(await attachmentCacheStats());
      if (!read) throw new Error('No attachment cache statistics');
      if (live.current) setStats(read);
    } catch (error) {
      if (live.current) setStatus(failed(translate('settings.attachments.failed'), error, () => void load()));
    }
  }, [translate]);

  useEffect(() => {
    void load();
  }, [load]);

  const clear = async () => {
    setClearing(true);
    setClearFailed(false);
    let cleared = false;
    try {
      // The wrapper tells the window the cache was cleared, whatever happened.
      await clearAttachmentCache(await attachmentsToKeep(workspaceApi));
      cleared = true;
    } catch {
      cleared = false;
    }
    if (!live.current) return;
    setClearing(false);
    if (cleared) setConfirming(false);
    else setClearFailed(true);
    await load();
  };

  return (
    <SettingsGroup title={translate('settings.attachments.storage')}>
      <SettingsRow
        name={translate('settings.attachments.title')}
        description={
          stats && translate('settings.attachments.size', { size: formatBytes(stats.sizeBytes), count: stats.fileCount })
        }
        control={
          <button
            type="button"
            className="corvi-settings-button"
            disabled={!stats || clearing || stats.fileCount === 0}
            onClick={() => {
              setClearFailed(false);
              setConfirming(true);
            }}
            data-testid="settings-attachments-clear"
          >
            {translate('settings.attachments.clear')}
          </button>
        }
        error={<StatusLine status={status} />}
      />
      <Modal
        open={confirming}
        onClose={() => !clearing && setConfirming(false)}
        titleId="corvi-attachments-confirm-title"
        className="w-[min(420px,calc(100vw-48px))] p-5"
        testId="settings-attachments-confirm"
      >
        <h3 id="corvi-attachments-confirm-title" className="text-label-md text-on-surface">
          {translate('settings.attachments.confirmTitle')}
        </h3>
        <p className="mt-2 text-body-sm text-on-surface-variant">{translate('settings.attachments.confirmHint')}</p>
        {clearFailed && (
          <p role="alert" className="mt-2 text-body-sm text-error">
            {translate('settings.attachments.failed')}
          </p>
        )}
        <div className="mt-4 flex justify-end gap-2">
          <button type="button" className="corvi-settings-button" disabled={clearing} onClick={() => setConfirming(false)}>
            {translate('common.cancel')}
          </button>
          <button type="button" className="button-primary" disabled={clearing} onClick={() => void clear()}>
            {translate('settings.attachments.clear')}
          </button>
        </div>
      </Modal>
    </SettingsGroup>
  );
}

function useUpdateStatus(): UpdateStatus {
  const [status, setStatus] = useState(updateController.current);
  useEffect(() => updateController.subscribe(setStatus), []);
  return status;
}

function AboutGroup({ remote }: { remote: RemoteConfig }) {
  const translate = useTranslate();
  const status = useUpdateStatus();
  const checksOn = releaseChecksEnabled(remote.config);
  const text = updateStatusText(status, translate);
  const actions = updateActions(status);
  const shown: Status = checksOn
    ? text
    : { tone: 'idle', message: translate('settings.general.updateDisabled'), detail: remote.status.detail };
  const [label, run] = actions.restartPending
    ? [translate('settings.update.restart'), updateController.restart]
    : actions.updateOffered
      ? [translate('settings.general.downloadInstall'), updateController.install]
      : [translate('settings.update.check'), updateController.check];
  const notes = status.update?.notes;
  return (
    <SettingsGroup title={translate('settings.general.about')} testId="settings-about">
      <div className="flex items-center gap-3 px-4 py-3">
        <Avatar corviAvatar="corvi" size={36} />
        <div className="min-w-0 flex-1">
          <div className="font-mono text-body-md text-on-surface">Corvi {APP_VERSION}</div>
          <StatusLine status={shown} />
        </div>
        {checksOn && (
          <button type="button" className="corvi-settings-button" disabled={actions.disabled} onClick={() => void run()} data-testid="settings-update-action">
            {label}
          </button>
        )}
      </div>
      <div className="border-t border-outline-variant/40 px-4 py-3 text-body-sm text-on-surface-variant">
        {translate('settings.general.ffmpegNotice')}{' '}
        <a
          href={FFMPEG_SOURCE_URL}
          className="corvi-settings-link"
          onClick={(event) => {
            event.preventDefault();
            void openInSystemBrowser(FFMPEG_SOURCE_URL);
          }}
        >
          {translate('settings.general.ffmpegSource')}
        </a>
      </div>
      {notes && text.notesTitle && (
        <div className="border-t border-outline-variant/40 px-4 py-3">
          <div className="text-label-md text-on-surface">{text.notesTitle}</div>
          <pre className="mt-2 max-h-[192px] overflow-y-auto whitespace-pre-wrap text-body-sm text-on-surface-variant">{notes}</pre>
          <p className="mt-2 text-label-sm text-on-surface-variant">{translate('settings.general.updateWaitHelp')}</p>
        </div>
      )}
    </SettingsGroup>
  );
}

export function GeneralPage({ remote }: { remote: RemoteConfig }) {
  const translate = useTranslate();
  const openOnboarding = useOverlayStore((state) => state.openOnboarding);
  return (
    <>
      <SettingsGroup title={translate('settings.general.interface')}>
        <SettingsRow name={translate('language.label')} description={translate('language.help')} control={<LanguageChoice testId="settings-language" />} />
        <SettingsRow name={translate('settings.appearance.label')} control={<AppearanceChoice />} />
      </SettingsGroup>
      <ConversationGroup />
      <ImageGroup />
      <ShortcutGroup />
      <ProjectFilesGroup />
      <AttachmentCacheGroup />
      <SettingsGroup title={translate('settings.general.help')}>
        <SettingsRow
          name={
            <span className="flex items-center gap-2">
              <Icon name="school" className="!text-[18px]" />
              {translate('settings.general.onboarding')}
            </span>
          }
          description={translate('onboarding.settings.replayHelp')}
          control={
            <button type="button" className="corvi-settings-button" onClick={() => openOnboarding()} data-testid="settings-replay-onboarding">
              {translate('settings.general.reopen')}
            </button>
          }
        />
      </SettingsGroup>
      <AboutGroup remote={remote} />
    </>
  );
}

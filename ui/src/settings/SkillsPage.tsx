// The Skills page: the Skills installed on this computer with their enabled
// state and the Skill trash, the VadudOze catalogue with install and update,
// and a details dialog for one Skill.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useOverlayStore } from '../app/overlays';
import { isObject } from '../conversation/values';
import { t, useLocale, useTranslate } from '../foundation/locale';
import {
  deleteLocalSkill,
  emptySkillTrash,
  getVadudozeCatalog,
  getVadudozeManifest,
  getVadudozeSkill,
  installVadudozeSkill,
  listLocalSkills,
  listTrashedSkills,
  openLocalSkillFolder,
  permanentlyDeleteTrashedSkill,
  setLocalSkillEnabled,
  syncVadudoze,
  vadudozeVersions,
} from '../foundation/native';
import { Icon } from '../primitives/Icon';
import { Modal } from '../primitives/Modal';
import { getAccessToken } from '../session/store';
import { callWithSession } from '../stores/catalogue';
import { useWorkspaceStore, workspaceApi } from '../stores/workspace';
import { ConfirmControl, EmptyState, StatusLine, useLive } from './controls';
import { IconButton } from './IconButton';
import { SkillCard } from './SkillCard';
import { SkillDetails } from './SkillDetails';
import { type Details, localAsHub } from './skillDetailsView';
import type { RemoteConfig } from './dialogLoads';
import {
  chooseVersion,
  filterCatalogue,
  filterInstalled,
  type HubCategory,
  type HubSkill,
  hubCover,
  hubDate,
  type LocalSkill,
  previewImages,
  readCatalogue,
  readHubSkill,
  readLocalSkill,
  readSkillList,
  readTrashedSkill,
  readVersions,
  SKILLS_APP_VERSION,
  type TrashedSkill,
  updateOffered,
  versionBadge,
} from './skillCatalog';
import { failed, IDLE, settingsErrorText, settingsShortDate, type Status, vadudozeChannel, vadudozeEnabled } from './status';

type View = 'installed' | 'vadudoze';

// What each view says when it shows no Skill.
const EMPTY: Record<View, { icon: string; title: string; noMatch: string; none: string }> = {
  installed: {
    icon: 'extension_off',
    title: 'settings.skills.empty.noLocal',
    noMatch: 'settings.skills.empty.localNoMatch',
    none: 'settings.skills.empty.noFake',
  },
  vadudoze: {
    icon: 'cloud_off',
    title: 'settings.skills.empty.hubTitle',
    noMatch: 'settings.skills.empty.hubNoMatch',
    none: 'settings.skills.empty.hubSignIn',
  },
};


const noAnswer = (answer: unknown, message: string) => {
  if (answer === undefined || answer === null) throw new Error(t(message));
  return answer;
};

// The set of Skill ids whose action runs; each action clears only its own mark,
// and a second action on a busy Skill does nothing.
function useBusySet() {
  const marks = useRef(new Set<string>());
  const [busy, setBusy] = useState<ReadonlySet<string>>(new Set());
  const run = useCallback(async (id: string, action: () => Promise<void>) => {
    if (marks.current.has(id)) return;
    marks.current.add(id);
    setBusy(new Set(marks.current));
    try {
      await action();
    } finally {
      marks.current.delete(id);
      setBusy(new Set(marks.current));
    }
  }, []);
  return { busy, run };
}

export function SkillsPage({ remote }: { remote: RemoteConfig }) {
  const translate = useTranslate();
  const locale = useLocale();
  const live = useLive();
  const settings = useWorkspaceStore((state) => state.settings);
  const skillToOpen = useOverlayStore((state) => state.skillToOpen);
  const enabled = vadudozeEnabled(remote.config);
  const channel = vadudozeChannel(remote.config);
  const remoteDetail = remote.status.detail ?? remote.status.message;
  const [local, setLocal] = useState<LocalSkill[]>([]);
  const [trashed, setTrashed] = useState<TrashedSkill[]>([]);
  const [localLoaded, setLocalLoaded] = useState(false);
  const [hub, setHub] = useState<HubSkill[]>([]);
  const [categories, setCategories] = useState<HubCategory[]>([]);
  const [category, setCategory] = useState('all');
  const [search, setSearch] = useState('');
  const [view, setView] = useState<View>('installed');
  const [enabledOnly, setEnabledOnly] = useState(false);
  const [showTrash, setShowTrash] = useState(false);
  const [status, setStatus] = useState<Status>(IDLE);
  const [details, setDetails] = useState<Details>();
  const [detailsOpen, setDetailsOpen] = useState(false);
  const detailsGeneration = useRef(0);
  const { busy, run } = useBusySet();

  const withSession = <T,>(login: string, call: Parameters<typeof callWithSession<T>>[2]) =>
    callWithSession(workspaceApi.getState().settings, t(login), call);

  const loadLocal = useCallback(
    async (silent = false) => {
      try {
        const skills = noAnswer(await listLocalSkills(), 'settings.skills.localRequiresDesktop');
        const trash = await listTrashedSkills();
        if (!live.current) return;
        setLocal(readSkillList(skills).map(readLocalSkill));
        setTrashed(readSkillList(trash).map(readTrashedSkill));
        setLocalLoaded(true);
        if (!silent) setStatus(IDLE);
      } catch (failure) {
        if (silent || !live.current) return;
        setLocal([]);
        setStatus(failed(t('settings.skills.localFailed'), failure));
      }
    },
    [live],
  );

  useEffect(() => {
    void loadLocal();
    const onFocus = () => void loadLocal(true);
    window.addEventListener('focus', onFocus);
    return () => window.removeEventListener('focus', onFocus);
  }, [loadLocal]);

  const loadHub = useCallback(
    async (silent: boolean) => {
      if (!enabled) {
        setHub([]);
        setCategories([]);
        if (!silent) setStatus({ tone: 'error', message: t('settings.skills.hubDisabled'), detail: remoteDetail });
        return;
      }
      try {
        const answer = noAnswer(
          await callWithSession(workspaceApi.getState().settings, t('settings.skills.hubLoginRequired'), (config) =>
            getVadudozeCatalog(config, channel),
          ),
          'settings.skills.hubRequiresDesktop',
        );
        if (!live.current) return;
        const catalogue = readCatalogue(answer);
        setHub(catalogue.skills);
        setCategories(catalogue.categories);
        setCategory((current) => (current === 'all' || catalogue.skills.some((skill) => skill.category === current) ? current : 'all'));
        if (!silent) setStatus(IDLE);
      } catch (failure) {
        if (!live.current) return;
        setHub([]);
        setCategories([]);
        setCategory('all');
        if (!silent) setStatus(failed(t('settings.skills.hubFailed'), failure));
      }
    },
    [enabled, channel, remoteDetail, live],
  );

  useEffect(() => {
    if (view === 'vadudoze' && !enabled) {
      setView('installed');
      setStatus({ tone: 'error', message: t('settings.skills.hubDisabled'), detail: remoteDetail });
      return;
    }
    if (enabled) void loadHub(view !== 'vadudoze');
    // The catalogue follows the connection, the enablement, the channel and the view.
  }, [settings.backendBaseUrl, settings.installationId, enabled, channel, view, loadHub, remoteDetail]);

  // The server hears which VadudOze Skills are installed whenever that set changes.
  const installedKey = JSON.stringify(
    local.filter((skill) => skill.source === 'vadudoze').map((skill) => [skill.id, skill.version || SKILLS_APP_VERSION, skill.enabled]),
  );
  useEffect(() => {
    if (!localLoaded || !enabled || !getAccessToken()) return;
    const installed = (JSON.parse(installedKey) as [string, string, boolean][]).map(([skillId, version, on]) => ({
      skillId,
      version,
      enabled: on,
    }));
    void callWithSession(workspaceApi.getState().settings, t('settings.skills.syncLoginRequired'), (config) =>
      syncVadudoze(config, { corviVersion: SKILLS_APP_VERSION }, installed),
    ).catch(() => {});
  }, [installedKey, localLoaded, enabled, settings.backendBaseUrl, settings.installationId]);

  const hubById = useMemo(() => new Map(hub.map((skill) => [skill.id, skill])), [hub]);
  const localById = useMemo(() => new Map(local.map((skill) => [skill.id, skill])), [local]);

  const install = (skill: HubSkill) => {
    if (!enabled) {
      setStatus({ tone: 'error', message: t('settings.skills.installDisabled'), detail: remoteDetail });
      return;
    }
    void run(skill.id, async () => {
      try {
        await withSession(t('settings.skills.installLoginRequired'), async (config) => {
          const versions = readVersions(await vadudozeVersions(config, skill.id, SKILLS_APP_VERSION));
          const chosen = chooseVersion(versions, skill.latestVersion);
          const version = chosen?.version || skill.latestVersion;
          if (!version) throw new Error(t('settings.skills.noInstallableVersion'));
          const sha = chosen?.archiveSha256 ?? (typeof skill.record.archiveSha256 === 'string' ? skill.record.archiveSha256 : null);
          noAnswer(
            await installVadudozeSkill(config, { skillId: skill.id, version, archiveSha256: sha }),
            'settings.skills.installRequiresDesktop',
          );
        });
        await loadLocal();
      } catch (failure) {
        if (live.current) setStatus(failed(t('settings.skills.installFailed'), failure, () => void loadLocal()));
      }
    });
  };

  const toggle = (skill: LocalSkill) =>
    void run(skill.id, async () => {
      try {
        noAnswer(
          await withSession(t('settings.skills.toggleLoginRequired'), (config) =>
            setLocalSkillEnabled(config, {
              skillId: skill.id,
              enabled: !skill.enabled,
              version: skill.version || SKILLS_APP_VERSION,
              source: skill.source,
            }),
          ),
          'settings.skills.toggleRequiresDesktop',
        );
        await loadLocal();
      } catch (failure) {
        if (live.current) setStatus(failed(t('settings.skills.toggleFailed'), failure, () => void loadLocal()));
      }
    });

  const openFolder = async (skillId?: string) => {
    try {
      await openLocalSkillFolder(skillId);
    } catch (failure) {
      if (live.current) setStatus(failed(t('settings.skills.folderFailed'), failure, () => void loadLocal()));
    }
  };

  const moveToTrash = (skill: LocalSkill) =>
    run(skill.id, async () => {
      try {
        noAnswer(await deleteLocalSkill({ skillId: skill.id }), 'settings.skills.deleteRequiresDesktop');
        await loadLocal();
      } catch (failure) {
        if (live.current) setStatus(failed(t('settings.skills.deleteFailed'), failure, () => void loadLocal()));
      }
    });

  const deleteForever = async (skill: TrashedSkill) => {
    try {
      await permanentlyDeleteTrashedSkill({ skillId: skill.id });
      await loadLocal();
    } catch (failure) {
      if (live.current) setStatus(failed(t('settings.skills.permanentDeleteFailed'), failure, () => void loadLocal()));
    }
  };

  const emptyTrash = async () => {
    if (trashed.length === 0) return;
    try {
      await emptySkillTrash();
      await loadLocal();
    } catch (failure) {
      if (live.current) setStatus(failed(t('settings.skills.emptyTrashFailed'), failure, () => void loadLocal()));
    }
  };

  const openDetails = (hubSkill: HubSkill | undefined, localSkill: LocalSkill | undefined) => {
    const generation = ++detailsGeneration.current;
    const fromServer = hubSkill ? !localSkill || localSkill.source === 'vadudoze' : localSkill?.source === 'vadudoze';
    if (hubSkill && !localSkill && !enabled) {
      setStatus({ tone: 'error', message: t('settings.skills.detailsDisabled'), detail: remoteDetail });
      return;
    }
    const shown = hubSkill ?? (localSkill ? hubById.get(localSkill.id) ?? localAsHub(localSkill) : undefined);
    if (!shown) return;
    const loading = fromServer && enabled;
    setDetails({ hub: shown, local: localSkill, versions: [], loading });
    setDetailsOpen(true);
    if (!loading) return;
    // From the catalogue the newest version is wanted; from the local list, the installed one.
    const wanted = (hubSkill ? undefined : localSkill?.version) || shown.latestVersion;
    void (async () => {
      try {
        const loaded = await withSession(t('settings.skills.detailsLoginRequired'), async (config) => {
          const [detail, versionAnswer] = await Promise.all([
            getVadudozeSkill(config, shown.id),
            vadudozeVersions(config, shown.id, SKILLS_APP_VERSION),
          ]);
          noAnswer(detail, 'settings.skills.detailsRequiresDesktop');
          const versions = readVersions(versionAnswer);
          const selected = chooseVersion(versions, wanted);
          const manifest = selected?.version ? await getVadudozeManifest(config, shown.id, selected.version) : undefined;
          return { detail, versions, selected, manifest };
        });
        if (generation !== detailsGeneration.current || !live.current) return;
        const detailRecord = isObject(loaded.detail) ? readHubSkill(loaded.detail) : undefined;
        setDetails((current) =>
          current && {
            ...current,
            hub: detailRecord ?? current.hub,
            detail: detailRecord,
            versions: loaded.versions,
            selected: loaded.selected,
            ...(isObject(loaded.manifest) ? { manifest: loaded.manifest } : {}),
            loading: false,
          },
        );
      } catch (failure) {
        if (generation !== detailsGeneration.current || !live.current) return;
        setDetails((current) => current && { ...current, loading: false, error: settingsErrorText(failure) });
      }
    })();
  };

  const closeDetails = () => {
    detailsGeneration.current += 1;
    setDetailsOpen(false);
  };

  // A Skill the workspace asked to show, once the local list is known.
  useEffect(() => {
    if (!skillToOpen || !localLoaded) return;
    const match = local.find((skill) => skill.name === skillToOpen);
    useOverlayStore.setState({ skillToOpen: null });
    if (!match) {
      setStatus({ tone: 'error', message: t('settings.skills.empty.noLocal') });
      return;
    }
    detailsGeneration.current += 1;
    setDetails({ hub: localAsHub(match), local: match, versions: [], loading: false });
    setDetailsOpen(true);
  }, [skillToOpen, localLoaded, local]);

  const toolCountText = (count: number) => translate('settings.toolCount', { count });
  const installedShown = filterInstalled(local, { search, enabledOnly, toolCountText });
  const hubShown = filterCatalogue(hub, { search, enabledOnly, category, local });
  const dateLabel = (value: string) => (value ? translate('settings.date.updated', { date: settingsShortDate(value, locale) }) : '');
  const localDate = (skill: LocalSkill) => {
    const record = hubById.get(skill.id);
    const fromHub = record ? dateLabel(hubDate(record.record)) : '';
    return fromHub || dateLabel(skill.updatedAt) || (skill.version ? translate('settings.skills.versionLabel', { version: skill.version }) : '');
  };

  const empty = EMPTY[view];
  const emptyState = (
    <EmptyState
      icon={empty.icon}
      title={translate(enabledOnly ? 'settings.skills.empty.noEnabled' : empty.title)}
      detail={translate(search.trim() ? empty.noMatch : enabledOnly ? 'settings.skills.empty.enableHint' : empty.none)}
    />
  );

  const searchLabel =
    view === 'vadudoze'
      ? translate('settings.skills.search.hub', { count: hub.length })
      : translate('settings.skills.search.installed');

  return (
    <div className="flex flex-col gap-4" data-testid="settings-skills">
      <div className="flex flex-wrap items-center gap-2">
        <div role="group" aria-label={translate('settings.skills.source')} className="flex gap-1">
          <button
            type="button"
            className="corvi-settings-button"
            aria-pressed={view === 'installed'}
            onClick={() => setView('installed')}
            data-testid="settings-skills-view-installed"
          >
            {translate('settings.skills.view.installedCount', { count: local.length })}
          </button>
          <button
            type="button"
            className="corvi-settings-button"
            aria-pressed={view === 'vadudoze'}
            disabled={!enabled}
            onClick={() => setView('vadudoze')}
            data-testid="settings-skills-view-hub"
          >
            {translate('settings.skills.view.hub')}
          </button>
        </div>
        <input
          type="search"
          className="h-8 min-w-0 flex-1 rounded-md border border-outline-variant bg-transparent px-2 text-body-sm text-on-surface placeholder:text-on-surface-variant"
          placeholder={searchLabel}
          aria-label={searchLabel}
          value={search}
          onChange={(event) => setSearch(event.target.value)}
          data-testid="settings-skills-search"
        />
        <button type="button" className="corvi-settings-button" aria-pressed={enabledOnly} onClick={() => setEnabledOnly(!enabledOnly)}>
          {translate('settings.skills.onlyEnabled')}
        </button>
        <IconButton
          icon="folder_open"
          label={translate('settings.skills.openFolder')}
          onClick={() => void openFolder()}
          testId="settings-skills-open-folder"
        />
      </div>

      {view === 'vadudoze' && categories.length > 0 && (
        <div className="flex flex-wrap gap-1">
          {[{ id: 'all', label: translate('settings.skills.categoryAll', { count: hub.length }) }, ...categories.map((entry) => ({
            id: entry.id,
            label: `${entry.title || entry.id}${typeof entry.count === 'number' ? ` (${entry.count})` : ''}`,
          }))].map((chip) => (
            <button
              key={chip.id}
              type="button"
              className="corvi-settings-button"
              aria-pressed={category === chip.id}
              onClick={() => setCategory(chip.id)}
            >
              {chip.label}
            </button>
          ))}
        </div>
      )}

      {view === 'installed' ? (
        installedShown.length === 0 ? (
          emptyState
        ) : (
          <ul className="grid grid-cols-3 gap-3" aria-label={translate('settings.skills.view.installedCount', { count: local.length })}>
            {installedShown.map((skill) => {
              const record = hubById.get(skill.id);
              const offered = updateOffered(skill, record);
              return (
                <SkillCard
                  key={skill.id}
                  title={skill.name}
                  description={skill.summary || skill.description}
                  category={skill.category}
                  badge=""
                  date={localDate(skill)}
                  cover={skill.previewCover || (skill.source === 'vadudoze' && record ? hubCover(record.record) : '')}
                  examples={skill.previewExamples.map((example) => example.url)}
                  animated={skill.previewExamples.find((example) => example.animated)?.url}
                  busy={busy.has(skill.id)}
                  enabled={skill.enabled}
                  onToggle={() => toggle(skill)}
                  onTrash={skill.source === 'vadudoze' || skill.source === 'local' ? () => moveToTrash(skill) : undefined}
                  action={
                    offered && record
                      ? {
                          label: translate(busy.has(skill.id) ? 'settings.skills.updating' : 'settings.skills.update'),
                          primary: true,
                          onClick: () => install(record),
                        }
                      : undefined
                  }
                  onDetails={() => openDetails(undefined, skill)}
                  onFolder={() => void openFolder(skill.id)}
                />
              );
            })}
          </ul>
        )
      ) : hubShown.length === 0 ? (
        emptyState
      ) : (
        <ul className="grid grid-cols-3 gap-3" aria-label={translate('settings.skills.view.hub')}>
          {hubShown.map((skill) => {
            const installed = localById.get(skill.id);
            const images = previewImages(skill.record);
            return (
              <SkillCard
                key={skill.id}
                title={installed?.name || skill.slug || skill.id}
                description={skill.description || translate('settings.skills.officialFallback')}
                category={skill.category}
                badge={versionBadge(skill.latestVersion)}
                date={dateLabel(hubDate(skill.record))}
                cover={hubCover(skill.record)}
                examples={images.map((image) => image.url)}
                animated={images.find((image) => image.animated)?.url}
                busy={busy.has(skill.id)}
                enabled={installed?.enabled ?? false}
                onToggle={installed ? () => toggle(installed) : undefined}
                action={
                  installed
                    ? undefined
                    : {
                        label: translate(busy.has(skill.id) ? 'settings.skills.installing' : 'settings.skills.install'),
                        onClick: () => install(skill),
                      }
                }
                onDetails={() => openDetails(skill, installed)}
                onFolder={installed ? () => void openFolder(installed.id) : undefined}
              />
            );
          })}
        </ul>
      )}

      <StatusLine status={status.tone === 'error' ? status : IDLE} onRetry={() => void loadLocal()} />

      {trashed.length > 0 && (
        <div className="flex flex-col gap-2 text-body-sm text-on-surface-variant">
          <div className="flex items-center gap-2">
            <Icon name="delete" className="!text-[18px]" />
            <span>{translate('settings.skills.trash.count', { count: trashed.length })} ·</span>
            <button
              type="button"
              className="corvi-settings-link"
              aria-expanded={showTrash}
              aria-controls="settings-skills-trash"
              onClick={() => setShowTrash(!showTrash)}
            >
              {translate(showTrash ? 'settings.skills.trash.hide' : 'settings.skills.trash.view')}
            </button>
          </div>
          {showTrash && (
            <div id="settings-skills-trash" className="corvi-settings-group-box">
              <ul>
                {trashed.map((skill) => (
                  <li key={skill.id} className="corvi-settings-row">
                    <span className="min-w-0 flex-1 truncate text-on-surface">{skill.displayName}</span>
                    <span>{translate('settings.skills.trash.deletedAt', { date: settingsShortDate(skill.deletedAt, locale) })}</span>
                    <ConfirmControl
                      label={translate('settings.skills.trash.deleteAria', { name: skill.displayName })}
                      prompt={translate('settings.skills.confirmPermanentDelete', { name: skill.displayName })}
                      tone="danger"
                      onConfirm={() => deleteForever(skill)}
                      trigger={
                        <>
                          <Icon name="delete_forever" className="!text-[16px]" />
                          <span className="sr-only">{translate('settings.skills.trash.deleteAria', { name: skill.displayName })}</span>
                        </>
                      }
                    />
                  </li>
                ))}
              </ul>
              <div className="p-3">
                <ConfirmControl
                  label={translate('settings.skills.emptyTrash')}
                  prompt={translate('settings.skills.confirmEmptyTrash')}
                  tone="danger"
                  onConfirm={emptyTrash}
                  testId="settings-skills-empty-trash"
                />
              </div>
            </div>
          )}
        </div>
      )}

      {details && (
        <Modal open={detailsOpen} onClose={closeDetails} onExited={() => setDetails(undefined)} titleId="settings-skill-details-title" testId="settings-skill-details" className="overflow-hidden">
          <SkillDetails details={details} onClose={closeDetails} />
        </Modal>
      )}
    </div>
  );
}

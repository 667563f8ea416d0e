// The Skills page's model: the Skills installed on this computer and the
// Skill trash, the VadudOze catalogue, one Skill's details, and every native
// call the page makes. Each Skill runs one action at a time; a failure
// becomes the page's status line with a retry of the local list. The server
// hears which VadudOze Skills are installed whenever that set changes.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useOverlayStore } from '../app/overlays';
import { isObject } from '../conversation/values';
import { t } from '../foundation/locale';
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
import { getAccessToken } from '../session/store';
import { callWithSession } from '../stores/catalogue';
import { useWorkspaceStore, workspaceApi } from '../stores/workspace';
import { useLive } from './controls';
import type { RemoteConfig } from './dialogLoads';
import {
  chooseVersion,
  type HubCategory,
  type HubSkill,
  type LocalSkill,
  readCatalogue,
  readHubSkill,
  readLocalSkill,
  readSkillList,
  readTrashedSkill,
  readVersions,
  SKILLS_APP_VERSION,
  type TrashedSkill,
} from './skillCatalog';
import { type Details, localAsHub } from './skillDetailsView';
import { failed, IDLE, settingsErrorText, type Status, vadudozeChannel, vadudozeEnabled } from './status';

export type SkillsView = 'installed' | 'vadudoze';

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

export function useSkillsModel(remote: RemoteConfig) {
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
  const [view, setView] = useState<SkillsView>('installed');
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

  return {
    enabled,
    local,
    trashed,
    hub,
    categories,
    category,
    setCategory,
    view,
    setView,
    status,
    details,
    detailsOpen,
    hubById,
    localById,
    busy,
    loadLocal,
    install,
    toggle,
    openFolder,
    moveToTrash,
    deleteForever,
    emptyTrash,
    openDetails,
    closeDetails,
    forgetDetails: () => setDetails(undefined),
  };
}
export type SkillsModel = ReturnType<typeof useSkillsModel>;

// The After Effects and runtime status line of the workspace. Full probes are
// ordered by a counter (a full probe overtaken by a newer one drops its
// result); quick health probes advance it only when they find a change for
// the worse.
import { asObject } from '../conversation/values';
import { t } from '../foundation/locale';
import { getAppStatus, getCorviRuntimeStatus } from '../foundation/native';
import type { RuntimeStatus, WorkspaceApi } from './workspaceState';

const PROJECT_FIELDS = ['projectDirectory', 'projectName', 'projectIsSaved', 'activeCompName'] as const;
let counter = 0;

const platformFacts = (app: Record<string, unknown>) => ({
  platform: app.platform,
  arch: app.arch,
  osVersion: app.osVersion,
  appVersion: app.appVersion,
  aeProcesses: Array.isArray(app.aeProcesses) ? app.aeProcesses : [],
});

function withoutProject(status: RuntimeStatus): RuntimeStatus {
  const copy = { ...status };
  for (const field of PROJECT_FIELDS) delete copy[field];
  return copy;
}

export async function refreshRuntimeStatus(api: WorkspaceApi, options: { healthOnly?: boolean } = {}): Promise<void> {
  const health = options.healthOnly === true;
  const mine = health ? counter : ++counter;
  const current = () => health || counter === mine;
  // A check that finds what the line already says leaves the state as it is:
  // the health poll runs every second while the window has focus, and a new
  // object each time would render every view that reads the status again.
  const set = (runtimeStatus: RuntimeStatus) => {
    if (JSON.stringify(runtimeStatus) !== JSON.stringify(api.getState().runtimeStatus)) api.setState({ runtimeStatus });
  };
  const before = api.getState().runtimeStatus;
  const lastKnownProject = before.lastKnownProject;
  if (!health) {
    set({
      ...before,
      projectReadStatus: 'loading',
      ...(before.aeConnection === 'connected' ? {} : { aeConnection: 'checking', label: t('errors.ae.checking') }),
    });
  }
  try {
    const app = asObject(await getAppStatus()) ?? {};
    if (!current()) return;
    const running = app.aeProcessRunning !== false;
    if (!running) {
      counter += 1;
      set({
        aeConnection: 'disconnected',
        label: t('errors.ae.closed'),
        detail: typeof app.detail === 'string' && app.detail ? app.detail : t('errors.ae.closedDetail'),
        ...platformFacts(app),
        aeProcessRunning: false,
        mcpServerReady: false,
        bridgeReady: false,
        activeContextReady: false,
        projectReadStatus: 'error',
        lastKnownProject,
      });
      return;
    }
    const runtime = asObject(await getCorviRuntimeStatus(health ? { healthOnly: true } : {})) ?? {};
    if (!current()) return;
    const previous = api.getState().runtimeStatus;
    const runtimeRunning = runtime.runtimeRunning === true;
    const connected = runtime.panelConnected === true;
    const project = asObject(runtime.project);
    const comp = typeof project?.activeCompName === 'string' ? project.activeCompName : '';
    const error = typeof runtime.error === 'string' && runtime.error ? runtime.error : undefined;
    const label = t(connected ? 'errors.ae.connected' : runtimeRunning ? 'errors.ae.cepNotReady' : 'errors.ae.runtimeOffline');
    const detail = connected
      ? project
        ? comp
          ? t('errors.ae.activeComp', { comp })
          : t('errors.ae.noActiveComp')
        : t('errors.ae.panelConnected')
      : (error ?? t(runtimeRunning ? 'errors.ae.openPanel' : 'errors.ae.runtimeNotRunning'));
    const wasLive = previous.aeConnection === 'connected' || previous.projectReadStatus === 'loading';
    if (!connected && wasLive) counter += 1;
    const keepProject = health && connected && !project;
    const projectFields =
      connected && project
        ? {
            projectDirectory: project.projectDirectory,
            projectName: project.projectName,
            projectIsSaved: project.isSaved,
            activeCompName: project.activeCompName,
          }
        : keepProject
          ? Object.fromEntries(PROJECT_FIELDS.map((field) => [field, previous[field]]))
          : {};
    set({
      aeConnection: connected ? 'connected' : 'disconnected',
      label,
      detail,
      ...platformFacts(app),
      aeProcessRunning: true,
      aeVersion: runtime.aeVersion,
      mcpServerReady: runtimeRunning,
      bridgeReady: connected,
      activeContextReady: connected && Boolean(project),
      ...projectFields,
      projectReadStatus: health ? previous.projectReadStatus : project ? 'ready' : 'error',
      lastKnownProject:
        connected && project && typeof project.projectName === 'string'
          ? { name: project.projectName, isSaved: project.isSaved === true }
          : lastKnownProject,
    });
    if (health && connected && !project && previous.aeConnection !== 'connected') void refreshRuntimeStatus(api);
  } catch {
    if (!current()) return;
    const status = api.getState().runtimeStatus;
    if (status.aeConnection === 'checking' || health) {
      counter += 1;
      set({ aeConnection: 'disconnected', label: t('errors.ae.offline'), projectReadStatus: 'error', lastKnownProject });
    } else {
      set({ ...withoutProject(status), projectReadStatus: 'error', activeContextReady: false, lastKnownProject });
    }
  }
}

// The update controller: one per window, outside any view. It asks the native
// side for a signed update, installs it when asked and no agent task runs
// (waiting for the workspace to go idle, then going on by itself), follows the
// download progress, and restarts after an install. The About section and
// the sidebar's update button read the same status.
import { isObject } from '../conversation/values';
import type { Translate } from '../foundation/locale';
import {
  checkCorviUpdate,
  installCorviUpdate,
  listenUpdaterProgress,
  restartCorviAfterUpdate,
  type UpdaterProgress,
} from '../foundation/native';
import { useWorkspaceStore } from '../stores/workspace';
import type { Status, Tone } from './status';

export type UpdateStatusName =
  | 'idle'
  | 'checking'
  | 'latest'
  | 'available'
  | 'waiting_for_idle'
  | 'downloading'
  | 'verifying'
  | 'installed'
  | 'error';

export interface UpdateInfo {
  updateAvailable: boolean;
  currentVersion?: string;
  version?: string;
  notes?: string;
  pubDate?: string;
  downloadUrl?: string;
}

export interface UpdateStatus {
  status: UpdateStatusName;
  update?: UpdateInfo;
  message?: string;
  downloadedBytes?: number;
  totalBytes?: number | null;
  percent?: number | null;
  restartRequired?: boolean;
}

export const CHECK_INTERVAL_MS = 30 * 60 * 1000;
export const FOCUS_CHECK_AFTER_MS = 5 * 60 * 1000;

const BUSY: readonly UpdateStatusName[] = ['checking', 'waiting_for_idle', 'downloading', 'verifying', 'installed'];
const STOPS_TICKS: readonly UpdateStatusName[] = ['available', 'waiting_for_idle', 'downloading', 'verifying', 'installed'];

const NO_HOST = 'Update checks require the packaged Corvi desktop app.';
const NOT_CONFIRMED = 'Corvi updater did not confirm installation.';
const INSTALLED = 'Update installed. Restart Corvi to finish.';

export const isBusy = (status: UpdateStatus) => BUSY.includes(status.status);

// The text a failed update operation shows as its detail.
export function updateErrorText(failure: unknown): string {
  const text = failure instanceof Error ? failure.message : String(failure);
  if (/signature|minisign|verify/i.test(text)) return 'Update signature is invalid. Installation was stopped.';
  if (/network|fetch|request|status: 5\d\d/i.test(text)) return 'Corvi could not reach the update service. Try again later.';
  return text;
}

const optionalText = (value: unknown) => (typeof value === 'string' ? value : undefined);

function readUpdate(answer: unknown): UpdateInfo {
  const raw = isObject(answer) ? answer : {};
  return {
    updateAvailable: raw.updateAvailable === true,
    currentVersion: optionalText(raw.currentVersion),
    version: optionalText(raw.version),
    notes: optionalText(raw.notes),
    pubDate: optionalText(raw.pubDate),
    downloadUrl: optionalText(raw.downloadUrl),
  };
}

// Why installing now would be unsafe, or undefined when it is safe.
function installBlocker(): string | undefined {
  const state = useWorkspaceStore.getState();
  if (!state.hydrated) return 'Corvi workspace is still loading.';
  if (state.workspacePersistenceError) return 'Workspace persistence is in read-only safety mode.';
  if (state.isRunning || state.activeRunId) return 'Corvi is waiting for the active Agent task to finish.';
  return undefined;
}

export interface UpdateController {
  current(): UpdateStatus;
  subscribe(listener: (status: UpdateStatus) => void): () => void;
  check(): Promise<void>;
  install(): Promise<void>;
  restart(): Promise<void>;
  startPeriodicChecks(): () => void;
}

export function createUpdateController(now: () => number = Date.now): UpdateController {
  let status: UpdateStatus = { status: 'idle' };
  const listeners = new Set<(status: UpdateStatus) => void>();
  let checking: Promise<void> | undefined;
  let installing: Promise<void> | undefined;
  let stopWaiting: (() => void) | undefined;
  let lastCheckAt: number | undefined;
  let started = false;

  const set = (next: UpdateStatus) => {
    status = next;
    for (const listener of [...listeners]) listener(status);
  };
  // A pending restart survives every later change until the app restarts.
  const keepRestart = (next: UpdateStatus): UpdateStatus =>
    status.restartRequired ? { ...next, restartRequired: true } : next;

  async function runCheck(): Promise<void> {
    lastCheckAt = now();
    const { message: _dropped, ...rest } = status;
    set({ ...rest, status: 'checking' });
    try {
      const answer = await checkCorviUpdate();
      if (answer === undefined || answer === null) {
        set(keepRestart({ status: 'error', message: NO_HOST }));
        return;
      }
      const update = readUpdate(answer);
      set(keepRestart({ status: update.updateAvailable ? 'available' : 'latest', update }));
    } catch (error) {
      set({ ...status, status: 'error', message: updateErrorText(error) });
    }
  }

  function waitForIdle(reason: string): void {
    set({ ...status, status: 'waiting_for_idle', message: reason });
    if (stopWaiting) return;
    stopWaiting = useWorkspaceStore.subscribe(() => {
      if (installBlocker() !== undefined) return;
      stopWaiting?.();
      stopWaiting = undefined;
      void controller.install();
    });
  }

  async function runInstall(): Promise<void> {
    const blocker = installBlocker();
    if (blocker !== undefined) return waitForIdle(blocker);
    stopWaiting?.();
    stopWaiting = undefined;
    const onProgress = (progress: UpdaterProgress) => {
      if (progress.phase === 'downloading') {
        set({
          ...status,
          status: 'downloading',
          downloadedBytes: progress.downloadedBytes,
          totalBytes: progress.totalBytes,
          percent: progress.percent,
        });
      } else if (progress.phase === 'verifying') {
        set({ ...status, status: 'verifying', percent: 100 });
      }
    };
    let unlisten: (() => void) | undefined;
    try {
      unlisten = await listenUpdaterProgress(onProgress);
      const answer = await installCorviUpdate();
      if (!isObject(answer) || answer.installed !== true) throw new Error(NOT_CONFIRMED);
      set({ ...status, status: 'installed', restartRequired: true, message: INSTALLED });
    } catch (error) {
      set({ ...status, status: 'error', message: updateErrorText(error) });
    } finally {
      unlisten?.();
    }
  }

  const tick = () => {
    if (STOPS_TICKS.includes(status.status) || status.restartRequired) return;
    void controller.check();
  };

  const controller: UpdateController = {
    current: () => status,
    subscribe(listener) {
      listeners.add(listener);
      listener(status);
      return () => void listeners.delete(listener);
    },
    check() {
      checking ??= runCheck().finally(() => {
        checking = undefined;
      });
      return checking;
    },
    install() {
      installing ??= runInstall().finally(() => {
        installing = undefined;
      });
      return installing;
    },
    async restart() {
      try {
        await restartCorviAfterUpdate();
      } catch (error) {
        set({ ...status, status: 'error', message: updateErrorText(error) });
      }
    },
    startPeriodicChecks() {
      if (started) return () => {};
      started = true;
      const onFocus = () => {
        if (lastCheckAt === undefined || now() - lastCheckAt >= FOCUS_CHECK_AFTER_MS) tick();
      };
      const onVisible = () => {
        if (document.visibilityState === 'visible') onFocus();
      };
      tick();
      const timer = setInterval(tick, CHECK_INTERVAL_MS);
      window.addEventListener('focus', onFocus);
      document.addEventListener('visibilitychange', onVisible);
      return () => {
        started = false;
        clearInterval(timer);
        window.removeEventListener('focus', onFocus);
        document.removeEventListener('visibilitychange', onVisible);
      };
    },
  };
  return controller;
}

// This window's controller.
export const updateController = createUpdateController();

// What the About section and the sidebar's button derive from a status.
export function updateActions(status: UpdateStatus) {
  const restartPending = status.restartRequired === true && (status.status === 'installed' || status.status === 'error');
  const updateOffered = status.status !== 'checking' && status.update?.updateAvailable === true;
  return { restartPending, updateOffered, disabled: isBusy(status) && !restartPending };
}

export interface UpdateStatusText extends Status {
  tone: Tone;
  notesTitle?: string;
}

// The status as the About section shows it.
export function updateStatusText(status: UpdateStatus, translate: Translate): UpdateStatusText {
  const version = status.update?.version?.trim();
  const label = version ? translate('settings.update.versionLabel', { version }) : translate('settings.update.versionFallback');
  const notesTitle = version
    ? translate('settings.update.notesTitle', { version })
    : translate('settings.update.notesTitleFallback');
  switch (status.status) {
    case 'checking':
      return { tone: 'checking', message: translate('settings.update.status.checking') };
    case 'latest':
      return { tone: 'ok', message: translate('settings.update.status.latest') };
    case 'available':
      return { tone: 'ok', message: translate('settings.update.status.available', { version: label }), notesTitle };
    case 'waiting_for_idle':
      return {
        tone: 'checking',
        message: translate('settings.update.status.waitingForIdle'),
        detail: status.message,
        notesTitle,
      };
    case 'downloading':
      return {
        tone: 'checking',
        message:
          typeof status.percent === 'number'
            ? translate('settings.update.status.downloadingPercent', { version: label, percent: Math.round(status.percent) })
            : translate('settings.update.status.downloading', { version: label }),
        notesTitle,
      };
    case 'verifying':
      return { tone: 'checking', message: translate('settings.update.status.installing', { version: label }), notesTitle };
    case 'installed':
      return { tone: 'ok', message: translate('settings.update.status.installedRestart', { version: label }), notesTitle };
    case 'error':
      return {
        tone: 'error',
        message: translate('settings.update.status.error'),
        detail: status.message || translate('settings.update.status.errorDetail'),
      };
    default:
      return { tone: 'idle', message: translate('settings.update.status.idle') };
  }
}

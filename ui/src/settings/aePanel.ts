// The After Effects panel extension's state, held by the settings dialog so
// its navigation can warn from the same status the After Effects page shows.
import { useCallback, useEffect, useRef, useState } from 'react';
import { isObject } from '../conversation/values';
import { t } from '../foundation/locale';
import { getAeCepExtensionStatus, installAeCepExtension, uninstallAeCepExtension } from '../foundation/native';
import { failed, IDLE, type Status } from './status';

export interface PanelTarget {
  path: string;
  exists: boolean;
  matchesBundled: boolean;
}

export interface PanelStatus {
  installed: boolean;
  installedHealthy: boolean;
  installedVersion?: string;
  bundledVersion?: string;
  availableVersion?: string;
  source?: string;
  platform?: string;
  targetRoot?: string;
  updatePolicy?: string;
  managedByBackend: boolean;
  installedTargets: PanelTarget[];
}

export interface PanelState {
  status?: PanelStatus;
  actionStatus: Status;
  refresh(): Promise<void>;
  install(): Promise<void>;
  uninstall(): Promise<void>;
}

const optionalText = (value: unknown) => (typeof value === 'string' && value ? value : undefined);

export function readPanelStatus(answer: unknown): PanelStatus {
  const raw = isObject(answer) ? answer : {};
  const targets = Array.isArray(raw.installedTargets) ? raw.installedTargets : [];
  return {
    installed: raw.installed === true,
    installedHealthy: raw.installedHealthy === true,
    installedVersion: optionalText(raw.installedVersion),
    bundledVersion: optionalText(raw.bundledVersion),
    availableVersion: optionalText(raw.availableVersion),
    source: optionalText(raw.source),
    platform: optionalText(raw.platform),
    targetRoot: optionalText(raw.targetRoot),
    updatePolicy: optionalText(raw.updatePolicy),
    managedByBackend: raw.managedByBackend === true,
    installedTargets: targets.filter(isObject).map((target) => ({
      path: typeof target.path === 'string' ? target.path : '',
      exists: target.exists === true,
      matchesBundled: target.matchesBundled === true,
    })),
  };
}

export const panelMismatch = (status: PanelStatus | undefined) => status !== undefined && status.installed && !status.installedHealthy;

// The panel's facts as lines of "name: value", for developers.
export function panelDetailsText(status: PanelStatus): string {
  const lines = [
    `source: ${status.source ?? ''}`,
    `platform: ${status.platform ?? 'unknown'}`,
    `targetRoot: ${status.targetRoot ?? 'unknown'}`,
    `bundledVersion: ${status.bundledVersion ?? 'unknown'}`,
    `installedVersion: ${status.installedVersion ?? 'unknown'}`,
    `availableVersion: ${status.availableVersion ?? 'none'}`,
    `updatePolicy: ${status.updatePolicy ?? ''}`,
    `managedByBackend: ${status.managedByBackend}`,
    ...status.installedTargets.map(
      (target) => `${target.exists ? 'installed' : 'missing'} ${target.matchesBundled ? 'matched' : 'unmatched'} ${target.path}`,
    ),
  ];
  return lines.join('\n');
}

interface Operation {
  run: () => Promise<unknown>;
  running: string;
  requiresDesktop: string;
  done?: string;
  failure: string;
  refreshRuntime: boolean;
}

export function usePanelState(open: boolean, onRefreshRuntime: () => Promise<void> | void): PanelState {
  const [status, setStatus] = useState<PanelStatus>();
  const [actionStatus, setActionStatus] = useState<Status>(IDLE);
  const generation = useRef(0);
  const refreshRuntime = useRef(onRefreshRuntime);
  refreshRuntime.current = onRefreshRuntime;

  const perform = useCallback(async function perform(operation: Operation): Promise<void> {
    const mine = ++generation.current;
    setActionStatus({ tone: 'checking', message: t(operation.running) });
    try {
      const answer = await operation.run();
      if (mine !== generation.current) return;
      if (answer === undefined || answer === null) {
        setActionStatus({ tone: 'error', message: t(operation.requiresDesktop) });
        return;
      }
      setStatus(readPanelStatus(answer));
      setActionStatus(operation.done ? { tone: 'ok', message: t(operation.done) } : IDLE);
      if (operation.refreshRuntime) await refreshRuntime.current();
    } catch (error) {
      if (mine !== generation.current) return;
      setActionStatus(failed(t(operation.failure), error, () => void perform(operation)));
    }
  }, []);

  const refresh = useCallback(
    () =>
      perform({
        run: getAeCepExtensionStatus,
        running: 'settings.ae.cep.checking',
        requiresDesktop: 'settings.ae.cep.statusRequiresDesktop',
        failure: 'settings.ae.cep.checkFailed',
        refreshRuntime: false,
      }),
    [perform],
  );
  const install = useCallback(
    () =>
      perform({
        run: installAeCepExtension,
        running: 'settings.ae.cep.installing',
        requiresDesktop: 'settings.ae.cep.installRequiresDesktop',
        done: 'settings.ae.cep.installDone',
        failure: 'settings.ae.cep.installFailed',
        refreshRuntime: true,
      }),
    [perform],
  );
  const uninstall = useCallback(
    () =>
      perform({
        run: uninstallAeCepExtension,
        running: 'settings.ae.cep.uninstalling',
        requiresDesktop: 'settings.ae.cep.uninstallRequiresDesktop',
        done: 'settings.ae.cep.uninstalled',
        failure: 'settings.ae.cep.uninstallFailed',
        refreshRuntime: true,
      }),
    [perform],
  );

  useEffect(() => {
    if (open) void refresh();
  }, [open, refresh]);

  return { status, actionStatus, refresh, install, uninstall };
}

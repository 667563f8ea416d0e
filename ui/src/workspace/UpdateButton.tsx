// The sidebar's update button: shown while an update is on offer, being
// installed or waiting for a restart; the label is also the tooltip.
import { useTranslate } from '../foundation/locale';
import { Icon } from '../primitives/Icon';
import { Tooltip } from '../primitives/Tooltip';
import type { UpdateStatus, UpdateStatusName } from '../settings/updateController';

export type { UpdateStatus } from '../settings/updateController';

const SHOWN = new Set<UpdateStatusName>(['available', 'waiting_for_idle', 'downloading', 'verifying', 'installed']);
const BUSY = new Set<UpdateStatusName>(['waiting_for_idle', 'downloading', 'verifying']);

export interface UpdateButtonView {
  label: string;
  icon: string;
  busy: boolean;
  action: 'restart' | 'install' | 'none';
}

export function updateButtonView(status: UpdateStatus, tr: (key: string, values?: Record<string, string | number>) => string): UpdateButtonView | undefined {
  if (!SHOWN.has(status.status)) return undefined;
  if (BUSY.has(status.status)) {
    const label =
      status.status === 'waiting_for_idle'
        ? tr('sidebar.update.waitingForAgent')
        : typeof status.percent === 'number' && Number.isFinite(status.percent)
          ? tr('sidebar.update.installingProgress', { percent: Math.round(status.percent) })
          : tr('sidebar.update.installing');
    return { label, icon: 'progress_activity', busy: true, action: 'none' };
  }
  if (status.status === 'installed' && status.restartRequired) {
    return { label: tr('sidebar.update.restartApp'), icon: 'restart_alt', busy: false, action: 'restart' };
  }
  const version = status.update?.version;
  return {
    label: version ? tr('sidebar.update.downloadVersion', { version }) : tr('sidebar.update.download'),
    icon: 'download',
    busy: false,
    action: 'install',
  };
}

export function UpdateButton({
  status,
  wide,
  onInstall,
  onRestart,
}: {
  status: UpdateStatus;
  wide: boolean;
  onInstall: () => void;
  onRestart: () => void;
}) {
  const tr = useTranslate();
  const view = updateButtonView(status, tr);
  if (!view) return null;
  return (
    <Tooltip content={view.label}>
      <button
        type="button"
        data-testid="sidebar-update"
        aria-label={view.label}
        disabled={view.busy}
        onClick={view.action === 'restart' ? onRestart : onInstall}
        className="corvi-press flex h-10 items-center gap-1 rounded-full px-3 text-label-md text-primary hover:bg-surface-container-high disabled:opacity-60"
      >
        <Icon name={view.icon} className={view.busy ? 'animate-spin' : ''} />
        {view.action === 'restart' && wide && <span>{tr('sidebar.update.restart')}</span>}
      </button>
    </Tooltip>
  );
}

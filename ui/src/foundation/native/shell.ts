// Commands of the application shell.
import { callCommand, isDesktopHost, listenWindowEvent, type Unlisten } from '../commands';
import { whenHost } from './host';

export async function showQuickCorvi(): Promise<boolean> {
  if (!isDesktopHost()) return false;
  await callCommand('show_quick_corvi');
  return true;
}

export async function showMainWindow(): Promise<boolean> {
  if (!isDesktopHost()) return false;
  await callCommand('show_main_window');
  return true;
}

export const getAppStatus = () => whenHost(() => callCommand('get_app_status'));
export const checkCorviUpdate = () => whenHost(() => callCommand('check_corvi_update'));
export const installCorviUpdate = () => whenHost(() => callCommand('install_corvi_update'));
export const restartCorviAfterUpdate = async (): Promise<void> => {
  await whenHost(() => callCommand('restart_corvi_after_update'));
};
export const UPDATER_PROGRESS = 'corvi-updater-progress';

export interface UpdaterProgress {
  phase?: string;
  version?: string;
  downloadedBytes?: number;
  totalBytes?: number | null;
  percent?: number | null;
}

// The download and verification progress of a running install; outside the
// desktop host nothing arrives and the answer stops nothing.
export async function listenUpdaterProgress(handler: (progress: UpdaterProgress) => void): Promise<Unlisten> {
  if (!isDesktopHost()) return () => {};
  return listenWindowEvent<UpdaterProgress>(UPDATER_PROGRESS, (event) => handler(event.payload ?? {}));
}
// The native side only keeps the locale for the runtime; a failure changes nothing here.
export const setUiLocale = (locale: string): void => {
  callCommand('set_ui_locale', { locale }).catch(() => {});
};

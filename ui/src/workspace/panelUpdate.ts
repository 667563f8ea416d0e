// The After Effects panel brought up to date once per page load: an installed
// panel that is not healthy is installed again, and the outcome becomes the
// workspace's notice. Every mount of the workspace shares the one attempt.
import { getAeCepExtensionStatus, installAeCepExtension } from '../foundation/native';
import { readPanelStatus } from '../settings/aePanel';

export type PanelUpdate = { kind: 'none' } | { kind: 'updated' } | { kind: 'failed'; error?: string };

async function update(): Promise<PanelUpdate> {
  try {
    const status = readPanelStatus(await getAeCepExtensionStatus());
    if (!status.installed || status.installedHealthy) return { kind: 'none' };
    const installed = readPanelStatus(await installAeCepExtension());
    // No error text: the new files did not pass the health check.
    return installed.installedHealthy ? { kind: 'updated' } : { kind: 'failed' };
  } catch (error) {
    return { kind: 'failed', error: error instanceof Error ? error.message : String(error) };
  }
}

let attempt: Promise<PanelUpdate> | undefined;

export function panelUpdate(): Promise<PanelUpdate> {
  attempt ??= update();
  return attempt;
}

// Tests start each case on a fresh page load.
export function forgetPanelUpdate(): void {
  attempt = undefined;
}

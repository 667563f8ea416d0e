// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { FakeHost } from '../fake-bridge/fakeHost';
import { removeFakeBridge } from '../test/fakeBridge';
import { signedInHost } from '../test/signedIn';
import { useWorkspaceStore } from './workspace';
import { initialMembers } from './workspaceState';

const status = () => useWorkspaceStore.getState().runtimeStatus;
let host: FakeHost;

beforeEach(() => {
  host = signedInHost();
  useWorkspaceStore.setState(initialMembers());
  host.handle('get_app_status', () => ({ aeProcessRunning: true, platform: 'linux' }));
});
afterEach(removeFakeBridge);

describe('refreshRuntimeStatus', () => {
  it('keeps the newer full probe when an older one answers last', async () => {
    const answers: ((value: unknown) => void)[] = [];
    host.handle('get_corvi_runtime_status', () => new Promise((resolve) => answers.push(resolve)));
    const older = useWorkspaceStore.getState().refreshRuntimeStatus();
    await vi.waitFor(() => expect(answers).toHaveLength(1));
    const newer = useWorkspaceStore.getState().refreshRuntimeStatus();
    await vi.waitFor(() => expect(answers).toHaveLength(2));
    answers[1]?.({ runtimeRunning: true, panelConnected: true, project: { projectName: 'Shot.aep', activeCompName: 'Main', isSaved: true } });
    await newer;
    answers[0]?.({ runtimeRunning: false, panelConnected: false });
    await older;
    expect(status()).toMatchObject({ aeConnection: 'connected', label: 'Connected to AE', detail: 'Active comp: Main', projectReadStatus: 'ready', lastKnownProject: { name: 'Shot.aep', isSaved: true } });
  });

  it('reports AE closed from a health probe without asking the runtime', async () => {
    host.handle('get_app_status', () => ({ aeProcessRunning: false, detail: '' }));
    await useWorkspaceStore.getState().refreshRuntimeStatus({ healthOnly: true });
    expect(status()).toMatchObject({ aeConnection: 'disconnected', label: 'AE Closed', detail: 'The After Effects main process is not running.', projectReadStatus: 'error' });
    expect(host.calls.some((call) => call.command === 'get_corvi_runtime_status')).toBe(false);
  });

  it('leaves the status as it was when a health probe finds nothing changed', async () => {
    host.handle('get_corvi_runtime_status', () => ({ runtimeRunning: true, panelConnected: true, project: { projectName: 'Shot.aep', activeCompName: 'Main', isSaved: true } }));
    await useWorkspaceStore.getState().refreshRuntimeStatus();
    const shown = status();
    const changes = vi.fn();
    const stop = useWorkspaceStore.subscribe(changes);
    await useWorkspaceStore.getState().refreshRuntimeStatus({ healthOnly: true });
    await useWorkspaceStore.getState().refreshRuntimeStatus({ healthOnly: true });
    expect(changes).not.toHaveBeenCalled();
    expect(status()).toBe(shown);
    host.handle('get_corvi_runtime_status', () => ({ runtimeRunning: true, panelConnected: false }));
    await useWorkspaceStore.getState().refreshRuntimeStatus({ healthOnly: true });
    expect(status()).toMatchObject({ aeConnection: 'disconnected' });
    stop();
  });
});

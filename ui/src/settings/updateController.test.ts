// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createFakeHost, type FakeHost } from '../fake-bridge/fakeHost';
import { t } from '../foundation/locale';
import { useWorkspaceStore } from '../stores/workspace';
import { APP_COMMANDS, removeFakeBridge } from '../test/fakeBridge';
import { CHECK_INTERVAL_MS, createUpdateController, FOCUS_CHECK_AFTER_MS, updateActions, updateStatusText } from './updateController';

let host: FakeHost;
let clock: number;
const checks = () => host.calls.filter((call) => call.command === 'check_corvi_update').length;
const flush = () => vi.advanceTimersByTimeAsync(0);

beforeEach(() => {
  vi.useFakeTimers();
  clock = 1_000_000;
  host = createFakeHost(APP_COMMANDS);
  window.__CORVI_BRIDGE__ = host.bridge;
  host.handle('load_corvi_session', () => ({ session: null, path: 'p', nativeSessionGeneration: 1 }));
  host.handle('check_corvi_update', () => ({ updateAvailable: false, currentVersion: '0.10.0' }));
  useWorkspaceStore.setState({ hydrated: true, isRunning: false, activeRunId: undefined, workspacePersistenceError: undefined });
});
afterEach(() => {
  removeFakeBridge();
  vi.useRealTimers();
});

const controllerAt = () => createUpdateController(() => clock);

describe('periodic checks', () => {
  it('check on focus only once five minutes passed since the last check began', async () => {
    const controller = controllerAt();
    const stop = controller.startPeriodicChecks();
    await flush();
    expect(checks()).toBe(1);
    for (const [after, expected] of [
      [FOCUS_CHECK_AFTER_MS - 1, 1],
      [FOCUS_CHECK_AFTER_MS, 2],
    ] as const) {
      clock += after;
      window.dispatchEvent(new Event('focus'));
      await flush();
      expect(checks()).toBe(expected);
    }
    expect(controller.startPeriodicChecks()).not.toBe(stop);
    stop();
  });

  it('stop ticking while an update is available', async () => {
    host.handle('check_corvi_update', () => ({ updateAvailable: true, version: '0.11.0' }));
    const controller = controllerAt();
    const stop = controller.startPeriodicChecks();
    await flush();
    expect(controller.current().status).toBe('available');
    await vi.advanceTimersByTimeAsync(CHECK_INTERVAL_MS * 2);
    expect(checks()).toBe(1);
    stop();
  });
});

describe('installing', () => {
  it('waits for a running task and then installs without being asked again', async () => {
    useWorkspaceStore.setState({ isRunning: true, activeRunId: 'run-1' });
    host.handle('install_corvi_update', () => {
      host.deliver('corvi-updater-progress', { phase: 'downloading', downloadedBytes: 5, totalBytes: 10, percent: 50 });
      return { installed: true, restartRequired: true };
    });
    const controller = controllerAt();
    const seen: string[] = [];
    controller.subscribe((status) => seen.push(status.status));
    await controller.install();
    expect(controller.current()).toMatchObject({ status: 'waiting_for_idle', message: 'Corvi is waiting for the active Agent task to finish.' });
    expect(host.calls.some((call) => call.command === 'install_corvi_update')).toBe(false);
    useWorkspaceStore.setState({ isRunning: false, activeRunId: undefined });
    await flush();
    expect(controller.current()).toMatchObject({ status: 'installed', restartRequired: true });
    expect(seen).toEqual(['idle', 'waiting_for_idle', 'downloading', 'installed']);
  });

  it.each([
    ['an unconfirmed install', () => ({ installed: false }), 'Corvi updater did not confirm installation.'],
    [
      'a bad signature',
      () => {
        throw new Error('minisign: signature mismatch');
      },
      'Update signature is invalid. Installation was stopped.',
    ],
    [
      'an unreachable service',
      () => {
        throw new Error('request failed with status: 503');
      },
      'Corvi could not reach the update service. Try again later.',
    ],
  ])('fails on %s with its text', async (_case, answer, message) => {
    host.handle('install_corvi_update', answer);
    const controller = controllerAt();
    await controller.install();
    expect(controller.current()).toMatchObject({ status: 'error', message });
    expect(updateStatusText(controller.current(), (key) => t(key)).detail).toBe(message);
  });

  it('keeps offering "Restart App" after a failed restart, across the next periodic check', async () => {
    host.handle('check_corvi_update', () => ({ updateAvailable: true, version: '0.11.0' }));
    host.handle('install_corvi_update', () => ({ installed: true }));
    host.handle('restart_corvi_after_update', () => {
      throw new Error('could not relaunch');
    });
    const controller = controllerAt();
    const stop = controller.startPeriodicChecks();
    await flush();
    await controller.install();
    await controller.restart();
    expect(controller.current()).toMatchObject({ status: 'error', restartRequired: true, message: 'could not relaunch' });
    await vi.advanceTimersByTimeAsync(CHECK_INTERVAL_MS);
    expect(checks()).toBe(1);
    expect(updateActions(controller.current())).toMatchObject({ restartPending: true, disabled: false });
    stop();
  });
});

describe('check', () => {
  it('runs one check for overlapping calls and reports the lack of a desktop host', async () => {
    const controller = controllerAt();
    await Promise.all([controller.check(), controller.check()]);
    expect(checks()).toBe(1);
    expect(controller.current().status).toBe('latest');
    removeFakeBridge();
    await controller.check();
    expect(controller.current()).toEqual({ status: 'error', message: 'Update checks require the packaged Corvi desktop app.' });
  });
});

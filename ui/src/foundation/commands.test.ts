// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from 'vitest';
import { installFakeBridge, removeFakeBridge } from '../test/fakeBridge';
import { callCommand, DESKTOP_HOST_UNAVAILABLE, emitWindowEvent, isDesktopHost, listenWindowEvent } from './commands';

afterEach(removeFakeBridge);

describe('native command layer', () => {
  it('fails every call with an error outside the desktop host', async () => {
    expect(isDesktopHost()).toBe(false);
    for (const call of [
      () => callCommand('get_app_status'),
      () => listenWindowEvent('corvi-deep-link', () => {}),
      () => emitWindowEvent('corvi-session-changed', {}),
    ]) {
      await expect(call()).rejects.toThrow(new Error(DESKTOP_HOST_UNAVAILABLE));
    }
  });

  it('sends named commands through the bridge and passes failures on unchanged', async () => {
    const bridge = installFakeBridge();
    expect(isDesktopHost()).toBe(true);

    bridge.invoke.mockResolvedValueOnce({ ok: 1 });
    await expect(callCommand('get_app_status')).resolves.toEqual({ ok: 1 });
    expect(bridge.invoke).toHaveBeenLastCalledWith('get_app_status', {});

    await callCommand('set_ui_locale', { locale: 'en' });
    expect(bridge.invoke).toHaveBeenLastCalledWith('set_ui_locale', { locale: 'en' });

    bridge.invoke.mockRejectedValueOnce('Command nope not allowed by ACL');
    await expect(callCommand('nope')).rejects.toBe('Command nope not allowed by ACL');

    // A bridge that throws instead of rejecting still gives a rejected promise.
    bridge.invoke.mockImplementationOnce(() => {
      throw new TypeError('bridge broke');
    });
    await expect(callCommand('get_app_status')).rejects.toThrow('bridge broke');
  });

  it('subscribes to and broadcasts window events through the bridge', async () => {
    const bridge = installFakeBridge();
    const unlisten = vi.fn();
    bridge.listen.mockResolvedValueOnce(unlisten);
    const handler = vi.fn();

    const stop = await listenWindowEvent('corvi-deep-link', handler);
    expect(bridge.listen).toHaveBeenCalledWith('corvi-deep-link', handler);
    stop();
    expect(unlisten).toHaveBeenCalledOnce();

    await emitWindowEvent('corvi-session-changed', { sourceId: 'a' });
    expect(bridge.emit).toHaveBeenCalledWith('corvi-session-changed', { sourceId: 'a' });
  });
});

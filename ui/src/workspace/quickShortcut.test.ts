// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createFakeHost, type FakeHost } from '../fake-bridge/fakeHost';
import { APP_COMMANDS, removeFakeBridge } from '../test/fakeBridge';
import { createShortcutRegistrar } from './quickShortcut';

let host: FakeHost;
let registered: Set<string>;
const steps = () =>
  host.calls
    .filter((call) => call.command === 'global_shortcut:register' || call.command === 'global_shortcut:unregister')
    .map((call) => `${call.command.split(':')[1]} ${String(call.args.shortcut)}`);
const shows = () => host.calls.filter((call) => call.command === 'show_quick_corvi').length;

beforeEach(() => {
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  host = createFakeHost(APP_COMMANDS);
  registered = new Set();
  host.handle('global_shortcut:is_registered', ({ shortcut }) => registered.has(String(shortcut)));
  host.handle('global_shortcut:register', ({ shortcut }) => void registered.add(String(shortcut)));
  host.handle('global_shortcut:unregister', ({ shortcut }) => void registered.delete(String(shortcut)));
  window.__CORVI_BRIDGE__ = host.bridge;
});

afterEach(() => removeFakeBridge());

describe('the quick window shortcut', () => {
  it('moves from A to B and back, releasing before registering, and an empty value only releases', async () => {
    const registrar = createShortcutRegistrar();
    await registrar.register('Ctrl+Shift+A');
    await registrar.register(' Ctrl+Shift+B ');
    await registrar.register('Ctrl+Shift+A');
    await registrar.register('Ctrl+Shift+A');
    await registrar.register('');
    expect(steps()).toEqual([
      'register Ctrl+Shift+A',
      'unregister Ctrl+Shift+A',
      'register Ctrl+Shift+B',
      'unregister Ctrl+Shift+B',
      'register Ctrl+Shift+A',
      'unregister Ctrl+Shift+A',
    ]);
    expect(registrar.held()).toBeUndefined();
  });

  it('adopts an accelerator registered before a reload and answers each press once', async () => {
    registered.add('CommandOrControl+Shift+Space');
    const registrar = createShortcutRegistrar();
    await registrar.register('CommandOrControl+Shift+Space');
    await registrar.release();
    await registrar.register('CommandOrControl+Shift+Space');
    expect(steps()).toEqual(['unregister CommandOrControl+Shift+Space', 'register CommandOrControl+Shift+Space']);
    host.deliver('global_shortcut:pressed', { shortcut: 'CommandOrControl+Shift+Space', state: 'Pressed' });
    host.deliver('global_shortcut:pressed', { shortcut: 'CommandOrControl+Shift+Space', state: 'Released' });
    host.deliver('global_shortcut:pressed', { shortcut: 'Ctrl+Alt+X', state: 'Pressed' });
    await vi.waitFor(() => expect(shows()).toBe(1));
    expect(host.calls.filter((call) => call.command === 'global_shortcut:pressed')).toEqual([]);
  });

  it('answers a press that comes the moment the accelerator is grabbed', async () => {
    host.handle('global_shortcut:register', ({ shortcut }) => {
      registered.add(String(shortcut));
      host.deliver('global_shortcut:pressed', { shortcut, state: 'Pressed' });
    });
    await createShortcutRegistrar().register('Ctrl+Q');
    await vi.waitFor(() => expect(shows()).toBe(1));
  });

  it('listens without registering when the accelerator is already held elsewhere in this page', async () => {
    registered.add('Ctrl+Q');
    const registrar = createShortcutRegistrar();
    await registrar.register('Ctrl+Q');
    expect(steps()).toEqual([]);
    host.deliver('global_shortcut:pressed', { shortcut: 'Ctrl+Q' });
    await vi.waitFor(() => expect(shows()).toBe(1));
  });

  it('holds nothing after a failed registration and keeps the chain going', async () => {
    host.handle('global_shortcut:register', () => {
      throw new Error('another program holds it');
    });
    const registrar = createShortcutRegistrar();
    await registrar.register('Ctrl+Q');
    expect(registrar.held()).toBeUndefined();
    expect(console.warn).toHaveBeenCalledWith('Failed to register Quick Corvi shortcut', expect.anything());
    host.handle('global_shortcut:register', ({ shortcut }) => void registered.add(String(shortcut)));
    await registrar.register('Ctrl+Q');
    expect(registrar.held()).toBe('Ctrl+Q');
  });
});

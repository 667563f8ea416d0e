import { vi } from 'vitest';
import { commandNames } from '../fake-bridge/fakeHost';
import type { CorviBridge } from '../foundation/commands';
import commandList from '../../../src/shell/app_commands.json?raw';

// The application commands the native side registers.
export const APP_COMMANDS = new Set(commandNames(commandList));

// Puts a bridge like the desktop host's into the page; every method is a mock
// that answers successfully unless the test says otherwise. Like the host, it
// refuses an application command that is not on the list.
export function installFakeBridge(label = 'main') {
  const bridge = {
    label,
    invoke: vi.fn<CorviBridge['invoke']>(async (command) => {
      if (!command.includes(':') && !APP_COMMANDS.has(command)) throw `Command ${command} not allowed by ACL`;
      return null;
    }),
    listen: vi.fn<CorviBridge['listen']>(async () => () => {}),
    emit: vi.fn<CorviBridge['emit']>(async () => {}),
    emitTo: vi.fn<CorviBridge['emitTo']>(async () => {}),
  };
  window.__CORVI_BRIDGE__ = bridge;
  return bridge;
}

export function removeFakeBridge(): void {
  delete window.__CORVI_BRIDGE__;
}

// The lines sent through `renderer_log_error`, in order.
export function sentLines(bridge: ReturnType<typeof installFakeBridge>): string[] {
  return bridge.invoke.mock.calls
    .filter(([command]) => command === 'renderer_log_error')
    .map(([, args]) => String((args as { line: unknown }).line));
}

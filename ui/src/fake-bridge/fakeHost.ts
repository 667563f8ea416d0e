// A stand-in for the desktop host's bridge, for tests and the browser
// preview. It knows the application commands from the same list the native
// side registers, so a command the interface calls under a wrong name is
// refused here just as the host would refuse it.
import type { CommandArgs, CorviBridge, Unlisten, WindowEvent } from '../foundation/commands';

export type CommandHandler = (args: CommandArgs) => unknown;

export interface FakeHost {
  bridge: CorviBridge;
  calls: { command: string; args: CommandArgs }[];
  handle(command: string, handler: CommandHandler): void;
  // Delivers an event to this window's listeners, as the host would.
  deliver(event: string, payload: unknown): void;
}

// The application command names in the checked-in list's JSON text.
export function commandNames(listJson: string): string[] {
  const list = JSON.parse(listJson) as { permissions: { commands: string[] }[] };
  return list.permissions.flatMap((permission) => permission.commands);
}

export function createFakeHost(commands: Iterable<string>, label = 'main'): FakeHost {
  const known = new Set(commands);
  const handlers = new Map<string, CommandHandler>();
  const listeners = new Map<number, { event: string; handler: (event: WindowEvent) => void }>();
  const calls: FakeHost['calls'] = [];
  let nextId = 1;

  const deliver = (event: string, payload: unknown) => {
    for (const entry of [...listeners.values()]) {
      if (entry.event === event) entry.handler({ event, payload });
    }
  };

  const invoke = async (command: string, args: CommandArgs = {}): Promise<unknown> => {
    calls.push({ command, args });
    const handler = handlers.get(command);
    if (handler) return handler(args);
    // Framework services are not on the application list.
    if (command.includes(':')) return null;
    if (!known.has(command)) throw `Command ${command} not allowed by ACL`;
    return null;
  };

  const bridge: CorviBridge = {
    label,
    invoke,
    listen: async (event, handler): Promise<Unlisten> => {
      const id = nextId++;
      listeners.set(id, { event, handler });
      return () => void listeners.delete(id);
    },
    emit: async (event, payload) => {
      calls.push({ command: 'event:emit', args: { event, payload } });
      deliver(event, payload ?? null);
    },
    emitTo: async () => {},
  };

  return {
    bridge,
    calls,
    handle: (command, handler) => {
      if (!command.includes(':') && !known.has(command)) {
        throw new Error(`the host has no command ${command}`);
      }
      handlers.set(command, handler);
    },
    deliver,
  };
}

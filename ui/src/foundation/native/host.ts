// How wrappers behave outside the desktop host: most answer nothing, a few
// fail with a fixed text.
import { isDesktopHost } from '../commands';

export async function whenHost<T>(call: () => Promise<T>): Promise<T | undefined> {
  return isDesktopHost() ? call() : undefined;
}

export async function requireHost<T>(message: string, call: () => Promise<T>): Promise<T> {
  if (!isDesktopHost()) throw new Error(message);
  return call();
}

// Memory sync (its own module) hooks into the memory wrappers: reading the
// profile starts a pass, listing memory waits for one.
export interface MemorySyncHooks {
  startPass: () => Promise<unknown>;
  waitForPass: () => Promise<unknown>;
}

let memorySync: MemorySyncHooks = { startPass: async () => {}, waitForPass: async () => {} };

export function setMemorySyncHooks(hooks: MemorySyncHooks): void {
  memorySync = hooks;
}

export function memorySyncHooks(): MemorySyncHooks {
  return memorySync;
}

// The interface's side of the native boundary: named commands with one JSON
// argument object, and window events broadcast between the app's windows.
// Everything goes through the bridge the desktop host injects into its own
// pages; a page opened anywhere else has no bridge and still renders.

export type CommandArgs = Record<string, unknown>;

export interface WindowEvent<T = unknown> {
  event: string;
  payload: T;
}

export type Unlisten = () => void;

export interface CorviBridge {
  // Label of the window the page runs in ("main" or "quick-corvi").
  label: string;
  // Rejects with the command's error text.
  invoke(command: string, args?: CommandArgs): Promise<unknown>;
  listen(event: string, handler: (event: WindowEvent) => void): Promise<Unlisten>;
  // To every window, the emitting one included.
  emit(event: string, payload?: unknown): Promise<void>;
  emitTo(label: string, event: string, payload?: unknown): Promise<void>;
}

declare global {
  interface Window {
    __CORVI_BRIDGE__?: CorviBridge;
  }
}

import { toBackendCommandError } from './backendError';

export const DESKTOP_HOST_UNAVAILABLE = 'Desktop host unavailable.';

function bridge(): CorviBridge | undefined {
  return typeof window === 'undefined' ? undefined : window.__CORVI_BRIDGE__;
}

export function isDesktopHost(): boolean {
  return bridge() != null;
}

// Runs `use` on the bridge and always answers with a promise: outside the
// desktop host, or when the bridge throws instead of rejecting, the promise
// rejects.
function withBridge<T>(use: (bridge: CorviBridge) => Promise<T>): Promise<T> {
  const current = bridge();
  if (!current) return Promise.reject(new Error(DESKTOP_HOST_UNAVAILABLE));
  try {
    return Promise.resolve(use(current));
  } catch (error) {
    return Promise.reject(error);
  }
}

// The command's answer; a failure is the native error text, unchanged.
export function callCommand<T = unknown>(name: string, args: CommandArgs = {}): Promise<T> {
  return withBridge((b) => b.invoke(name, args) as Promise<T>);
}

// `callCommand` for backend commands: a failure that carries the structured
// backend error is raised as a `CorviBackendCommandError`.
export async function callBackendCommand<T = unknown>(name: string, args: CommandArgs = {}): Promise<T> {
  try {
    return await callCommand<T>(name, args);
  } catch (failure) {
    throw toBackendCommandError(failure) ?? failure;
  }
}

// The framework's own services ("opener:open_url", "window:close", ...), which
// are not application commands and so are kept apart from `callCommand`.
export function callFrameworkCommand<T = unknown>(name: string, args: CommandArgs = {}): Promise<T> {
  return withBridge((b) => b.invoke(name, args) as Promise<T>);
}

// Registers `handler` for the named event from any window; answers the
// function that unregisters it.
export function listenWindowEvent<T = unknown>(
  event: string,
  handler: (event: WindowEvent<T>) => void,
): Promise<Unlisten> {
  return withBridge((b) => b.listen(event, handler as (event: WindowEvent) => void));
}

export function emitWindowEvent(event: string, payload?: unknown): Promise<void> {
  return withBridge((b) => b.emit(event, payload));
}

// Reveals one path or several in the file manager; false outside the desktop host.
export async function revealInFolder(paths: string | readonly string[]): Promise<boolean> {
  if (!isDesktopHost()) return false;
  await callFrameworkCommand('opener:reveal_item_in_dir', { path: paths });
  return true;
}

export const QUICK_SESSION_CREATED = 'corvi-quick-session-created';

export interface QuickSessionCreated {
  completed: boolean;
  handoff: boolean;
  accountId: string;
  persisted: unknown;
}

export async function emitQuickSessionCreated(sessionId: string, extra: Record<string, unknown> = {}): Promise<void> {
  if (!isDesktopHost()) return;
  await emitWindowEvent(QUICK_SESSION_CREATED, { sessionId, ...extra });
}

export function onQuickSessionCreated(
  handler: (sessionId: string, info: QuickSessionCreated) => void,
): Promise<Unlisten> {
  return listenWindowEvent<Record<string, unknown> | null>(QUICK_SESSION_CREATED, ({ payload }) => {
    const sessionId = typeof payload?.sessionId === 'string' ? payload.sessionId.trim() : '';
    if (!sessionId || typeof payload?.accountId !== 'string') return;
    handler(sessionId, {
      completed: payload.completed === true,
      handoff: payload.handoff === true,
      accountId: payload.accountId,
      persisted: payload.persisted,
    });
  });
}

// The current window through the framework's window service: the buttons the
// interface draws in place of the system's, dragging from code, and focus news.
import { callFrameworkCommand, isDesktopHost, listenWindowEvent, type Unlisten } from './commands';

export type WindowAction = 'close' | 'minimize' | 'toggleMaximize';

async function toggleMaximize(): Promise<void> {
  const maximized = await callFrameworkCommand<boolean>('window:is_maximized');
  await callFrameworkCommand(maximized ? 'window:unmaximize' : 'window:maximize');
}

const ACTIONS: Record<WindowAction, () => Promise<unknown>> = {
  close: () => callFrameworkCommand('window:close'),
  minimize: () => callFrameworkCommand('window:minimize'),
  toggleMaximize,
};

// Never fails: a failure is a console line and nothing more.
export async function windowAction(action: WindowAction): Promise<void> {
  try {
    await ACTIONS[action]();
  } catch (error) {
    console.warn(`Corvi window ${action} failed`, error);
  }
}

const INTERACTIVE = 'button, input, textarea, select, a, [role="button"], [data-corvi-no-drag]';

// A primary press on a non-interactive part of a drag area moves the window.
export function dragFromPress(event: { button: number; target: EventTarget | null }, failure = 'Corvi window drag failed'): void {
  if (event.button !== 0 || !isDesktopHost()) return;
  if (event.target instanceof Element && event.target.closest(INTERACTIVE)) return;
  callFrameworkCommand('window:start_dragging').catch((error: unknown) => console.warn(failure, error));
}

// The framework's news that this window gained (true) or lost (false) focus.
export function onWindowFocusChanged(handler: (focused: boolean) => void): Promise<Unlisten> {
  return listenWindowEvent<unknown>('window:focus_changed', ({ payload }) => handler(payload === true));
}

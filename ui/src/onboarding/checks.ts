// The After Effects connection checks of the guide, the next action they
// lead to, and the shortcut's key caps.
export type CheckValue = 'ok' | 'missing' | 'checking' | 'unknown';
export type NextAction = 'ready' | 'install_panel' | 'start_ae' | 'wait' | 'open_panel';

export interface RuntimeFacts {
  aeConnection: 'checking' | 'connected' | 'disconnected';
  aeProcessRunning?: boolean;
}

export interface PanelStatus {
  installed?: unknown;
  installedHealthy?: unknown;
}

export interface Checks {
  aeRunning: CheckValue;
  panelInstalled: CheckValue;
  panelConnected: CheckValue;
}

export function connectionChecks(runtime: RuntimeFacts, panel: PanelStatus | undefined, panelBusy: boolean): Checks {
  const connected = runtime.aeConnection === 'connected';
  const checking = runtime.aeConnection === 'checking';
  return {
    aeRunning: connected || runtime.aeProcessRunning === true ? 'ok' : runtime.aeProcessRunning === false ? 'missing' : checking ? 'checking' : 'unknown',
    panelInstalled: connected || panel?.installedHealthy === true ? 'ok' : panelBusy ? 'checking' : panel ? 'missing' : 'unknown',
    panelConnected: connected ? 'ok' : checking ? 'checking' : 'missing',
  };
}

export function nextAction(checks: Checks): NextAction {
  if (checks.panelConnected === 'ok') return 'ready';
  if (checks.panelInstalled === 'missing') return 'install_panel';
  if (checks.aeRunning === 'missing') return 'start_ae';
  if (checks.aeRunning === 'checking' || checks.panelInstalled === 'checking') return 'wait';
  return 'open_panel';
}

// Combines the application and runtime answers as the workspace does.
export function runtimeFactsOf(app: unknown, runtime: unknown): RuntimeFacts {
  const appStatus = typeof app === 'object' && app !== null ? (app as Record<string, unknown>) : {};
  const runtimeStatus = typeof runtime === 'object' && runtime !== null ? (runtime as Record<string, unknown>) : {};
  if (appStatus.aeProcessRunning === false) return { aeConnection: 'disconnected', aeProcessRunning: false };
  return { aeConnection: runtimeStatus.panelConnected === true ? 'connected' : 'disconnected', aeProcessRunning: true };
}

// The interface counts as on macOS when the platform or user agent says so, or when it cannot tell.
export function isMacLike(nav: Pick<Navigator, 'platform' | 'userAgent'> | undefined = globalThis.navigator): boolean {
  const platform = nav?.platform || nav?.userAgent || '';
  return !platform || /mac/i.test(platform);
}

const CAPS: [string[], string, string][] = [
  [['commandorcontrol', 'cmdorctrl', 'commandorctrl', 'cmdorcontrol'], '⌘', 'Ctrl'],
  [['command', 'cmd', 'super', 'meta'], '⌘', 'Win'],
  [['control', 'ctrl'], '⌃', 'Ctrl'],
  [['shift'], '⇧', 'Shift'],
  [['alt', 'option'], '⌥', 'Alt'],
];

export function keyCaps(accelerator: string, mac = isMacLike()): string[] {
  return accelerator
    .split('+')
    .map((part) => part.trim())
    .filter(Boolean)
    .map((part) => {
      const known = CAPS.find(([names]) => names.includes(part.toLowerCase()));
      if (known) return mac ? known[1] : known[2];
      return [...part].length === 1 ? part.toUpperCase() : part;
    });
}

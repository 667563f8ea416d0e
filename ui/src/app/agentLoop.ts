// The agent loop (sending, turns, the harness sessions and the resume of
// running turns) loads after the page's first paint, not with the page's
// first script. Until it is in, the workspace's hooks into it wait for it:
// each call starts the load if it has not started and goes on in the order it
// was made once the loop has installed itself. The resume of running turns
// loses no event by waiting: it listens for the harness's events before it
// takes the native snapshot, and the snapshot holds what came before.
import { type WorkspaceHooks, workspaceHooks, setWorkspaceHooks } from '../stores/workspaceState';

type LoopHook = Exclude<
  keyof WorkspaceHooks,
  | 'refreshServerConversations'
  | 'archiveOnServer'
  | 'sendTitleToServer'
  | 'fillFromServer'
  | 'quickConversationSaved'
  | 'quickSessionNotice'
  | 'activeConversationShown'
  | 'onboardingRecord'
  | 'registerCloseHandler'
>;

// Every hook the loop installs (the link to the workspace and sending).
const LOOP_HOOKS: readonly LoopHook[] = [
  'closeAllHarnessSessions',
  'closeHarnessSession',
  'resumeRunningConversations',
  'runTask',
  'cancelRun',
  'steerQueuedMessage',
  'drainQueue',
  'resolveUserInput',
  'stopAllBackgroundAgents',
];

async function importLoop(): Promise<void> {
  const [link, sending] = await Promise.all([import('../agent/workspaceLink'), import('../agent/sendTask')]);
  link.installAgentLoop();
  sending.installSending();
}

let loading: Promise<void> | undefined;

// Loads and installs the agent loop once; a load that failed is tried again
// by the next call.
export function loadAgentLoop(load: () => Promise<void> = importLoop): Promise<void> {
  loading ??= load().catch((error: unknown) => {
    loading = undefined;
    throw error;
  });
  return loading;
}

// Puts the waiting hooks in place of the loop's; called once, before anything
// can call them. Until the loop is in, no harness session is open in this
// page, so closing them has nothing to do, and a start-up with no running
// conversation resumes nothing: neither waits for the loop.
export function deferAgentLoop(load?: () => Promise<void>): void {
  const standIns = new Map<LoopHook, unknown>();
  const later =
    (name: LoopHook) =>
    (...args: unknown[]): Promise<unknown> =>
      loadAgentLoop(load).then(() => {
        const hook = workspaceHooks[name] as (...args: unknown[]) => unknown;
        if (hook === standIns.get(name)) throw new Error(`the agent loop did not install ${name}`);
        return hook(...args);
      });
  const hooks: Partial<WorkspaceHooks> = {};
  for (const name of LOOP_HOOKS) Object.assign(hooks, { [name]: later(name) });
  const resume = later('resumeRunningConversations');
  Object.assign(hooks, {
    closeAllHarnessSessions: async () => {},
    closeHarnessSession: () => {},
    resumeRunningConversations: async (ids: string[]) => (ids.length === 0 ? new Map() : resume(ids)),
  });
  for (const name of LOOP_HOOKS) standIns.set(name, hooks[name]);
  setWorkspaceHooks(hooks);
}

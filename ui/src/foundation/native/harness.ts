// Harness sidecar commands: sessions, turns and every answer the interface
// sends back to the sidecar. The harness channel owns their meaning.
import { callCommand } from '../commands';
import { requireHost, whenHost } from './host';

type Args = Record<string, unknown>;

const HARNESS_NEEDS_HOST = 'Harness sidecar is unavailable';

const harness = (command: string) => (args: Args) => requireHost(HARNESS_NEEDS_HOST, () => callCommand(command, args));

export const harnessWarmup = () => requireHost(HARNESS_NEEDS_HOST, () => callCommand('harness_warmup'));
export const harnessStartSession = (config: Args) => harness('harness_start_session')({ config });
export const harnessPrepareTurn = harness('harness_prepare_turn');
export const harnessSelectSession = harness('harness_select_session');
export const harnessSendTurn = harness('harness_send_turn');
export const harnessInject = harness('harness_inject');
export const harnessCancel = harness('harness_cancel');
export const harnessCloseSession = harness('harness_close_session');
export const harnessAnswer = harness('harness_answer');
export const harnessToolResult = harness('harness_tool_result');
export const harnessControlResult = harness('harness_control_result');
export const harnessClaimClientTool = harness('harness_claim_client_tool');
export const harnessClientToolProgress = harness('harness_client_tool_progress');
export const harnessClientToolResult = harness('harness_client_tool_result');
export const harnessAbandonClientTool = harness('harness_abandon_client_tool');
export const harnessApprovalPresentation = harness('harness_approval_presentation');
export const harnessCommitDock = harness('harness_commit_dock');

// Null when the host has no such session (and outside the desktop host).
export const harnessSnapshot = (sessionId: string) =>
  whenHost(() => callCommand('harness_snapshot', { sessionId })).then((answer) => answer ?? null);

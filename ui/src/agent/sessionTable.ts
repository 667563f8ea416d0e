// What outlives a single turn of a conversation's harness session: its
// record (cursor, SDK session id, mode, background work), the live run table,
// the active runs and the per-session command chain that keeps session
// commands in the order they were issued.
import type { ConversationEvent, SubagentRecord } from '../conversation/model';
import { isObject, nowIso } from '../conversation/values';
import { cancelAgentRun, harnessCancel, harnessCloseSession, harnessSelectSession, harnessSnapshot, harnessWarmup } from '../foundation/native';
import type { Cursor, ToolExecution } from './eventOrder';

export type QuestionPhase = 'answer' | 'approval';

export interface SessionRecord {
  sdkId?: string;
  toolExecution?: ToolExecution;
  cursor?: Cursor;
  restoredQuestions: Set<string>;
  clientPhases: Map<string, QuestionPhase>;
  background: Set<string>;
  pendingNotification: boolean;
  checks: Set<string>;
  notificationRun?: string;
  agents: Map<string, ConversationEvent>;
  backgroundCalls: Set<string>;
  dispose?: () => void;
  stop?: (reason: string) => void;
  answered?: (requestId: string) => void;
}

export const STOP_REASONS = {
  requested: '已按要求停止',
  closed: '对话已关闭',
  appClosed: 'Corvi 关闭时还在做',
  restoreFailed: '恢复未完成',
} as const;

export function newRecord(fields: Partial<SessionRecord> = {}): SessionRecord {
  return {
    restoredQuestions: new Set(),
    clientPhases: new Map(),
    background: new Set(),
    pendingNotification: false,
    checks: new Set(),
    agents: new Map(),
    backgroundCalls: new Set(),
    ...fields,
  };
}

export interface LiveRun {
  runId: string;
  sessionId: string;
  prompt: string;
  startedAt: string;
  status: string;
  activeServerResponseId?: string;
  activeServerRunId?: string;
}

// One per window: which conversation each run belongs to.
export class LiveRunTable {
  private readonly runs = new Map<string, LiveRun>();

  begin(runId: string, sessionId: string, prompt = ''): LiveRun {
    const run: LiveRun = { runId, sessionId, prompt, startedAt: nowIso(), status: 'running' };
    this.runs.set(runId, run);
    return run;
  }
  get = (runId: string) => this.runs.get(runId);
  has = (runId: string) => this.runs.has(runId);
  sessionOf = (runId: string) => this.runs.get(runId)?.sessionId;
  update(runId: string, fields: Partial<LiveRun>): LiveRun | undefined {
    const run = this.runs.get(runId);
    if (!run) return undefined;
    const next = { ...run, ...fields };
    this.runs.set(runId, next);
    return next;
  }
  setStatus = (runId: string, status: string) => void this.update(runId, { status });
  end = (runId: string) => void this.runs.delete(runId);
  list = () => [...this.runs.values()];
  clear = () => this.runs.clear();
}

// Handlers the workspace gives: background-agent and notification events.
export interface BackgroundHandlers {
  onBackgroundEvent(sessionId: string, event: ConversationEvent): void;
  onNotificationEvent(sessionId: string, event: ConversationEvent, runId: string): void;
}

export const sessions = new Map<string, SessionRecord>();
export const liveRuns = new LiveRunTable();
export const activeRuns = new Set<string>();
export const runLiveness = new Map<string, () => boolean>();
const chains = new Map<string, Promise<unknown>>();
let foreground: string | undefined;

export const foregroundSession = () => foreground;

// Runs `command` after the session's previous command settled (its failure
// ignored); answers the command's own outcome.
export function onChain<T>(sessionId: string, command: () => Promise<T>): Promise<T> {
  const previous = chains.get(sessionId) ?? Promise.resolve();
  const next = previous.catch(() => {}).then(command);
  chains.set(sessionId, next);
  const release = () => {
    if (chains.get(sessionId) === next) chains.delete(sessionId);
  };
  next.then(release, release);
  return next;
}

export const hasActiveRun = (sessionId: string) =>
  [...activeRuns].some((runId) => liveRuns.sessionOf(runId) === sessionId);

export function activate(runId: string, sessionId: string, alive: () => boolean, prompt = ''): void {
  if (!liveRuns.has(runId)) liveRuns.begin(runId, sessionId, prompt);
  activeRuns.add(runId);
  runLiveness.set(runId, alive);
}

export function deactivate(runId: string): void {
  activeRuns.delete(runId);
  runLiveness.delete(runId);
}

export function isIdle(sessionId: string): boolean {
  const record = sessions.get(sessionId);
  if (hasActiveRun(sessionId)) return false;
  if (!record) return true;
  return record.checks.size === 0 && record.background.size === 0 && !record.pendingNotification && !record.notificationRun;
}

export async function sessionToolExecution(sessionId: string): Promise<ToolExecution | undefined> {
  const known = sessions.get(sessionId)?.toolExecution;
  if (known) return known;
  const snapshot = await harnessSnapshot(sessionId).catch(() => null);
  if (!isObject(snapshot) || snapshot.status === 'closed') return undefined;
  return snapshot.toolExecution === 'host' || snapshot.toolExecution === 'webview' ? snapshot.toolExecution : undefined;
}

// A background agent's record marked stopped, as its last event says.
export function stoppedAgentEvent(event: ConversationEvent, reason: string): ConversationEvent | undefined {
  const agent = event.subagent as SubagentRecord | undefined;
  if (!isObject(agent) || agent.status !== 'running') return undefined;
  const steps = Array.isArray(agent.steps)
    ? agent.steps.map((step) => (step.status === 'running' ? { ...step, status: 'failed' as const } : step))
    : agent.steps;
  const { currentTool: _dropped, ...rest } = agent as SubagentRecord & { currentTool?: unknown };
  return {
    type: 'subagent.stopped',
    subagent: { ...rest, status: 'stopped', reason, seen: false, completedAt: nowIso(), ...(steps ? { steps } : {}) },
  };
}

// A record's `stop`: cancels its background tool runs and marks its running
// background agents stopped.
export function backgroundStopper(
  sessionId: string,
  record: SessionRecord,
  handlers: Pick<BackgroundHandlers, 'onBackgroundEvent'>,
): (reason: string) => void {
  return (reason) => {
    for (const runId of record.backgroundCalls) cancelAgentRun(runId).catch(() => {});
    record.backgroundCalls.clear();
    for (const event of record.agents.values()) {
      const stopped = stoppedAgentEvent(event, reason);
      if (stopped) handlers.onBackgroundEvent(sessionId, stopped);
    }
    record.background.clear();
  };
}

export function forgetHarnessSession(sessionId: string, reason: string): void {
  const record = sessions.get(sessionId);
  if (record) {
    if (record.notificationRun) liveRuns.end(record.notificationRun);
    record.stop?.(reason);
    record.dispose?.();
    sessions.delete(sessionId);
  }
  for (const runId of [...activeRuns]) {
    if (liveRuns.sessionOf(runId) !== sessionId) continue;
    deactivate(runId);
    liveRuns.end(runId);
  }
}

export function closeHarnessSession(sessionId: string): Promise<void> {
  forgetHarnessSession(sessionId, STOP_REASONS.closed);
  return onChain(sessionId, () => harnessCloseSession({ sessionId })).then(
    () => {},
    () => {},
  );
}

export function closeIfIdleInBackground(sessionId: string): void {
  if (sessionId !== foreground && isIdle(sessionId) && sessions.has(sessionId)) void closeHarnessSession(sessionId);
}

export async function closeAllHarnessSessions(): Promise<void> {
  foreground = undefined;
  const ids = [...sessions.keys()];
  for (const id of ids) forgetHarnessSession(id, STOP_REASONS.appClosed);
  await Promise.all(ids.map((id) => onChain(id, () => harnessCloseSession({ sessionId: id })).catch(() => {})));
}

export function selectHarnessSession(sessionId: string): void {
  foreground = sessionId;
  void onChain(sessionId, async () => {
    await harnessWarmup().catch(() => {});
    await harnessSelectSession({ sessionId }).catch(() => {});
  });
  for (const id of [...sessions.keys()]) {
    if (id !== sessionId && isIdle(id)) void closeHarnessSession(id);
  }
}

// The runtime came back: start the sidecar early so the next turn waits less.
export function warmOnConnection(previous: string | undefined, next: string | undefined): void {
  if (next === 'connected' && previous !== 'connected') harnessWarmup().catch(() => {});
}

export function stopHarnessSession(sessionId: string): Promise<void> {
  if ((sessions.get(sessionId)?.background.size ?? 0) === 0) forgetHarnessSession(sessionId, STOP_REASONS.requested);
  return onChain(sessionId, () => harnessCancel({ sessionId })).then(
    () => {},
    () => {},
  );
}

export async function stopBackgroundAgents(sessionId: string): Promise<void> {
  await onChain(sessionId, () => harnessCloseSession({ sessionId })).catch(() => {});
  forgetHarnessSession(sessionId, STOP_REASONS.requested);
}

// For tests: an empty table.
export function resetSessionTable(): void {
  for (const record of sessions.values()) record.dispose?.();
  sessions.clear();
  liveRuns.clear();
  activeRuns.clear();
  runLiveness.clear();
  chains.clear();
  foreground = undefined;
}

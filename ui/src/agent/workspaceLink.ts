// Where the agent loop meets the workspace: restoring running conversations
// at start-up and ending them as live turns end, closing sessions, following
// the shown conversation, and placing the events of background agents and
// notification turns.
import type { ConversationEvent, SubagentRecord } from '../conversation/model';
import type { PlanRecord } from '../conversation/plan';
import { conversationStatus, deriveThreadState } from '../conversation/thread';
import { asObject, isObject, nowIso, text } from '../conversation/values';
import { notRunning } from '../stores/sendQueue';
import { setWorkspaceHooks, type ResumedConversation, type WorkspaceMembers, workspaceHooks } from '../stores/workspaceState';
import { updateConversation, workspaceApi } from '../stores/workspace';
import { restoreHarnessSession } from './sessionRestore';
import { closeAllHarnessSessions, closeHarnessSession, selectHarnessSession, warmOnConnection } from './sessionTable';

const conversationOf = (id: string) => workspaceApi.getState().sessions.find((item) => item.id === id);

const isBoundary = (event: ConversationEvent) =>
  event.type === 'turn.notification' || (event.type === 'conversation.message' && event.role === 'user' && event.steer !== true);

function withEvents(id: string, events: ConversationEvent[]): void {
  updateConversation(id, (conversation) => ({ ...conversation, events, updatedAt: nowIso() }));
  const members = workspaceApi.getState();
  if (members.activeSessionId === id) workspaceApi.setState({ state: deriveThreadState(events) });
}

export function insertNotificationEvent(id: string, incoming: ConversationEvent, runId: string): void {
  const conversation = conversationOf(id);
  if (!conversation) return;
  const events = conversation.events;
  let event = incoming;
  if (event.type === 'turn.check') {
    const at = events.findIndex((item) => item.type === 'task.completed' && asObject(item.result)?.runId === runId);
    if (at >= 0) withEvents(id, [...events.slice(0, at + 1), event, ...events.slice(at + 1)]);
    return;
  }
  if (event.type === 'turn.notification' && event.agents === undefined) {
    const earlier = events.filter((item) => item.type === 'turn.notification');
    const listed = new Set(
      earlier.flatMap((item) => (Array.isArray(item.agents) ? item.agents : [])).filter(isObject).map((agent) => `${String(agent.id)}@${String(agent.completedAt)}`),
    );
    const lastPlain = [...earlier].reverse().find((item) => item.agents === undefined || (Array.isArray(item.agents) && item.agents.length === 0));
    const since = Date.parse(String(lastPlain?.createdAt ?? '')) || -Infinity;
    const agents = (conversation.backgroundAgents ?? []).filter(
      (agent) =>
        agent.status !== 'running' && !(Date.parse(agent.completedAt ?? '') <= since) && !listed.has(`${agent.id}@${String(agent.completedAt)}`),
    );
    event = { ...event, agents };
  }
  const start = events.findIndex((item) => item.type === 'turn.notification' && item.runId === runId);
  const boundary = start < 0 ? -1 : events.findIndex((item, index) => index > start && isBoundary(item));
  if (boundary >= 0) {
    withEvents(id, [...events.slice(0, boundary), event, ...events.slice(boundary)]);
    return;
  }
  updateConversation(id, (item) => ({ ...item, localRunId: runId }));
  workspaceApi.getState().appendEvent(event, id);
}

export function recordBackgroundAgent(id: string, event: ConversationEvent): void {
  const agent = event.subagent as SubagentRecord | undefined;
  const conversation = conversationOf(id);
  if (!isObject(agent) || !conversation) return;
  const stored = conversation.backgroundAgents?.find((item) => item.id === agent.id);
  const record: SubagentRecord = { ...agent, seen: agent.status === 'running' ? (stored?.seen ?? false) : false };
  const others = (conversation.backgroundAgents ?? []).filter((item) => item.id !== agent.id);
  const events = conversation.events.map((item) =>
    isObject(item.subagent) && item.subagent.id === agent.id ? { ...item, subagent: record } : item,
  );
  updateConversation(id, (item) => ({ ...item, backgroundAgents: [...others, record], events }));
  if (workspaceApi.getState().activeSessionId === id) workspaceApi.setState({ state: deriveThreadState(events) });
}

// A run followed again after a reload has ended: its conversation and the
// window settle as after a live turn, and the queue goes on.
function settleRestoredRun(id: string, runId: string): void {
  const conversation = conversationOf(id);
  const members = workspaceApi.getState();
  const windowRun = members.activeRunId === runId;
  if (!conversation || (conversation.localRunId !== runId && !windowRun)) return;
  const thread = deriveThreadState(conversation.events);
  const active = members.activeSessionId === id;
  if (windowRun) workspaceApi.setState({ ...notRunning, ...(active ? { pendingRun: undefined } : {}) });
  updateConversation(id, ({ pendingRun: _pending, ...rest }) => ({
    ...rest,
    status: conversationStatus(thread, false),
    responseStatus: thread.taskFailure ? 'failed' : 'completed',
    updatedAt: nowIso(),
  }));
  if (active) workspaceApi.setState({ state: thread });
  void workspaceHooks.drainQueue(id);
}

async function resumeRunningConversations(ids: string[]): Promise<Map<string, ResumedConversation>> {
  const resumed = new Map<string, ResumedConversation>();
  // Until the workspace holds what was restored (it takes it once every
  // conversation is restored), what arrives is held with it.
  let applied = false;
  const ended = new Set<string>();
  await Promise.all(
    ids.map(async (id) => {
      const held: ConversationEvent[] = [];
      let activePlan: PlanRecord | undefined;
      try {
        const snapshot = await restoreHarnessSession(
          id,
          (event) => (applied ? workspaceApi.getState().appendEvent(event, id) : held.push(event)),
          (state) => {
            if (isObject(state.plan)) activePlan = state.plan as unknown as PlanRecord;
          },
          (runId) => (applied ? settleRestoredRun(id, runId) : ended.add(runId)),
        );
        if (!snapshot) return;
        const activeRunId = text(asObject(snapshot.activeTurn)?.runId);
        resumed.set(id, {
          sdkSessionId: text(snapshot.sdkSessionId),
          lastRunId: text(snapshot.lastRunId),
          events: held,
          ...(activeRunId ? { activeRunId } : {}),
          ...(activePlan ? { activePlan } : {}),
        });
      } catch (error) {
        console.warn('Failed to restore live Corvi harness session', error);
      }
    }),
  );
  // A run that ended meanwhile is restored as ended.
  for (const [id, entry] of resumed) {
    if (!entry.activeRunId || !ended.has(entry.activeRunId)) continue;
    const { activeRunId: _ended, ...rest } = entry;
    resumed.set(id, rest);
  }
  applied = true;
  return resumed;
}

let installed = false;

// Plugs the agent loop into the workspace once per page.
export function installAgentLoop(): void {
  if (installed) return;
  installed = true;
  setWorkspaceHooks({
    closeAllHarnessSessions,
    closeHarnessSession: (id) => void closeHarnessSession(id),
    resumeRunningConversations,
  });
  const follow = (state: WorkspaceMembers, previous: Pick<WorkspaceMembers, 'activeSessionId' | 'runtimeStatus'>) => {
    if (state.activeSessionId && state.activeSessionId !== previous.activeSessionId) selectHarnessSession(state.activeSessionId);
    warmOnConnection(previous.runtimeStatus.aeConnection, state.runtimeStatus.aeConnection);
  };
  workspaceApi.subscribe(follow);
  // The loop installs itself after the page's first paint: what the workspace
  // changed before is followed as one change from the store's first state.
  follow(workspaceApi.getState(), { activeSessionId: '', runtimeStatus: { aeConnection: 'checking', label: '' } });
}

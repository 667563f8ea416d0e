// Where the agent loop meets the workspace: restoring running conversations
// at start-up, closing sessions, following the shown conversation, and
// placing the events of background agents and notification turns.
import type { ConversationEvent, SubagentRecord } from '../conversation/model';
import type { PlanRecord } from '../conversation/plan';
import { deriveThreadState } from '../conversation/thread';
import { asObject, isObject, nowIso, text } from '../conversation/values';
import { setWorkspaceHooks, type ResumedConversation } from '../stores/workspaceState';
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

async function resumeRunningConversations(ids: string[]): Promise<Map<string, ResumedConversation>> {
  const resumed = new Map<string, ResumedConversation>();
  await Promise.all(
    ids.map(async (id) => {
      const held: ConversationEvent[] = [];
      let restored = false;
      let activePlan: PlanRecord | undefined;
      try {
        const snapshot = await restoreHarnessSession(
          id,
          (event) => (restored ? workspaceApi.getState().appendEvent(event, id) : held.push(event)),
          (state) => {
            if (isObject(state.plan)) activePlan = state.plan as unknown as PlanRecord;
          },
        );
        restored = true;
        if (!snapshot) return;
        const activeTurn = asObject(snapshot.activeTurn);
        resumed.set(id, {
          sdkSessionId: text(snapshot.sdkSessionId),
          activeRunId: text(activeTurn?.runId),
          lastRunId: text(snapshot.lastRunId),
          events: held,
          ...(activePlan ? { activePlan } : {}),
        });
      } catch (error) {
        console.warn('Failed to restore live Corvi harness session', error);
      }
    }),
  );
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
  workspaceApi.subscribe((state, previous) => {
    if (state.activeSessionId && state.activeSessionId !== previous.activeSessionId) selectHarnessSession(state.activeSessionId);
    warmOnConnection(previous.runtimeStatus.aeConnection, state.runtimeStatus.aeConnection);
  });
}

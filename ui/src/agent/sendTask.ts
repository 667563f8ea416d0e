// From the composer's send to an agent turn and back: a message starts a turn
// or waits in its conversation's queue; queued messages go out after the turn
// or are injected into it ("steer"); a running turn is stopped; and the turn
// is bracketed by the user message, live events, the final merge, title polls
// and failures. Questions the agent asked are answered here too.
import { threadTitle } from '../conversation/conversationRecord';
import { eventKey, mergeIncomingEvents } from '../conversation/eventLists';
import { recordedFailure, shouldRestoreComposer, turnFailureFromException } from '../conversation/failures';
import type { ConversationEvent, ConversationRecord, PendingRun } from '../conversation/model';
import { NEW_CONVERSATION_TITLE } from '../conversation/model';
import { archivePlan, deliverPlanApprovalAnswer, planConversationEvent, type PlanRecord } from '../conversation/plan';
import { conversationStatus, deriveThreadState } from '../conversation/thread';
import { asObject, type JsonObject, nowIso, text } from '../conversation/values';
import { toBackendCommandError } from '../foundation/backendError';
import { currentLocale } from '../foundation/locale';
import { cancelAgentRun } from '../foundation/native';
import { getCurrentUser } from '../session/store';
import { attachmentsEnabled } from '../stores/composer/attachmentLimits';
import { messageAttachment, uploadBeforeSend, uploadVideosInBackground } from '../stores/composer/attachmentActions';
import { attachmentsForHarness } from '../stores/composer/harnessAttachments';
import { steeredMessageText } from '../stores/composer/promptText';
import { type ComposerDraft, emptyDraft } from '../stores/composerDraft';
import { flushWorkspaceSave, loadConversationHistory, persistWorkspace } from '../stores/conversationStorage';
import {
  hasBlockedAttachment,
  notRunning,
  type QueuedMessage,
  queuedMessage,
  queuedMessages,
  runningConversationId,
  sendFlags,
  withQueue,
} from '../stores/sendQueue';
import { turnPerfLogger, type TurnPerfLogger } from '../stores/turnPerf';
import { applyConversationEvent, applyConversationEvents, type EventSave, updateConversation, workspaceApi } from '../stores/workspace';
import { isReadOnly, type RunOptions, setWorkspaceHooks, workspaceHooks } from '../stores/workspaceState';
import { abortError } from './turnState';
import { answerHarnessQuestion, injectSteeringMessage } from './harnessAnswers';
import { LiveEventQueue } from './liveEventQueue';
import { type RuntimeContext, startLiveAgentTurn } from './liveTurn';
import { activeRuns, closeHarnessSession, liveRuns, runLiveness, sessions, stopBackgroundAgents, stopHarnessSession } from './sessionTable';
import { readsForMessage, resolveReferences, selectionText } from './turnContext';
import { insertNotificationEvent, recordBackgroundAgent } from './workspaceLink';

export const PROGRESS_INTERVAL_MS = 1000;
// A running answer is saved at least this often, however steadily it streams.
export const RUNNING_SAVE_MS = 3000;
export const TITLE_POLLS_MS = [1000, 3000, 8000, 20000, 35000] as const;

const api = workspaceApi;
const state = () => api.getState();
const conversationOf = (id: string) => state().sessions.find((item) => item.id === id);
const controllers = new Map<string, AbortController>();
// The live events of each running turn not yet applied, by run id.
const liveQueues = new Map<string, LiveEventQueue>();
const flushLive = (runId: string | undefined) => runId && liveQueues.get(runId)?.flush();

const composerOf = (members: ComposerDraft): ComposerDraft => ({
  draft: members.draft,
  attachments: members.attachments,
  selectedReferences: members.selectedReferences,
  selectedSkills: members.selectedSkills,
});

function clearComposer(): void {
  api.setState({ ...emptyDraft(), isSkillPanelOpen: false });
  persistWorkspace(api, { composer: emptyDraft() });
}

function setQueue(id: string, change: (queue: QueuedMessage[]) => QueuedMessage[]): void {
  updateConversation(id, (conversation) => withQueue(conversation, change(queuedMessages(conversation))));
}

const failedTask = (error: JsonObject): ConversationEvent => ({ type: 'task.failed', error, createdAt: nowIso() });

const hasPendingQuestion = (conversation: ConversationRecord) =>
  conversation.id === state().activeSessionId
    ? state().state.pendingUserInput !== undefined
    : deriveThreadState(conversation.events).pendingUserInput !== undefined;

const userMessage = (prompt: string, messageId: string, extra: JsonObject = {}): ConversationEvent => ({
  type: 'conversation.message',
  role: 'user',
  text: prompt,
  messageId,
  createdAt: nowIso(),
  ...extra,
});

// ---- send ----------------------------------------------------------------------------------

async function runTask(given: string | undefined, options: RunOptions): Promise<void> {
  const members = state();
  const id = members.activeSessionId;
  if (isReadOnly(id)) return;
  const perf = turnPerfLogger(members.settings.developerMode === true);
  perf.mark('send');
  const prompt = (given ?? members.draft).trim();
  if (options.recovery) {
    if (prompt) await recoverySend(id, prompt);
    return;
  }
  if (!prompt || hasBlockedAttachment(members.attachments)) return;
  sendFlags.armed = true;
  const conversation = conversationOf(id);
  if (!conversation) return;
  if (members.isRunning || sendFlags.draining || members.state.pendingUserInput || queuedMessages(conversation).length > 0) {
    const message = queuedMessage({ ...composerOf(members), draft: prompt });
    clearComposer();
    setQueue(id, (queue) => [...queue, message]);
    void drainQueue(id);
    return;
  }
  if (members.attachments.length > 0 && !attachmentsEnabled(members.remoteAppConfig)) {
    applyConversationEvent(failedTask({ ...recordedFailure({ situation: 'attachmentsDisabledRun' }, currentLocale()) }), id, 'now');
    return;
  }
  let uploaded;
  try {
    uploaded = await perf.wait('attachments.upload', () => uploadBeforeSend(api, members.attachments, prompt));
  } catch (error) {
    if (asObject(error)?.status === 413 || toBackendCommandError(error)?.status === 413) return;
    const errorText = error instanceof Error ? error.message : String(error);
    applyConversationEvent(failedTask({ ...recordedFailure({ situation: 'attachmentUpload', errorText }, currentLocale()) }), id, 'now');
    return;
  }
  if (state().activeSessionId !== id) return;
  const remembered = composerOf(state());
  clearComposer();
  perf.mark('composer.persisted');
  await startTurn({
    conversationId: id,
    prompt,
    continuePlan: options.continuePlan === true,
    runtimeContext: {
      references: remembered.selectedReferences,
      skills: remembered.selectedSkills,
      attachments: uploaded,
      runtimeStatus: state().runtimeStatus,
    },
    restore: remembered,
    perf,
  });
}

// ---- a turn --------------------------------------------------------------------------------

interface TurnStart {
  conversationId: string;
  prompt: string;
  continuePlan?: boolean;
  runtimeContext?: RuntimeContext;
  // Put back into the composer when the turn fails for sign-in or credits.
  restore?: ComposerDraft;
  perf?: TurnPerfLogger;
}

// What a run applied live: each event's identity, when each tool call last
// reported progress, and when the run's events were last saved.
interface LiveBook {
  keys: Map<string, number>;
  progressAt: Map<string, number>;
  savedAt: number;
  lastFailure?: ConversationEvent;
}

const isActiveRun = (runId: string) => state().activeRunId === runId;
const endsTask = (event: ConversationEvent) => event.type === 'task.completed' || event.type === 'task.failed';
const QUIET_EVENTS = new Set(['tool.progress', 'subagent.progress', 'agent.reasoning.delta', 'tool.arguments.delta']);

// Streamed answer text goes with the debounced save, so a crash mid-answer
// keeps what streamed until the last save; as the debounced save waits for a
// pause, a stream that never pauses is saved every RUNNING_SAVE_MS.
function saveFor(event: ConversationEvent): EventSave {
  if (endsTask(event)) return 'now';
  return QUIET_EVENTS.has(event.type) ? 'none' : 'soon';
}

// The record of a run that waits on a question the agent asked.
function waitingRun(prompt: string, runId: string, modelId: string | undefined): PendingRun {
  const members = state();
  return {
    prompt,
    modelId,
    createdAt: nowIso(),
    localRunId: runId,
    ...(members.activeServerResponseId ? { backendResponseId: members.activeServerResponseId } : {}),
    ...(members.activeServerRunId ? { backendRunId: members.activeServerRunId } : {}),
    heldToolResults: [],
  };
}

// A question asked during a live turn: the waiting run is recorded and saved at once.
function recordWaitingRun(id: string, runId: string, prompt: string): void {
  const conversation = conversationOf(id);
  const thread = conversation && (state().activeSessionId === id ? state().state : deriveThreadState(conversation.events));
  if (!conversation || !thread?.pendingUserInput || thread.taskResult !== undefined || thread.taskFailure !== undefined) return;
  const pendingRun = waitingRun(prompt, runId, conversation.modelId);
  updateConversation(id, (current) => ({ ...current, pendingRun }));
  if (state().activeSessionId === id) api.setState({ pendingRun });
  persistWorkspace(api);
}

const SAVE_ORDER: EventSave[] = ['none', 'soon', 'now'];
const stronger = (a: EventSave, b: EventSave) => (SAVE_ORDER.indexOf(a) >= SAVE_ORDER.indexOf(b) ? a : b);

// One batch of a run's live events, in order, with the progress reports
// folded away meanwhile (counted as applied).
function applyLive(runId: string, id: string, prompt: string, book: LiveBook, events: ConversationEvent[], folded: ConversationEvent[]): void {
  if (!isActiveRun(runId)) return;
  for (const event of folded) book.keys.set(eventKey(event), 1);
  let batch: ConversationEvent[] = [];
  let save: EventSave = 'none';
  const applyBatch = () => {
    if (save === 'soon' && Date.now() - book.savedAt >= RUNNING_SAVE_MS) save = 'now';
    if (save === 'now') book.savedAt = Date.now();
    applyConversationEvents(batch, id, save);
    batch = [];
    save = 'none';
  };
  for (const event of events) {
    const callId = text(event.callId) ?? text(asObject(event.call)?.id);
    if (event.type === 'tool.progress' && callId) {
      const last = book.progressAt.get(callId);
      const now = Date.now();
      if (last !== undefined && now - last < PROGRESS_INTERVAL_MS) continue;
      book.progressAt.set(callId, now);
    } else if ((event.type === 'tool.completed' || event.type === 'tool.failed') && callId) {
      book.progressAt.delete(callId);
    }
    const key = eventKey(event);
    if (book.keys.has(key)) continue;
    book.keys.set(key, 1);
    if (event.type === 'task.failed') book.lastFailure = event;
    if (event.type === 'user_input.requested') {
      applyBatch();
      applyConversationEvent(event, id, 'none');
      recordWaitingRun(id, runId, prompt);
      continue;
    }
    batch.push(event);
    save = stronger(save, saveFor(event));
  }
  applyBatch();
}

// The final list without the events already applied live (as many of each identity).
function notYetApplied(events: readonly ConversationEvent[], book: LiveBook): ConversationEvent[] {
  const left = new Map(book.keys);
  return events.filter((event) => {
    const key = eventKey(event);
    const count = left.get(key) ?? 0;
    if (count === 0) return true;
    left.set(key, count - 1);
    return false;
  });
}

function titled(conversation: ConversationRecord, prompt: string): Partial<ConversationRecord> {
  const rename =
    state().settings.autoRenameSessions && conversation.titleSource !== 'manual' && conversation.title === NEW_CONVERSATION_TITLE;
  return rename ? { title: threadTitle(prompt), titleSource: 'temporary' } : {};
}

function revivedPlan(plan: PlanRecord | undefined): { archived?: PlanRecord; revived?: PlanRecord } {
  if (!plan) return {};
  const archived = archivePlan(plan, false);
  if (archived.status !== 'active') return { archived };
  return {
    archived,
    revived: { ...archived, archived: false, steps: archived.steps.map((step) => (step.status === 'paused' ? { ...step, status: 'pending' } : step)) },
  };
}

function restoreComposerContent(id: string, content: ComposerDraft): void {
  if (state().activeSessionId === id) api.setState({ ...content });
  else api.setState({ composerDrafts: { ...state().composerDrafts, [id]: content } });
  persistWorkspace(api, state().activeSessionId === id ? { composer: content } : {});
}

function pollTitles(id: string): void {
  const members = state();
  const userId = getCurrentUser()?.id;
  if (!userId || !members.settings.autoRenameSessions) return;
  const timers: ReturnType<typeof setTimeout>[] = [];
  const stop = () => timers.forEach(clearTimeout);
  for (const delay of TITLE_POLLS_MS) {
    timers.push(
      setTimeout(() => {
        const source = conversationOf(id)?.titleSource;
        if (getCurrentUser()?.id !== userId || !conversationOf(id)) return stop();
        if (source === 'manual' || source === 'generated') return stop();
        void workspaceHooks.refreshServerConversations({ full: false });
      }, delay),
    );
  }
}

async function startTurn(start: TurnStart): Promise<void> {
  const { conversationId: id, prompt } = start;
  const conversation = conversationOf(id);
  if (!conversation) return;
  const runId = crypto.randomUUID();
  const settings = { ...state().settings, modelId: conversation.modelId || state().settings.modelId };
  const { archived, revived } = start.continuePlan ? revivedPlan(conversation.activePlan) : {};
  liveRuns.begin(runId, id, prompt);
  start.perf?.mark('run.begin');
  api.setState({ isRunning: true, activeRunId: runId, activeRunPrompt: prompt, activeServerResponseId: undefined, activeServerRunId: undefined });
  const attachments = start.runtimeContext?.attachments ?? [];
  const opening = [
    userMessage(prompt, runId, attachments.length > 0 ? { attachments: attachments.map(messageAttachment) } : {}),
    ...(revived ? [planConversationEvent(revived)] : []),
  ];
  api.setState({
    sessions: state().sessions.map((current) =>
      current.id === id
        ? { ...current, ...titled(current, prompt), localRunId: runId, status: 'running', ...(revived || archived ? { activePlan: revived ?? archived } : {}) }
        : current,
    ),
  });
  for (const event of opening) applyConversationEvent(event, id, 'none');
  persistWorkspace(api);
  start.perf?.mark('state.persisted');
  uploadVideosInBackground(api, attachments);

  const controller = new AbortController();
  controllers.set(runId, controller);
  const book: LiveBook = { keys: new Map(), progressAt: new Map(), savedAt: Date.now() };
  const live = new LiveEventQueue((events, folded) => applyLive(runId, id, prompt, book, events, folded));
  liveQueues.set(runId, live);
  const pending = conversation.pendingRun;
  try {
    const result = await startLiveAgentTurn(prompt, settings, {
      perf: start.perf,
      localRunId: runId,
      runSessionId: id,
      activePlan: revived,
      runtimeContext: start.runtimeContext,
      signal: controller.signal,
      onUiEvent: (event) => live.push(event),
      onReferencesResolved: (references, reads) => {
        if (!isActiveRun(runId)) return;
        const found = readsForMessage(references, reads);
        updateConversation(id, (current) => ({
          ...current,
          events: current.events.map((event) =>
            event.type === 'conversation.message' && event.role === 'user' && event.messageId === runId ? { ...event, references: found } : event,
          ),
        }));
      },
      onBackgroundEvent: recordBackgroundAgent,
      onNotificationEvent: insertNotificationEvent,
      ...(pending?.pendingAgentState !== undefined ? { pendingAgentState: pending.pendingAgentState } : {}),
      ...(pending?.backendRunId !== undefined ? { backendRunId: pending.backendRunId } : {}),
    });
    live.close();
    if (!isActiveRun(runId)) return;
    liveRuns.end(runId);
    finishTurn(id, runId, prompt, notYetApplied(result.events, book), result.activePlan, attachments);
    void workspaceHooks.refreshServerConversations({ full: true });
    pollTitles(id);
  } catch (error) {
    live.close();
    if (controller.signal.aborted || (error instanceof Error && error.name === 'AbortError') || !isActiveRun(runId)) return;
    failTurn(id, runId, prompt, book.lastFailure ?? failedTask({ ...turnFailureFromException(error, currentLocale()) }));
    if (start.restore && shouldRestoreComposer(error)) restoreComposerContent(id, start.restore);
  } finally {
    live.close();
    liveQueues.delete(runId);
    controllers.delete(runId);
    liveRuns.end(runId);
    void drainQueue(id);
  }
}

function finishTurn(
  id: string,
  runId: string,
  prompt: string,
  remaining: ConversationEvent[],
  plan: PlanRecord | undefined,
  attachments: NonNullable<RuntimeContext['attachments']>,
): void {
  const conversation = conversationOf(id);
  if (!conversation) {
    api.setState(notRunning);
    return;
  }
  const events = mergeIncomingEvents(conversation.events, remaining, prompt, true);
  const thread = deriveThreadState(events);
  const ended = thread.taskResult !== undefined || thread.taskFailure !== undefined;
  const pendingRun = thread.pendingUserInput && !ended ? waitingRun(prompt, runId, conversation.modelId) : undefined;
  updateConversation(id, (current) => {
    const { pendingRun: _old, ...rest } = current;
    return {
      ...rest,
      ...titled(current, prompt),
      status: conversationStatus(thread, false),
      events: thread.events,
      updatedAt: nowIso(),
      responseStatus: ended ? (thread.taskFailure ? 'failed' : 'completed') : 'waiting_user',
      ...(attachments.length > 0 ? { responseAttachments: attachments.map((item) => ({ id: item.serverAttachmentId ?? item.id, name: item.name, type: item.type, size: item.size })) } : {}),
      ...(plan ? { activePlan: plan } : {}),
      ...(pendingRun ? { pendingRun } : {}),
    };
  });
  api.setState({
    ...notRunning,
    ...(state().activeSessionId === id ? { state: thread, pendingRun } : {}),
  });
}

function failTurn(id: string, runId: string, prompt: string, failure: ConversationEvent): void {
  const conversation = conversationOf(id);
  if (conversation) {
    const events = mergeIncomingEvents(conversation.events, [userMessage(prompt, runId), failure], prompt, true);
    const thread = deriveThreadState(events);
    updateConversation(id, (current) => {
      const { pendingRun: _pending, sdkSessionId: _session, ...rest } = current;
      return {
        ...rest,
        status: 'warning',
        events: thread.events,
        updatedAt: nowIso(),
        ...(current.activePlan ? { activePlan: archivePlan(current.activePlan, false) } : {}),
      };
    });
    if (state().activeSessionId === id) api.setState({ state: thread, pendingRun: undefined });
  }
  api.setState(notRunning);
}

// ---- stop ----------------------------------------------------------------------------------

async function cancelRun(): Promise<void> {
  const members = state();
  if (!members.isRunning && !members.pendingRun) return;
  const runId = members.activeRunId ?? members.pendingRun?.localRunId;
  // What streamed before the click is shown and saved with it.
  flushLive(runId);
  flushWorkspaceSave();
  const id = (runId ? (liveRuns.sessionOf(runId) ?? runningConversationId(members)) : undefined) ?? members.activeSessionId;
  const prompt = (runId ? liveRuns.get(runId)?.prompt : undefined) ?? members.activeRunPrompt ?? members.pendingRun?.prompt ?? '';
  const controller = runId ? controllers.get(runId) : undefined;
  api.setState(notRunning);
  if (controller) controller.abort(abortError());
  else void stopHarnessSession(id);
  if (runId) {
    cancelAgentRun(runId).catch(() => console.warn('Failed to cancel Corvi runtime helper'));
    liveRuns.end(runId);
  }
  const conversation = conversationOf(id);
  if (conversation) {
    const lastUser = conversation.events.findLast((event) => event.type === 'conversation.message' && event.role === 'user' && event.steer !== true);
    const additions = [
      ...(prompt && text(lastUser?.text)?.trim() !== prompt.trim() ? [userMessage(prompt, runId ?? crypto.randomUUID())] : []),
      failedTask({ ...recordedFailure({ situation: 'cancelled' }, currentLocale()) }),
    ];
    const thread = deriveThreadState([...conversation.events, ...additions]);
    updateConversation(id, (current) => {
      const { pendingRun: _pending, ...rest } = current;
      return {
        ...rest,
        events: thread.events,
        status: conversationStatus(thread, false),
        responseStatus: 'cancelled',
        updatedAt: nowIso(),
        ...(current.activePlan ? { activePlan: archivePlan(current.activePlan, false) } : {}),
      };
    });
    if (state().activeSessionId === id) api.setState({ state: thread, pendingRun: undefined });
  }
  void drainQueue(id);
}

// ---- the queue -----------------------------------------------------------------------------

async function drainQueue(preferred?: string, unloadable: ReadonlySet<string> = new Set()): Promise<void> {
  if (!sendFlags.armed || sendFlags.recovering.size > 0 || sendFlags.draining || state().isRunning) return;
  const ids = [...new Set([...(preferred ? [preferred] : []), ...state().sessions.map((item) => item.id)])];
  // A conversation whose history cannot be loaded keeps its queue; the others drain.
  const candidates = ids
    .map(conversationOf)
    .filter((item): item is ConversationRecord => item !== undefined && !unloadable.has(item.id));
  const unloaded = candidates.find((item) => item.historyLoaded === false && (item.queuedMessageCount ?? 0) > 0);
  if (unloaded) {
    const loaded = await loadConversationHistory(api, unloaded.id);
    return drainQueue(preferred, loaded ? unloadable : new Set([...unloadable, unloaded.id]));
  }
  const target = candidates.find((item) => queuedMessages(item).length > 0 && !item.pendingRun && !hasPendingQuestion(item));
  const message = target && queuedMessages(target)[0];
  if (!target || !message || sendFlags.steering.has(message.id)) return;
  sendFlags.draining = true;
  try {
    const uploaded = await uploadBeforeSend(api, message.attachments, message.draft);
    const first = queuedMessages(conversationOf(target.id))[0];
    if (!sendFlags.armed || sendFlags.recovering.size > 0 || state().isRunning || first?.id !== message.id) return;
    setQueue(target.id, (queue) => queue.filter((item) => item.id !== message.id));
    sendFlags.draining = false;
    await startTurn({
      conversationId: target.id,
      prompt: message.draft,
      runtimeContext: {
        references: message.selectedReferences,
        skills: message.selectedSkills,
        attachments: uploaded,
        runtimeStatus: state().runtimeStatus,
      },
    });
  } catch {
    // A message that cannot go out stays where it is.
  } finally {
    sendFlags.draining = false;
  }
}

async function steerQueuedMessage(messageId: string): Promise<void> {
  const members = state();
  const id = members.activeSessionId;
  const runId = members.activeRunId;
  if (isReadOnly(id) || !runId || runningConversationId(members) !== id || members.state.pendingUserInput) return;
  const message = queuedMessages(conversationOf(id)).find((item) => item.id === messageId);
  if (!message || sendFlags.steering.has(messageId) || !activeRuns.has(runId)) return;
  sendFlags.steering.add(messageId);
  try {
    const uploaded = await uploadBeforeSend(api, message.attachments, message.draft);
    const references = message.selectedReferences;
    const reads = await resolveReferences(references, state().settings.aeServerRoot || undefined, runId);
    const prompt = steeredMessageText(message.draft, message.selectedSkills, references.length > 0 ? selectionText(references, reads) : undefined);
    const forHarness = await attachmentsForHarness(uploaded);
    const stillQueued = queuedMessages(conversationOf(id)).some((item) => item.id === messageId);
    if (state().activeRunId !== runId || !stillQueued || state().state.pendingUserInput) return;
    const accepted = await injectSteeringMessage({
      sessionId: id,
      runId,
      messageId,
      prompt: [prompt, forHarness.context].filter((part) => part).join('\n\n'),
      images: forHarness.images,
      videoAttached: forHarness.videoAttached,
    });
    if (!accepted) return;
    flushLive(runId);
    setQueue(id, (queue) => queue.filter((item) => item.id !== messageId));
    applyConversationEvent(
      userMessage(message.draft, messageId, {
        steer: true,
        ...(uploaded.length > 0 ? { attachments: uploaded.map(messageAttachment) } : {}),
        ...(references.length > 0 ? { references: readsForMessage(references, reads) } : {}),
      }),
      id,
      'now',
    );
    uploadVideosInBackground(api, uploaded);
  } catch {
    // A message that was not injected stays queued.
  } finally {
    sendFlags.steering.delete(messageId);
    void drainQueue(id);
  }
}

// ---- retry and continue ---------------------------------------------------------------------

async function recoverySend(id: string, prompt: string): Promise<void> {
  if (sendFlags.recovering.has(id)) return;
  sendFlags.recovering.add(id);
  sendFlags.armed = true;
  try {
    const members = state();
    const runId = members.activeRunId;
    const running = runningConversationId(members);
    if (runId && running === id && !members.state.pendingUserInput && activeRuns.has(runId) && runLiveness.get(runId)?.() === true) {
      const messageId = crypto.randomUUID();
      if (await injectSteeringMessage({ sessionId: id, runId, messageId, prompt })) {
        flushLive(runId);
        applyConversationEvent(userMessage(prompt, messageId, { steer: true }), id, 'now');
        return;
      }
    }
    if (state().isRunning && running !== undefined && running !== id) {
      setQueue(id, (queue) => [queuedMessage({ ...emptyDraft(), draft: prompt }), ...queue]);
      return;
    }
    if (state().isRunning || conversationOf(id)?.pendingRun || state().pendingRun) {
      await cancelRun();
      await closeHarnessSession(id).catch(() => console.warn('Failed to cancel stale Corvi harness session'));
    }
    await startTurn({ conversationId: id, prompt, continuePlan: true });
  } finally {
    sendFlags.recovering.delete(id);
    void drainQueue(id);
  }
}

// ---- questions and background agents ---------------------------------------------------------

async function resolveUserInput(requestId: string, answer: string): Promise<void> {
  const members = state();
  const request = members.state.pendingUserInput;
  const id = members.activeSessionId;
  if (!request || request.id !== requestId || !answer.trim()) return;
  const resolved: ConversationEvent = { type: 'user_input.resolved', requestId, answer };
  const record = sessions.get(id);
  const detached = (planApproval: boolean) => failedTask({ ...recordedFailure({ situation: 'userInputDetached', planApproval }, currentLocale()) });
  if (record?.restoredQuestions.has(requestId)) {
    await answerHarnessQuestion(id, requestId, answer);
    applyConversationEvent(resolved, id, 'now');
    return;
  }
  if (request.planApproval) {
    applyConversationEvent(deliverPlanApprovalAnswer(requestId, answer) ? resolved : detached(true), id, 'now');
    return;
  }
  const ownRun = members.activeRunId !== undefined && liveRuns.sessionOf(members.activeRunId) === id;
  if (record && (record.notificationRun !== undefined || record.pendingNotification || ownRun)) {
    await answerHarnessQuestion(id, requestId, answer);
    applyConversationEvent(resolved, id, 'now');
    return;
  }
  applyConversationEvent(resolved, id, 'none');
  applyConversationEvent(detached(false), id, 'none');
  updateConversation(id, ({ pendingRun: _pending, ...rest }) => rest);
  api.setState({ pendingRun: undefined });
  persistWorkspace(api);
}

async function stopAllBackgroundAgents(): Promise<void> {
  const id = state().activeSessionId;
  const notificationRun = sessions.get(id)?.notificationRun;
  await stopBackgroundAgents(id);
  if (notificationRun) {
    const failure = recordedFailure({ situation: 'cancelled' }, currentLocale());
    insertNotificationEvent(id, failedTask({ ...failure, recoveryActions: [] }), notificationRun);
  }
  updateConversation(id, (conversation) => ({
    ...conversation,
    backgroundAgents: conversation.backgroundAgents?.map((agent) => ({ ...agent, seen: true })),
  }));
}

let installed = false;

// Plugs sending into the workspace store once per page.
export function installSending(): void {
  if (installed) return;
  installed = true;
  setWorkspaceHooks({ runTask, cancelRun, steerQueuedMessage, drainQueue, resolveUserInput, stopAllBackgroundAgents });
}

// `WorkspaceStore`: the one store for everything about conversations in a
// window. Actions update the store synchronously and then persist or call
// native commands; the storage protocol lives in `conversationStorage`.
import { create } from 'zustand';
import { newConversation, threadTitle } from '../conversation/conversationRecord';
import { mergeServerResponseEvents, pendingRunAfterEvent, pendingRunFromEvents } from '../conversation/eventLists';
import type { ConversationEvent, ConversationRecord, ThreadState } from '../conversation/model';
import { NEW_CONVERSATION_TITLE } from '../conversation/model';
import { archivePlan } from '../conversation/plan';
import { createResponseClient } from '../conversation/responseClient';
import { applyThreadEvent, conversationStatus, deriveThreadState, emptyThreadState, isCompleteResult } from '../conversation/thread';
import { asObject, collapseWhiteSpace, finite, isObject, type JsonObject, nowIso, text } from '../conversation/values';
import { currentLocale, t } from '../foundation/locale';
import { isDesktopHost } from '../foundation/commands';
import { getResponse, listLocalSkills, rejectImageReuse } from '../foundation/native';
import { getAccessToken, getCurrentUser } from '../session/store';
import { followSignedInAccount } from './accountSwitch';
import { callBackendWithAuth, refreshModelCatalog, refreshRemoteAppConfig } from './catalogue';
import {
  type ComposerDraft,
  composerDraftKey,
  emptyDraft,
  flushComposerDrafts,
  insertIntoDraft,
  isEmptyDraft,
  queueComposerDraft,
  type SkillToken,
} from './composerDraft';
import {
  archiveSession,
  flushWorkspaceSave,
  hydrate,
  loadConversationHistory,
  persistWorkspace,
  persistWorkspaceSoon,
  retryConversationSave,
  retryWorkspaceSave,
} from './conversationStorage';
import { addAttachments, captureCurrentFrame, referenceImage, removeAttachment, retryAttachment } from './composer/attachmentActions';
import { refreshLiveContext } from './composer/liveContext';
import {
  insertReference,
  refreshReferences,
  removeReference,
  selectReferenceComp,
  setComposerTokens,
  setReferencePanelOpen,
  toggleReferencePanel,
} from './composer/referenceActions';
import { escapeDisplayName } from './composer/referenceDisplay';
import { exportSession } from './conversationExport';
import { refreshRuntimeStatus } from './runtimeStatus';
import { editedQueue, queuedMessage, queuedMessages, sendFlags, withQueue } from './sendQueue';
import {
  archiveConversationOnServer,
  fillFromServer,
  refreshServerConversations,
  resolveTitleConflict,
  restoreServerConversation,
  sendTitleOf,
} from './serverSync';
import { toolExecutionFor } from './settings';
import {
  type ComposerSkill,
  initialMembers,
  isReadOnly,
  type WorkspaceApi,
  type WorkspaceMembers,
  type WorkspaceStore,
  setWorkspaceHooks,
  workspaceHooks,
  workspaceModule,
} from './workspaceState';

const SKILL_PANEL_MAX_AGE_MS = 10_000;

export { insertIntoDraft, rememberInsertionRange } from './composerDraft';

const composerOf = (members: WorkspaceMembers): ComposerDraft => ({
  draft: members.draft,
  attachments: members.attachments,
  selectedReferences: members.selectedReferences,
  selectedSkills: members.selectedSkills,
});

// Parks the active composer under `fromId` (dropped when empty) and takes out
// the one parked under `toId`.
export function switchComposerDraft(members: WorkspaceMembers, fromId: string, toId: string) {
  const composerDrafts = { ...members.composerDrafts };
  const current = composerOf(members);
  if (isEmptyDraft(current)) delete composerDrafts[fromId];
  else composerDrafts[fromId] = current;
  const composer = composerDrafts[toId] ?? emptyDraft();
  delete composerDrafts[toId];
  return { composer, composerDrafts };
}

// A frame capture without a local copy and no capture running cannot be sent.
export function restoreComposer(draft: ComposerDraft | undefined): ComposerDraft {
  const restored = draft ?? emptyDraft();
  return {
    ...restored,
    attachments: restored.attachments.map((attachment) =>
      attachment.capture && !attachment.localPath && attachment.uploadStatus !== 'uploading'
        ? { ...attachment, uploadStatus: 'failed' as const }
        : attachment,
    ),
  };
}

export type EventSave = 'now' | 'soon' | 'none';

// The thread the last live event of each conversation produced: a
// conversation not shown takes its next event on it as long as its record
// still holds that thread's event list, and derives the thread whole only
// after the list was replaced some other way.
const liveThreads = new Map<string, ThreadState>();

// Appends one event to a conversation: its thread (incrementally, shown or
// not), pending run, status and, on a terminal event, its plan archived; then
// saves now, soon (debounced) or not on its own.
export function applyConversationEvent(event: ConversationEvent, id: string, save: EventSave): void {
  applyConversationEvents([event], id, save);
}

// Appends events to a conversation in order, as applyConversationEvent does
// each, with one change of the store and one save for all of them.
export function applyConversationEvents(events: readonly ConversationEvent[], id: string, save: EventSave): void {
  const api = useWorkspaceStore;
  const members = api.getState();
  const conversation = members.sessions.find((item) => item.id === id);
  if (!conversation) {
    liveThreads.delete(id);
    return;
  }
  if (events.length === 0) return;
  const active = id === members.activeSessionId;
  const last = liveThreads.get(id);
  let thread = active ? members.state : last?.events === conversation.events ? last : deriveThreadState(conversation.events);
  let pendingRun = active ? members.pendingRun : conversation.pendingRun;
  let plan = conversation.activePlan;
  for (const event of events) {
    thread = applyThreadEvent(thread, event);
    pendingRun = pendingRunAfterEvent(pendingRun, event);
    const terminal = event.type === 'task.completed' || event.type === 'task.failed';
    if (terminal && plan) plan = archivePlan(plan, event.type === 'task.completed' && isCompleteResult(thread.taskResult));
  }
  liveThreads.set(id, thread);
  const running = members.isRunning && (members.activeRunId ? conversation.localRunId === members.activeRunId : active);
  const updated: ConversationRecord = {
    ...conversation,
    status: conversationStatus(thread, running),
    updatedAt: nowIso(),
    events: thread.events,
    ...(pendingRun ? { pendingRun } : {}),
    ...(plan ? { activePlan: plan } : {}),
  };
  if (!pendingRun) delete updated.pendingRun;
  api.setState({
    sessions: members.sessions.map((item) => (item.id === id ? updated : item)),
    ...(active ? { state: thread, pendingRun } : {}),
  });
  if (save === 'now') persistWorkspace(api);
  else if (save === 'soon') persistWorkspaceSoon(api);
}

// The record a tool result carries its facts in: the envelope's `data`, else the output itself.
export function toolPayload(output: unknown): JsonObject | undefined {
  const record = asObject(output);
  return asObject(record?.data) ?? record;
}

export interface ImageReuse {
  // Set only when the image came from the library.
  itemId?: string;
  clientJobId?: string;
  freshRequested: boolean;
  excludedIds: string[];
}

// The reuse facts of a "generate_image" result's payload.
export function imageReuseOf(payload: JsonObject | undefined): ImageReuse {
  const reuse = asObject(payload?.reuse);
  const itemId = payload?.source === 'reused' ? text(reuse?.itemId) : undefined;
  return {
    ...(itemId ? { itemId } : {}),
    ...(text(payload?.clientJobId) ? { clientJobId: text(payload?.clientJobId) } : {}),
    freshRequested: payload?.freshRequested === true,
    excludedIds: Array.isArray(reuse?.excludeItemIds) ? reuse.excludeItemIds.filter((id): id is string => typeof id === 'string') : [],
  };
}

export const MAX_EXCLUDED_IMAGES = 100;

// The arguments of the fresh request: the original ones, with reuse asking for a
// fresh image and excluding the rejected item first, then the earlier exclusions.
export function freshImageArguments(args: JsonObject, rejected: string): JsonObject {
  const reuse = asObject(args.reuse) ?? {};
  const earlier = Array.isArray(reuse.excludeItemIds) ? reuse.excludeItemIds.filter((id): id is string => typeof id === 'string') : [];
  const excludeItemIds = [...new Set([rejected, ...earlier])].slice(0, MAX_EXCLUDED_IMAGES);
  return { ...args, reuse: { ...reuse, fresh: true, excludeItemIds } };
}

// Sets or clears `freshRequested` on the stored result of one call.
function markFresh(events: readonly ConversationEvent[], callId: string, flag: boolean): ConversationEvent[] {
  return events.map((event) => {
    if (event.type !== 'tool.completed' || event.callId !== callId) return event;
    const result = asObject(event.result) ?? {};
    const output = asObject(result.output) ?? {};
    const data = asObject(output.data);
    const marked = data ? { ...output, data: { ...data, freshRequested: flag } } : { ...output, freshRequested: flag };
    return { ...event, result: { ...result, output: marked } };
  });
}

// The store's load in progress, and whose it is.
let hydrating: { key: string; done: Promise<void> } | undefined;

export const useWorkspaceStore = create<WorkspaceStore>()((set, get, api) => {
  const persist = (composer?: ComposerDraft) => persistWorkspace(api, { composer });
  const replace = (id: string, change: (conversation: ConversationRecord) => ConversationRecord) =>
    get().sessions.map((item) => (item.id === id ? change(item) : item));

  return {
    ...initialMembers(),
    hydrate: (options = {}) => {
      // A call while a load of the same account and kind runs (the
      // workspace's first render asks for the one its chunk started) waits
      // for it rather than starting over; the store's own check then makes it
      // a no-op, unless that load was overtaken (an account left meanwhile).
      const key = `${getCurrentUser()?.id ?? ''} ${options.readOnlyRunning === true}`;
      const joins = !options.force && options.preferredActiveSessionId === undefined && hydrating?.key === key;
      const done = joins ? hydrating!.done.catch(() => {}).then(() => hydrate(api, options)) : hydrate(api, options);
      const current = { key, done };
      hydrating = current;
      void done.finally(() => {
        if (hydrating === current) hydrating = undefined;
      }).catch(() => {});
      return done;
    },
    retryWorkspaceSave: () => retryWorkspaceSave(api),
    retryConversationSave: (id) => retryConversationSave(api, id),
    archiveSession: (id) => archiveSession(api, id),
    exportSession: (id) => exportSession(api, id),
    deleteSession: (id) => archiveSession(api, id),
    refreshRemoteAppConfig: () => refreshRemoteAppConfig(api),
    refreshModelCatalog: (options) => refreshModelCatalog(api, () => persist(), options),
    updateSettings: (patch) => {
      const merged = { ...get().settings, ...patch };
      set({ settings: { ...merged, toolExecution: toolExecutionFor(merged) } });
      persist();
      setTimeout(() => void get().refreshRemoteAppConfig(), 0);
    },

    appendEvent: (event, id = get().activeSessionId) => applyConversationEvent(event, id, 'now'),
    loadEvents: (events) => {
      const members = get();
      const id = members.activeSessionId;
      const thread = deriveThreadState(events);
      const first = events[0];
      const firstText = first && typeof first.text === 'string' ? first.text : '';
      set({
        sessions: replace(id, (conversation) => {
          const rename =
            members.settings.autoRenameSessions &&
            conversation.title === NEW_CONVERSATION_TITLE &&
            conversation.titleSource !== 'manual' &&
            firstText !== '';
          return {
            ...conversation,
            ...(rename ? { title: threadTitle(firstText) } : {}),
            status: conversationStatus(thread, false),
            updatedAt: nowIso(),
            events: thread.events,
            ...(events.length === 0 ? { queuedMessages: [] } : {}),
          };
        }),
        state: thread,
        pendingRun: pendingRunFromEvents(events),
      });
      persist();
    },
    loadBackendRun: (runId) => {
      const shown = runId.trim() || '(missing id)';
      const message = t('errors.legacyRun.message', { runId: shown });
      const failure: ConversationEvent = {
        type: 'task.failed',
        error: {
          title: t('errors.legacyRun.title'),
          message,
          recoveryActions: [t('errors.legacyRun.openResponse'), t('errors.legacyRun.newMessage')],
        },
      };
      const id = get().activeSessionId;
      const thread = deriveThreadState([failure]);
      set({
        sessions: replace(id, (conversation) => {
          const { pendingRun: _pending, ...rest } = conversation;
          return { ...rest, events: thread.events, status: conversationStatus(thread, false), backendTraceStatus: 'failed', backendTraceError: message, updatedAt: nowIso() };
        }),
        state: thread,
        pendingRun: undefined,
        isRunning: false,
      });
      persist();
    },
    loadBackendResponse: async (responseId) => {
      const id = get().activeSessionId;
      set({ isRunning: true, state: emptyThreadState() });
      try {
        const answer = await callBackendWithAuth(get().settings, (connection) =>
          isDesktopHost() ? getResponse(connection, responseId) : createResponseClient(connection).getResponse(responseId),
        );
        const response = asObject(answer);
        const conversation = get().sessions.find((item) => item.id === id);
        if (!response || !conversation) return;
        const events = mergeServerResponseEvents(conversation.events, response, currentLocale());
        const thread = deriveThreadState(events);
        const sequence = finite(response.lastSequence);
        const fromResponse = {
          serverConversationId: text(response.conversationId),
          serverResponseId: text(response.id),
          serverRunId: text(response.runId),
          responseStatus: text(response.status),
          lastServerSequence: sequence,
          providerRouteSummary: text(response.providerRouteSummary),
        };
        const { backendTraceError: _error, ...rest } = conversation;
        const updated: ConversationRecord = {
          ...rest,
          status: conversationStatus(thread, false),
          updatedAt: nowIso(),
          events: thread.events,
          ...Object.fromEntries(Object.entries(fromResponse).filter(([, value]) => value !== undefined)),
          backendTraceStatus: 'synced',
        };
        set({
          sessions: replace(id, () => updated),
          ...(get().activeSessionId === id ? { state: thread, pendingRun: pendingRunFromEvents(thread.events) } : {}),
        });
        persist();
      } finally {
        const active = get().sessions.find((item) => item.id === get().activeSessionId);
        set({ isRunning: false, ...(get().state.events.length === 0 && active ? { state: deriveThreadState(active.events) } : {}) });
      }
    },
    reset: () => {
      const members = get();
      const active = members.sessions.find((item) => item.id === members.activeSessionId);
      const events = active?.events ?? [];
      set({ state: deriveThreadState(events), isRunning: false, activeRunId: undefined, pendingRun: pendingRunFromEvents(events) });
      persist();
    },

    createSession: () => {
      workspaceModule.selection += 1;
      const members = get();
      const avatars = members.sessions.slice(0, 4).map((item) => item.corviAvatar);
      const fresh = newConversation(undefined, avatars, members.defaultModelId);
      const { composerDrafts } = switchComposerDraft(members, members.activeSessionId, fresh.id);
      set({
        sessions: [fresh, ...members.sessions],
        activeSessionId: fresh.id,
        state: deriveThreadState([]),
        ...emptyDraft(),
        composerDrafts,
        pendingRun: undefined,
      });
      persist(emptyDraft());
    },
    selectSession: async (id) => {
      const selection = ++workspaceModule.selection;
      const found = get().sessions.find((item) => item.id === id);
      if (!found) return;
      if (found.historyLoaded === false) {
        const loaded = await loadConversationHistory(api, id);
        if (!loaded || selection !== workspaceModule.selection) return;
      }
      flushWorkspaceSave();
      const members = get();
      const conversation = members.sessions.find((item) => item.id === id);
      if (!conversation) return;
      const { composer, composerDrafts } = switchComposerDraft(members, members.activeSessionId, id);
      const restored = restoreComposer(composer);
      set({
        activeSessionId: id,
        state: deriveThreadState(conversation.events),
        ...restored,
        composerDrafts,
        isSkillPanelOpen: false,
        isReferencePanelOpen: false,
        pendingRun: conversation.pendingRun ?? pendingRunFromEvents(conversation.events),
      });
      persist(restored);
      if (conversation.serverConversationId && conversation.events.length === 0) {
        workspaceHooks.fillFromServer(id).catch((error: unknown) => {
          get().appendEvent(
            {
              type: 'task.failed',
              error: {
                title: t('errors.conversationLoad.title'),
                message: error instanceof Error ? error.message : String(error),
                recoveryActions: ['Refresh server conversations', 'Open Settings'],
              },
            },
            id,
          );
        });
      }
    },
    renameSession: async (id, title) => {
      if (isReadOnly(id)) return;
      const found = get().sessions.find((item) => item.id === id);
      if (!found) return;
      if (found.historyLoaded === false && !(await loadConversationHistory(api, id))) return;
      const clean = collapseWhiteSpace(title).trim();
      if (!clean) return;
      const members = get();
      const untracked = members.settings.backendEnabled && Boolean(getCurrentUser()) && Boolean(getAccessToken());
      set({
        sessions: replace(id, (conversation) => ({
          ...conversation,
          title: clean,
          titleSource: 'manual',
          pendingTitle: { title: clean, expectedVersion: conversation.pendingTitle?.expectedVersion ?? conversation.serverTitleVersion ?? 0 },
          ...(untracked && !conversation.serverConversationId ? { backendTraceStatus: 'failed' as const } : {}),
          updatedAt: nowIso(),
        })),
      });
      persist();
      if (id === get().activeSessionId) {
        const active = get().sessions.find((item) => item.id === id);
        if (active) set({ state: deriveThreadState(active.events) });
      }
      workspaceHooks.sendTitleToServer(id);
    },
    renameActiveSession: (title) => get().renameSession(get().activeSessionId, title),
    setSessionModel: (model) => {
      const members = get();
      if (!members.availableModels.includes(model)) return;
      set({
        sessions: replace(members.activeSessionId, ({ modelUnavailable: _gone, ...conversation }) => ({ ...conversation, modelId: model })),
      });
      persist();
    },
    markSeen: (conversationId, agentId) => {
      set({
        sessions: replace(conversationId, (conversation) => ({
          ...conversation,
          backgroundAgents: conversation.backgroundAgents?.map((agent) => (agent.id === agentId ? { ...agent, seen: true } : agent)),
        })),
      });
      persist();
    },

    setSearchQuery: (searchQuery) => set({ searchQuery }),
    setDraft: (draft) => set({ draft }),
    appendDraft: (text) => {
      const current = get().draft.trim();
      set({ draft: current ? `${current}\n${text}` : text });
    },
    setSettingsOpen: (isSettingsOpen) => set({ isSettingsOpen }),

    toggleSkillPanel: () => get().setSkillPanelOpen(!get().isSkillPanelOpen),
    setSkillPanelOpen: (open) => {
      set(open ? { isSkillPanelOpen: true, isReferencePanelOpen: false } : { isSkillPanelOpen: false });
      if (open) void get().refreshComposerSkills({ maxAgeMs: SKILL_PANEL_MAX_AGE_MS });
    },
    refreshComposerSkills: async ({ maxAgeMs } = {}) => {
      const loadedAt = get().composerSkillsLoadedAt;
      if (maxAgeMs !== undefined && loadedAt !== undefined && Date.now() - loadedAt < maxAgeMs) return;
      try {
        const answer = await listLocalSkills();
        const listed = isObject(answer) && Array.isArray(answer.skills) ? answer.skills : [];
        const collator = new Intl.Collator(currentLocale());
        const skills = listed
          .filter((skill): skill is Record<string, unknown> => isObject(skill) && skill.enabled !== false && typeof skill.name === 'string')
          .map((skill): ComposerSkill => {
            const examples = Array.isArray(skill.previewExamples) ? skill.previewExamples : [];
            const firstExample = examples.find(isObject);
            const str = (value: unknown) => (typeof value === 'string' && value ? value : undefined);
            return {
              name: skill.name as string,
              source: str(skill.source) ?? '',
              displayName: str(skill.displayName) ?? (skill.name as string),
              description: str(skill.description) ?? str(skill.summary) ?? '',
              category: str(skill.category) ?? '',
              cover: str(skill.previewCover) ?? str(firstExample?.dataUrl) ?? null,
            };
          })
          .sort((a, b) => collator.compare(a.displayName, b.displayName));
        set({ composerSkills: skills, composerSkillsLoadedAt: Date.now() });
      } catch (error) {
        console.warn('Failed to list local Skills for the composer', error);
      }
    },
    refreshRuntimeStatus: (options) => refreshRuntimeStatus(api, options),

    // ---- sending, the queue and questions (the agent loop does the sending) ----
    runTask: (text, options = {}) => workspaceHooks.runTask(text, options),
    cancelRun: () => workspaceHooks.cancelRun(),
    steerQueuedMessage: (id) => workspaceHooks.steerQueuedMessage(id),
    editQueuedMessage: (messageId) => {
      const members = get();
      const id = members.activeSessionId;
      if (isReadOnly(id) || sendFlags.steering.has(messageId)) return;
      const edited = editedQueue(queuedMessages(members.sessions.find((item) => item.id === id)), messageId, composerOf(members));
      if (!edited) return;
      set({ sessions: replace(id, (conversation) => withQueue(conversation, edited.queue)), ...edited.composer });
      persist(edited.composer);
    },
    deleteQueuedMessage: (messageId) => {
      const id = get().activeSessionId;
      if (isReadOnly(id) || sendFlags.steering.has(messageId)) return;
      set({
        sessions: replace(id, (conversation) => withQueue(conversation, queuedMessages(conversation).filter((item) => item.id !== messageId))),
      });
      persist();
      void workspaceHooks.drainQueue(id);
    },
    resolveUserInput: (requestId, answer) => workspaceHooks.resolveUserInput(requestId, answer),
    requestFreshImage: async (callId) => {
      const members = get();
      const id = members.activeSessionId;
      const tool = members.state.tools.find((candidate) => candidate.call.id === callId);
      const args = asObject(tool?.call.arguments);
      const facts = imageReuseOf(toolPayload(tool?.result?.output));
      if (!tool || tool.status !== 'completed' || !args || !facts.itemId || facts.freshRequested || isReadOnly(id)) return;
      const mark = (flag: boolean) => {
        const conversation = get().sessions.find((item) => item.id === id);
        if (!conversation) return;
        const events = markFresh(conversation.events, callId, flag);
        set({
          sessions: replace(id, (item) => ({ ...item, events, updatedAt: nowIso() })),
          ...(get().activeSessionId === id ? { state: deriveThreadState(events) } : {}),
        });
        persist();
      };
      const generation = workspaceModule.generation;
      const userId = getCurrentUser()?.id;
      mark(true);
      try {
        if (!facts.clientJobId) throw new Error('Missing image clientJobId');
        const request = { itemId: facts.itemId, clientJobId: facts.clientJobId };
        await callBackendWithAuth(get().settings, (connection) => rejectImageReuse(connection, request));
        if (generation !== workspaceModule.generation || getCurrentUser()?.id !== userId) return;
        const conversation = get().sessions.find((item) => item.id === id);
        if (!conversation) return;
        const draft = t('thread.media.freshPrompt', { args: JSON.stringify(freshImageArguments(args, facts.itemId)) });
        const queue = [...queuedMessages(conversation), queuedMessage({ ...emptyDraft(), draft })];
        set({ sessions: replace(id, (item) => withQueue(item, queue)) });
        persist();
        sendFlags.armed = true;
        void workspaceHooks.drainQueue(id);
      } catch (error) {
        mark(false);
        throw error;
      }
    },
    stopAllBackgroundAgents: () => workspaceHooks.stopAllBackgroundAgents(),

    // ---- the server's conversations ----
    refreshServerConversations: (options = {}) => workspaceHooks.refreshServerConversations({ full: options.titlesOnly !== true }),
    restoreServerConversation: (conversation) => restoreServerConversation(api, conversation),
    resolveTitleConflict: (id, choice) => resolveTitleConflict(api, id, choice),
    // ---- the composer's references and attachments ----
    insertReference: (reference) => insertReference(api, reference),
    removeReference: (id) => removeReference(api, id),
    setComposerTokens: (references, skills) => setComposerTokens(api, references, skills),
    toggleReferencePanel: () => toggleReferencePanel(api),
    setReferencePanelOpen: (open) => setReferencePanelOpen(api, open),
    refreshReferences: () => refreshReferences(api),
    selectReferenceComp: (compName) => selectReferenceComp(api, compName),
    refreshLiveContext: (force) => refreshLiveContext(api, force),
    addAttachments: (files, frame, replacedId) =>
      addAttachments(api, files, frame ? { ...frame, projectName: api.getState().referenceSnapshot.projectName } : undefined, replacedId),
    retryAttachment: (id) => retryAttachment(api, id),
    removeAttachment: (id) => removeAttachment(api, id),
    captureCurrentFrame: () => captureCurrentFrame(api),
    referenceImage: (path, frame, replacedId) => referenceImage(api, path, frame, replacedId),
    insertSkill: (skill) => {
      const token: SkillToken = {
        id: `skill:${skill.name}:${crypto.randomUUID()}`,
        name: skill.name,
        displayName: skill.displayName,
        displayText: `/[Skill](${escapeDisplayName(skill.displayName)})`,
      };
      const members = get();
      set({
        selectedSkills: [...members.selectedSkills, token],
        draft: insertIntoDraft(members.draft, token.displayText),
        isSkillPanelOpen: false,
      });
    },
  };
});

// Applies a change to one conversation unless it is held read-only, then persists.
export function updateConversation(id: string, change: (conversation: ConversationRecord) => ConversationRecord): void {
  if (isReadOnly(id)) return;
  const api = useWorkspaceStore;
  api.setState({ sessions: api.getState().sessions.map((item) => (item.id === id ? change(item) : item)) });
  persistWorkspace(api);
}

// High-frequency changes (progress, deltas) persist through the debounce.
export const persistSoon = () => persistWorkspaceSoon(useWorkspaceStore);

export const workspaceApi: WorkspaceApi = useWorkspaceStore;

// The server sync plugs in here: it lives beside the store.
const fillConversation = (id: string) => fillFromServer(workspaceApi, id);
setWorkspaceHooks({
  refreshServerConversations: (options) => refreshServerConversations(workspaceApi, options, { fillFromServer: fillConversation }),
  archiveOnServer: (conversation) => archiveConversationOnServer(workspaceApi, conversation),
  sendTitleToServer: (id) => sendTitleOf(workspaceApi, id),
  fillFromServer: fillConversation,
});

// A sign-out or another account empties the workspace of the one it held.
followSignedInAccount(workspaceApi);

// Composer drafts follow the store into browser storage (debounced).
useWorkspaceStore.subscribe((state, previous) => {
  if (state.activeSessionId !== previous.activeSessionId) workspaceHooks.activeConversationShown(state.activeSessionId);
  const userId = getCurrentUser()?.id ?? '';
  if (!state.hydrated || state.hydratedAccountId !== previous.hydratedAccountId || !userId) return;
  if (state.hydratedAccountId !== userId) return;
  if (workspaceModule.quickMode && !workspaceModule.quickOwned.has(state.activeSessionId)) return;
  const switched = state.activeSessionId !== previous.activeSessionId;
  const composerChanged =
    switched ||
    state.draft !== previous.draft ||
    state.attachments !== previous.attachments ||
    state.selectedReferences !== previous.selectedReferences ||
    state.selectedSkills !== previous.selectedSkills;
  if (composerChanged) queueComposerDraft(composerDraftKey(userId, state.activeSessionId), composerOf(state));
  for (const [id, draft] of Object.entries(state.composerDrafts)) {
    if (previous.composerDrafts[id] !== draft) queueComposerDraft(composerDraftKey(userId, id), draft);
  }
  if (switched) flushComposerDrafts();
});

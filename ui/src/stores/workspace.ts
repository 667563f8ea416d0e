// `WorkspaceStore`: the one store for everything about conversations in a
// window. Actions update the store synchronously and then persist or call
// native commands; the storage protocol lives in `conversationStorage`.
import { create } from 'zustand';
import { newConversation, threadTitle } from '../conversation/conversationRecord';
import { mergeServerResponseEvents, pendingRunAfterEvent, pendingRunFromEvents } from '../conversation/eventLists';
import type { ConversationEvent, ConversationRecord } from '../conversation/model';
import { NEW_CONVERSATION_TITLE } from '../conversation/model';
import { archivePlan } from '../conversation/plan';
import { createResponseClient } from '../conversation/responseClient';
import { applyThreadEvent, conversationStatus, deriveThreadState, emptyThreadState, isCompleteResult } from '../conversation/thread';
import { asObject, collapseWhiteSpace, finite, isObject, nowIso, text } from '../conversation/values';
import { currentLocale, t } from '../foundation/locale';
import { isDesktopHost } from '../foundation/commands';
import { getResponse, listLocalSkills } from '../foundation/native';
import { getAccessToken, getCurrentUser } from '../session/store';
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
import { toolExecutionFor } from './settings';
import {
  type ComposerSkill,
  initialMembers,
  isReadOnly,
  type WorkspaceApi,
  type WorkspaceMembers,
  type WorkspaceStore,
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

export const useWorkspaceStore = create<WorkspaceStore>()((set, get, api) => {
  const persist = (composer?: ComposerDraft) => persistWorkspace(api, { composer });
  const replace = (id: string, change: (conversation: ConversationRecord) => ConversationRecord) =>
    get().sessions.map((item) => (item.id === id ? change(item) : item));

  return {
    ...initialMembers(),
    hydrate: async (options) => {
      await hydrate(api, options);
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

    appendEvent: (event, id = get().activeSessionId) => {
      const members = get();
      const conversation = members.sessions.find((item) => item.id === id);
      if (!conversation) return;
      const active = id === members.activeSessionId;
      const thread = applyThreadEvent(active ? members.state : deriveThreadState(conversation.events), event);
      const pendingRun = pendingRunAfterEvent(active ? members.pendingRun : conversation.pendingRun, event);
      const terminal = event.type === 'task.completed' || event.type === 'task.failed';
      const plan =
        terminal && conversation.activePlan
          ? archivePlan(conversation.activePlan, event.type === 'task.completed' && isCompleteResult(thread.taskResult))
          : conversation.activePlan;
      const updated: ConversationRecord = {
        ...conversation,
        status: conversationStatus(thread, active && members.isRunning),
        updatedAt: nowIso(),
        events: thread.events,
        ...(pendingRun ? { pendingRun } : {}),
        ...(plan ? { activePlan: plan } : {}),
      };
      if (!pendingRun) delete updated.pendingRun;
      set({
        sessions: replace(id, () => updated),
        ...(active ? { state: thread, pendingRun } : {}),
      });
      persist();
    },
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

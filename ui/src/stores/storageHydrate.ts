// Hydrating the workspace from the native store of the signed-in account:
// the one-time import of the older browser storage, the listed conversations
// (events loaded for the active and the running ones), the stored workspace
// state, recovery copies, runs the harness still follows, and composer drafts.
import { newConversation, normaliseConversation } from '../conversation/conversationRecord';
import { markInterruptedRuns, mergePendingRun } from '../conversation/eventLists';
import type { ConversationRecord, PendingRun } from '../conversation/model';
import { conversationStatus, deriveThreadState } from '../conversation/thread';
import { isObject, nowIso } from '../conversation/values';
import { isDesktopHost } from '../foundation/commands';
import { currentLocale, t } from '../foundation/locale';
import {
  importLocalWorkspaceSnapshot,
  initializeConversationStore,
  listArchivedConversationRecoveries,
  listStoredConversations,
  loadConversation,
  loadConversationWorkspaceState,
  type StorageAccount,
} from '../foundation/native';
import { getAccessToken, getCurrentUser } from '../session/store';
import { keysWithPrefix, readJson, storage } from './browserStorage';
import { syncProductState } from './catalogue';
import { resetSendFlags } from './sendQueue';
import { withoutArchived } from './serverSync';
import {
  type ComposerDraft,
  composerDraftKey,
  emptyDraft,
  flushComposerDrafts,
  isEmptyDraft,
  normaliseComposerDraft,
  readComposerDraft,
} from './composerDraft';
import { normaliseSettings, readBrowserSettings, readModelCatalogCache, type Settings } from './settings';
import {
  book,
  clearBookkeeping,
  errorText,
  legacyActiveKey,
  legacySessionsKey,
  loadedRecord,
  markSaved,
  recoveryPrefixFor,
  storageAccount,
  tokenWithoutUser,
  uid,
  workspace,
} from './storageBooks';
import { flushOnClose, flushWorkspaceSave, persistWorkspace } from './storageSaves';
import { type HydrateOptions, type ResumedConversation, type WorkspaceApi, workspaceHooks, workspaceModule } from './workspaceState';

let closeHandlerRegistered = false;

interface Snapshot {
  account: StorageAccount;
  activeSessionId?: string;
  sessions: ConversationRecord[];
  settings?: Settings;
  pendingRun?: PendingRun;
  composer?: ComposerDraft;
  composerDrafts: Record<string, ComposerDraft>;
}

function readLegacyConversations(id: string): ConversationRecord[] {
  const stored = readJson(legacySessionsKey(id));
  return Array.isArray(stored)
    ? stored.map((item) => normaliseConversation(item)).filter((item): item is ConversationRecord => !!item)
    : [];
}

function normaliseState(value: unknown, sessions: ConversationRecord[], account: StorageAccount): Snapshot {
  const raw = isObject(value) ? value : {};
  const drafts: Record<string, ComposerDraft> = {};
  for (const [id, draft] of Object.entries(isObject(raw.composerDrafts) ? raw.composerDrafts : {})) {
    const normalised = normaliseComposerDraft(draft);
    if (!isEmptyDraft(normalised)) drafts[id] = normalised;
  }
  const active = typeof raw.activeSessionId === 'string' ? raw.activeSessionId : undefined;
  const composer = normaliseComposerDraft(raw.composer);
  return {
    account,
    activeSessionId: sessions.some((item) => item.id === active) ? active : sessions[0]?.id,
    sessions,
    ...(isObject(raw.settings) ? { settings: normaliseSettings(raw.settings) } : {}),
    ...(isObject(raw.pendingRun) && typeof raw.pendingRun.prompt === 'string'
      ? { pendingRun: raw.pendingRun as unknown as PendingRun }
      : {}),
    ...(isEmptyDraft(composer) ? {} : { composer }),
    composerDrafts: drafts,
  };
}

// What the store's preparation reported: a failure keeps the workspace in
// read-only safe mode; a file it kept aside while it went on is only told.
interface Preparation {
  failure?: string;
  setAside?: string;
}

async function loadSnapshot(
  api: WorkspaceApi,
  account: StorageAccount,
  readOnlyRunning: boolean,
  recoveryCopies: string[],
  preparation: Preparation,
): Promise<Snapshot | undefined> {
  const id = uid();
  if (!readOnlyRunning) {
    // The listing goes on when the preparation fails: what is stored is shown.
    try {
      await initializeConversationStore(account);
    } catch (error) {
      const text = errorText(error);
      if (text.startsWith('workspace_session_set_aside') || text.startsWith('conversation_log_set_aside')) preparation.setAside = text;
      else preparation.failure = text;
    }
  }
  if (!readOnlyRunning && preparation.failure === undefined) {
    const legacy = readLegacyConversations(id);
    if (legacy.length > 0 && (id || !getAccessToken())) {
      const active = readJson(legacyActiveKey(id));
      await importLocalWorkspaceSnapshot(account, {
        version: 1,
        savedAt: nowIso(),
        account,
        activeSessionId: typeof active === 'string' ? active : legacy[0]?.id,
        sessions: legacy,
        settings: readBrowserSettings() ?? api.getState().settings,
      });
    }
  }
  const [listed, stored, archived] = await Promise.all([
    listStoredConversations(account),
    loadConversationWorkspaceState(account),
    listArchivedConversationRecoveries(account),
  ]);
  for (const recovery of stored?.recoveries ?? []) recoveryCopies.push(JSON.stringify(recovery.state, null, 2));
  for (const recovery of archived ?? []) recoveryCopies.push(JSON.stringify(recovery.body, null, 2));
  for (const key of keysWithPrefix(recoveryPrefixFor(id))) {
    const text = storage()?.getItem(key);
    if (text) recoveryCopies.push(text);
  }
  workspace.revision = typeof stored?.revision === 'number' ? stored.revision : 0;
  const state = isObject(stored?.state) ? stored.state : undefined;
  const settingsModel = isObject(state?.settings) ? state.settings.modelId : undefined;
  workspace.legacyModelId =
    typeof state?.legacyModelId === 'string' ? state.legacyModelId : typeof settingsModel === 'string' ? settingsModel : undefined;
  const defaultModel = workspace.legacyModelId ?? api.getState().settings.modelId;
  const suffix = `(${t('workspace.recoveryCopy')})`;
  const conversations: ConversationRecord[] = [];
  for (const entry of listed ?? []) {
    const record = normaliseConversation({ ...(isObject(entry.meta) ? entry.meta : {}), events: [], historyLoaded: false }, defaultModel);
    if (!record) continue;
    book(record.id).revision = entry.revision;
    const title = record.recoveryOriginalId && !record.title.endsWith(suffix) ? `${record.title} ${suffix}` : record.title;
    conversations.push({ ...record, title });
  }
  if (conversations.length === 0) return undefined;
  return normaliseState(state, conversations, account);
}

export async function hydrate(api: WorkspaceApi, options: HydrateOptions = {}): Promise<void> {
  const host = isDesktopHost();
  const readOnlyRunning = host && options.readOnlyRunning === true;
  const user = getCurrentUser();
  const userId = user?.id ?? '';
  const before = api.getState();
  if (before.hydrated && before.hydratedAccountId === userId && !options.force) return;
  if (host && !closeHandlerRegistered) {
    try {
      await workspaceHooks.registerCloseHandler(() => flushOnClose(api));
      closeHandlerRegistered = true;
    } catch {
      console.warn('Failed to register Corvi composer close flush');
    }
  }
  flushComposerDrafts();
  flushWorkspaceSave();
  const generation = ++workspaceModule.generation;
  resetSendFlags();
  workspaceModule.selection += 1;
  clearBookkeeping();
  workspaceModule.quickMode = readOnlyRunning;
  if (userId !== (before.hydratedAccountId ?? '')) await workspaceHooks.closeAllHarnessSessions();

  if (tokenWithoutUser()) {
    const settings = readBrowserSettings() ?? before.settings;
    const first = newConversation(undefined, [], readModelCatalogCache(settings.backendBaseUrl)?.defaultModel);
    workspaceModule.account = null;
    api.setState({
      sessions: [first],
      activeSessionId: first.id,
      state: deriveThreadState([]),
      pendingRun: undefined,
      ...emptyDraft(),
      composerDrafts: {},
      settings,
      hydrated: true,
      hydratedAccountId: '',
      defaultModelId: readModelCatalogCache(settings.backendBaseUrl)?.defaultModel ?? 'corvi-lite',
      aeSetupOnboarding: workspaceHooks.onboardingRecord(),
    });
    void api.getState().refreshRemoteAppConfig();
    void api.getState().refreshModelCatalog({});
    return;
  }

  const account = storageAccount();
  const recoveryCopies: string[] = [];
  let loadError: string | undefined;
  let snapshot: Snapshot | undefined;
  const preparation: Preparation = {};
  if (host) {
    try {
      snapshot = await loadSnapshot(api, account, readOnlyRunning, recoveryCopies, preparation);
      loadError = preparation.failure;
    } catch (error) {
      console.warn('Failed to hydrate Corvi conversations', error);
      loadError = errorText(error);
    }
    if (generation !== workspaceModule.generation) return;
  }
  if (snapshot && (snapshot.account?.corviUserId ?? '') !== userId) snapshot = undefined;
  if (snapshot && !userId && getAccessToken()) snapshot = undefined;
  for (const conversation of snapshot?.sessions ?? []) book(conversation.id).record = conversation;

  let candidates = snapshot?.sessions ?? (!host && (userId || !getAccessToken()) ? readLegacyConversations(userId) : []);
  const legacyActive = readJson(legacyActiveKey(userId));
  let activeId =
    options.preferredActiveSessionId ??
    snapshot?.activeSessionId ??
    (typeof legacyActive === 'string' ? legacyActive : undefined) ??
    candidates[0]?.id;
  const defaultModel = workspace.legacyModelId ?? before.settings.modelId;

  const loadInto = async (id: string) => {
    const index = candidates.findIndex((item) => item.id === id);
    const listed = candidates[index];
    if (!listed || listed.historyLoaded !== false) return;
    const loaded = loadedRecord(await loadConversation(id, account), id, defaultModel, listed);
    if (generation !== workspaceModule.generation) return;
    markSaved(id, loaded.revision, loaded.events, loaded.record);
    candidates = candidates.map((item) => (item.id === id ? loaded.record : item));
  };
  if (host && activeId) {
    try {
      await loadInto(activeId);
    } catch (error) {
      loadError = errorText(error);
      const loaded = candidates.find((item) => item.historyLoaded !== false);
      if (loaded) activeId = loaded.id;
      else {
        const fresh = newConversation(undefined, [], defaultModel);
        candidates = [fresh, ...candidates];
        activeId = fresh.id;
      }
    }
  }
  if (host) {
    for (const running of candidates.filter((item) => item.status === 'running' && item.historyLoaded === false)) {
      try {
        await loadInto(running.id);
      } catch (error) {
        loadError = errorText(error);
      }
    }
  }
  if (generation !== workspaceModule.generation) return;

  let resumed = new Map<string, ResumedConversation>();
  if (host && !readOnlyRunning && generation === 1) {
    resumed = await workspaceHooks.resumeRunningConversations(
      candidates.filter((item) => item.status === 'running').map((item) => item.id),
    );
    if (generation !== workspaceModule.generation) return;
  }
  candidates = candidates.map((item) => applyResumed(item, resumed.get(item.id)));
  if (readOnlyRunning) {
    for (const item of candidates) if (item.status === 'running') workspaceModule.readOnly.add(item.id);
    for (const item of candidates) if (item.historyLoaded !== false) book(item.id).record ??= item;
  } else {
    const untouched = candidates.filter((item) => resumed.has(item.id));
    const marked = markInterruptedRuns(candidates.filter((item) => !resumed.has(item.id)), currentLocale());
    const byId = new Map([...untouched, ...marked].map((item) => [item.id, item]));
    candidates = candidates.map((item) => byId.get(item.id) ?? item);
  }
  candidates = withoutArchived(candidates);
  if (candidates.length === 0) candidates = [newConversation(undefined, [], defaultModel)];
  const active = candidates.find((item) => item.id === activeId) ?? candidates[0]!;

  const settings = snapshot?.settings ?? readBrowserSettings() ?? before.settings;
  const pendingRun = active.pendingRun ?? mergePendingRun(snapshot?.pendingRun, active.events);
  const drafts: Record<string, ComposerDraft> = {};
  for (const [id, draft] of Object.entries(snapshot?.composerDrafts ?? {})) {
    if (candidates.some((item) => item.id === id)) drafts[id] = draft;
  }
  if (snapshot?.composer && snapshot.activeSessionId) drafts[snapshot.activeSessionId] = snapshot.composer;
  if (userId) {
    for (const item of candidates) {
      const stored = readComposerDraft(composerDraftKey(userId, item.id));
      if (stored) drafts[item.id] = stored;
    }
  }
  const composer = drafts[active.id] ?? emptyDraft();
  delete drafts[active.id];
  const resumedActive = resumed.get(active.id)?.activeRunId;

  workspaceModule.account = account;
  api.setState({
    hydrated: true,
    hydratedAccountId: userId,
    workspacePersistenceError: loadError,
    workspaceSetAsideReport: preparation.setAside,
    workspaceSaveError: undefined,
    recoveryCopies: [...new Set(recoveryCopies)],
    conversationSaveErrors: {},
    archiveSaveErrors: {},
    sessions: candidates,
    activeSessionId: active.id,
    state: deriveThreadState(active.events),
    pendingRun,
    ...composer,
    composerDrafts: drafts,
    settings,
    defaultModelId: readModelCatalogCache(settings.backendBaseUrl)?.defaultModel ?? 'corvi-lite',
    aeSetupOnboarding: workspaceHooks.onboardingRecord(),
    isRunning: Boolean(resumedActive),
    activeRunId: resumedActive,
  });
  if (!readOnlyRunning) persistWorkspace(api);
  if (!readOnlyRunning) void syncProductState(settings);
  void api.getState().refreshModelCatalog({ readOnlyWorkspace: readOnlyRunning });
  void api.getState().refreshRemoteAppConfig().catch((error: unknown) => {
    console.warn('Failed to refresh app config after hydrate', error);
  });
  if (!readOnlyRunning) void workspaceHooks.refreshServerConversations({ full: true });
}

// Events the harness delivered for a conversation it still runs, or ran to
// its end while the page was away.
function applyResumed(record: ConversationRecord, resumed: ResumedConversation | undefined): ConversationRecord {
  if (!resumed) return record;
  const keys = new Set(record.events.map((event) => JSON.stringify(event)));
  const events = [...record.events, ...resumed.events.filter((event) => !keys.has(JSON.stringify(event)))];
  const runId = resumed.activeRunId ?? resumed.lastRunId;
  const thread = resumed.activeRunId ? undefined : deriveThreadState(events);
  const { pendingRun, ...rest } = record;
  const ended = thread !== undefined && (thread.taskResult !== undefined || thread.taskFailure !== undefined);
  return {
    ...rest,
    events,
    status: thread ? conversationStatus(thread, false) : 'running',
    responseStatus: thread ? (thread.taskFailure ? 'failed' : 'completed') : 'running',
    ...(resumed.sdkSessionId ? { sdkSessionId: resumed.sdkSessionId } : {}),
    ...(runId ? { localRunId: runId } : {}),
    ...(resumed.activeRunId
      ? { pendingRun: pendingRun ?? { prompt: '', createdAt: nowIso(), localRunId: resumed.activeRunId } }
      : pendingRun && !ended
        ? { pendingRun }
        : {}),
  };
}

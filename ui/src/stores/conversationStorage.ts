// The interface's side of conversation persistence: hydrating the workspace
// from the native store of the signed-in account, incremental saves with
// revisions (one chain per conversation), conflicts resolved without losing
// either side, archiving, and the browser copies that must survive a failed
// native save.
import { newConversation, normaliseConversation, stopOnClose } from '../conversation/conversationRecord';
import { eventsForStorage, markInterruptedRuns, mergePendingRun, pendingRunFromEvents } from '../conversation/eventLists';
import type { ConversationEvent, ConversationRecord, PendingRun } from '../conversation/model';
import { deriveThreadState } from '../conversation/thread';
import { isObject, type JsonObject, nowIso } from '../conversation/values';
import { isDesktopHost } from '../foundation/commands';
import { t } from '../foundation/locale';
import { currentLocale } from '../foundation/locale';
import {
  archiveConversation,
  importLocalWorkspaceSnapshot,
  initializeConversationStore,
  listArchivedConversationRecoveries,
  listStoredConversations,
  loadConversation,
  loadConversationWorkspaceState,
  saveConversationRecord,
  saveConversationWorkspaceState,
  type StorageAccount,
} from '../foundation/native';
import { getAccessToken, getCurrentUser } from '../session/store';
import { keysWithPrefix, readJson, removeKey, storage, writeJson } from './browserStorage';
import { sameJson } from './canonicalJson';
import { syncProductState } from './catalogue';
import {
  type ComposerDraft,
  composerDraftKey,
  emptyDraft,
  flushComposerDrafts,
  isEmptyDraft,
  normaliseComposerDraft,
  readComposerDraft,
  removeComposerDraft,
} from './composerDraft';
import { normaliseSettings, readBrowserSettings, readModelCatalogCache, type Settings, writeBrowserSettings } from './settings';
import {
  type HydrateOptions,
  type ResumedConversation,
  type WorkspaceApi,
  workspaceHooks,
  workspaceModule,
} from './workspaceState';

export const WORKSPACE_SAVE_DELAY_MS = 1000;
export const WORKSPACE_RECOVERY_PREFIX = 'corvi.desktop.workspace-recovery.';
// Older builds wrote a recovery copy on every conflict and never removed one.
export const RECOVERY_COPIES_KEPT = 5;
const LEGACY_SESSIONS_KEPT = 60;
const RECOVERY_STORAGE_UNAVAILABLE = 'Recovery storage unavailable';
const INVALID_STORED_CONVERSATION = 'Invalid stored conversation';

const errorText = (error: unknown) => (error instanceof Error ? error.message : String(error));

// ---- accounts and keys ---------------------------------------------------------

export function storageAccount(): StorageAccount {
  const user = getCurrentUser();
  return user ? { corviUserId: user.id, email: user.email } : null;
}

const uid = () => getCurrentUser()?.id.trim() ?? '';
const tokenWithoutUser = () => Boolean(getAccessToken()) && !uid();

function legacySessionsKey(id: string): string {
  return id ? `corvi.desktop.sessions.user.${encodeURIComponent(id)}` : 'corvi.desktop.sessions.v1';
}
function legacyActiveKey(id: string): string {
  return id ? `corvi.desktop.activeSessionId.user.${encodeURIComponent(id)}` : 'corvi.desktop.activeSessionId.v1';
}
const recoveryKey = (id: string, revision: number) => WORKSPACE_RECOVERY_PREFIX + JSON.stringify([id, revision]);
const recoveryPrefixFor = (id: string) => WORKSPACE_RECOVERY_PREFIX + JSON.stringify([id]).slice(0, -1);

// ---- bookkeeping (cleared by every hydrate) ------------------------------------------

interface Book {
  revision: number;
  events: ConversationEvent[];
  record?: ConversationRecord;
  chain: Promise<unknown>;
  epoch: number;
  recoveryId?: string;
}

const books = new Map<string, Book>();
const inConflict = new Set<string>();
const archiving = new Set<string>();
const archivedHere = new Set<string>();
const archiveFailed = new Set<string>();
const workspace = {
  revision: 0,
  chain: Promise.resolve() as Promise<unknown>,
  stopped: false,
  legacyModelId: undefined as string | undefined,
};
let allSaves: Promise<unknown> = Promise.resolve();
let debounced: { timer: ReturnType<typeof setTimeout>; api: WorkspaceApi; composer?: ComposerDraft } | undefined;
let closeHandlerRegistered = false;

function book(id: string): Book {
  let entry = books.get(id);
  if (!entry) books.set(id, (entry = { revision: 0, events: [], chain: Promise.resolve(), epoch: 0 }));
  return entry;
}

function markSaved(id: string, revision: number, events: ConversationEvent[], record: ConversationRecord): void {
  Object.assign(book(id), { revision, events, record });
}

function clearBookkeeping(): void {
  books.clear();
  inConflict.clear();
  archiving.clear();
  archivedHere.clear();
  archiveFailed.clear();
  Object.assign(workspace, { revision: 0, chain: Promise.resolve(), stopped: false, legacyModelId: undefined });
  workspaceModule.readOnly.clear();
  workspaceModule.quickOwned.clear();
}

const track = (promise: Promise<unknown>) => {
  allSaves = Promise.all([allSaves, promise.catch(() => {})]);
};

// Resolves once every save begun so far has settled.
export function waitForPendingSaves(): Promise<unknown> {
  return allSaves;
}

// ---- records ----------------------------------------------------------------------

const withoutEvents = ({ events: _events, ...meta }: ConversationRecord): JsonObject => meta;

export function recoveryCopyOf(record: ConversationRecord, id: string): ConversationRecord {
  const {
    serverConversationId: _a,
    serverResponseId: _b,
    serverRunId: _c,
    serverTitleVersion: _d,
    pendingTitle: _e,
    titleConflict: _f,
    ...rest
  } = record;
  return { ...rest, id, title: withRecoverySuffix(record.title) };
}

function withRecoverySuffix(title: string): string {
  const suffix = `(${t('workspace.recoveryCopy')})`;
  return title.endsWith(suffix) ? title : `${title} ${suffix}`;
}

const composerOf = (state: ComposerState): ComposerDraft => ({
  draft: state.draft,
  attachments: state.attachments,
  selectedReferences: state.selectedReferences,
  selectedSkills: state.selectedSkills,
});
type ComposerState = Pick<ComposerDraft, 'draft' | 'attachments' | 'selectedReferences' | 'selectedSkills'>;

function loadedRecord(answer: unknown, id: string, defaultModel: string, listed?: ConversationRecord) {
  const raw = isObject(answer) ? answer : {};
  const record = normaliseConversation(
    { ...(isObject(raw.meta) ? raw.meta : {}), events: raw.events, historyLoaded: true },
    defaultModel,
  );
  if (!record || record.id !== id || record.historyLoaded === false) throw new Error(INVALID_STORED_CONVERSATION);
  const revision = typeof raw.revision === 'number' ? raw.revision : 0;
  const kept = listed
    ? { title: listed.title, modelId: listed.modelId, ...(listed.modelUnavailable ? { modelUnavailable: true as const } : {}) }
    : {};
  return { record: { ...record, ...kept }, revision, events: eventsForStorage(record.events) };
}

// ---- hydrate --------------------------------------------------------------------------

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

async function loadSnapshot(
  api: WorkspaceApi,
  account: StorageAccount,
  readOnlyRunning: boolean,
  recoveryCopies: string[],
): Promise<Snapshot | undefined> {
  const id = uid();
  if (!readOnlyRunning) {
    await initializeConversationStore(account);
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
  workspaceModule.selection += 1;
  clearBookkeeping();
  workspaceModule.quickMode = readOnlyRunning;
  if (userId !== (before.hydratedAccountId ?? '')) await workspaceHooks.closeAllHarnessSessions();

  if (tokenWithoutUser()) {
    const settings = readBrowserSettings() ?? before.settings;
    const first = newConversation(undefined, [], readModelCatalogCache(settings.backendBaseUrl)?.defaultModel);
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
  if (host) {
    try {
      snapshot = await loadSnapshot(api, account, readOnlyRunning, recoveryCopies);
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

  api.setState({
    hydrated: true,
    hydratedAccountId: userId,
    workspacePersistenceError: loadError,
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

// Events the harness delivered for a conversation it still runs.
function applyResumed(record: ConversationRecord, resumed: ResumedConversation | undefined): ConversationRecord {
  if (!resumed) return record;
  const keys = new Set(record.events.map((event) => JSON.stringify(event)));
  const events = [...record.events, ...resumed.events.filter((event) => !keys.has(JSON.stringify(event)))];
  const runId = resumed.activeRunId ?? resumed.lastRunId;
  return {
    ...record,
    events,
    status: resumed.activeRunId ? 'running' : 'done',
    responseStatus: resumed.activeRunId ? 'running' : 'completed',
    ...(resumed.sdkSessionId ? { sdkSessionId: resumed.sdkSessionId } : {}),
    ...(runId ? { localRunId: runId } : {}),
    ...(resumed.activeRunId
      ? { pendingRun: record.pendingRun ?? { prompt: '', createdAt: nowIso(), localRunId: resumed.activeRunId } }
      : {}),
  };
}

// ---- saving the workspace ---------------------------------------------------------------

export interface PersistArguments {
  composer?: ComposerDraft;
}

const readOnlySafety = (api: WorkspaceApi) => isDesktopHost() && api.getState().workspacePersistenceError !== undefined;

export function persistWorkspace(api: WorkspaceApi, args: PersistArguments = {}): void {
  if (debounced) {
    clearTimeout(debounced.timer);
    debounced = undefined;
  }
  const members = api.getState();
  const host = isDesktopHost();
  const quick = workspaceModule.quickMode;
  if (readOnlySafety(api)) {
    if (!quick) writeBrowserSettings(members.settings);
    return;
  }
  if (!host) {
    const id = uid();
    writeJson(legacySessionsKey(id), members.sessions.slice(0, LEGACY_SESSIONS_KEPT));
    writeJson(legacyActiveKey(id), members.activeSessionId);
  }
  if (!quick) writeBrowserSettings(members.settings);
  if (!host) return;
  for (const conversation of members.sessions) {
    if (books.get(conversation.id)?.record !== conversation) saveConversation(api, conversation);
  }
  if (quick) return;
  const composer = args.composer ?? composerOf(members);
  const ids = new Set(members.sessions.map((item) => item.id));
  const composerDrafts = Object.fromEntries(
    Object.entries(members.composerDrafts).filter(([id, draft]) => ids.has(id) && !isEmptyDraft(draft)),
  );
  const record = {
    version: 1,
    savedAt: nowIso(),
    account: storageAccount(),
    activeSessionId: members.activeSessionId,
    pendingRun: members.pendingRun ?? null,
    legacyModelId: workspace.legacyModelId ?? null,
    composer,
    composerDrafts,
    settings: members.settings,
  };
  queueWorkspaceSave(api, record);
}

function queueWorkspaceSave(api: WorkspaceApi, record: JsonObject): void {
  const generation = workspaceModule.generation;
  const account = storageAccount();
  const run = async () => {
    if (generation !== workspaceModule.generation || workspace.stopped) return;
    try {
      workspace.revision = await saveConversationWorkspaceState(account, record, workspace.revision);
      if (generation === workspaceModule.generation) api.setState({ workspaceSaveError: undefined });
    } catch (error) {
      if (generation !== workspaceModule.generation) return;
      const text = errorText(error);
      api.setState({ workspaceSaveError: text });
      if (text.includes('workspace_state_conflict')) await resolveWorkspaceConflict(api, account, record, generation);
    }
  };
  workspace.chain = workspace.chain.then(run, run);
  track(workspace.chain);
}

// The stored state becomes a recovery copy; the local state is then written over it.
async function resolveWorkspaceConflict(
  api: WorkspaceApi,
  account: StorageAccount,
  record: JsonObject,
  generation: number,
): Promise<void> {
  workspace.stopped = true;
  try {
    const stored = await loadConversationWorkspaceState(account);
    if (generation !== workspaceModule.generation) return;
    const text = JSON.stringify(stored?.state ?? null, null, 2);
    if (!storage()) throw new Error(RECOVERY_STORAGE_UNAVAILABLE);
    const revision = typeof stored?.revision === 'number' ? stored.revision : 0;
    const id = uid();
    if (!writeJson(recoveryKey(id, revision), stored?.state ?? null, 2)) throw new Error(RECOVERY_STORAGE_UNAVAILABLE);
    pruneRecoveryCopies(id);
    workspace.revision = revision;
    const copies = api.getState().recoveryCopies;
    if (!copies.includes(text)) api.setState({ recoveryCopies: [...copies, text] });
    workspace.stopped = false;
    queueWorkspaceSave(api, record);
  } catch (error) {
    if (generation === workspaceModule.generation) api.setState({ workspaceSaveError: errorText(error) });
  }
}

// Only the newest few recovery copies stay in browser storage.
function pruneRecoveryCopies(id: string): void {
  const revisionOf = (key: string) => {
    try {
      const parsed: unknown = JSON.parse(key.slice(WORKSPACE_RECOVERY_PREFIX.length));
      return Array.isArray(parsed) && typeof parsed[1] === 'number' ? parsed[1] : -1;
    } catch {
      return -1;
    }
  };
  const keys = keysWithPrefix(recoveryPrefixFor(id)).sort((a, b) => revisionOf(b) - revisionOf(a));
  for (const key of keys.slice(RECOVERY_COPIES_KEPT)) removeKey(key);
}

export function persistWorkspaceSoon(api: WorkspaceApi, args: PersistArguments = {}): void {
  if (debounced) clearTimeout(debounced.timer);
  debounced = { api, composer: args.composer, timer: setTimeout(flushWorkspaceSave, WORKSPACE_SAVE_DELAY_MS) };
}

export function flushWorkspaceSave(): void {
  const pending = debounced;
  if (!pending) return;
  clearTimeout(pending.timer);
  debounced = undefined;
  persistWorkspace(pending.api, { composer: pending.composer });
}

export function retryWorkspaceSave(api: WorkspaceApi): void {
  workspace.stopped = false;
  persistWorkspace(api);
}

export function retryConversationSave(api: WorkspaceApi, id: string): void {
  if (archiveFailed.has(id)) {
    archiveFailed.delete(id);
    void archiveSession(api, id);
    return;
  }
  const conversation = api.getState().sessions.find((item) => item.id === id);
  if (conversation) saveConversation(api, conversation);
}

// ---- saving one conversation ----------------------------------------------------------

function setSaveError(api: WorkspaceApi, id: string, text: string | undefined): void {
  const errors = { ...api.getState().conversationSaveErrors };
  if (text === undefined) delete errors[id];
  else errors[id] = text;
  api.setState({ conversationSaveErrors: errors });
}

const commonPrefix = (a: readonly ConversationEvent[], b: readonly ConversationEvent[]) => {
  let keep = 0;
  // Unchanged events are usually the very objects saved last time.
  while (keep < a.length && keep < b.length && (a[keep] === b[keep] || JSON.stringify(a[keep]) === JSON.stringify(b[keep])))
    keep += 1;
  return keep;
};

type Outcome = 'saved' | 'stopped' | 'conflict' | 'failed';

export function saveConversation(api: WorkspaceApi, conversation: ConversationRecord): void {
  const id = conversation.id;
  if (workspaceModule.quickMode && !workspaceModule.quickOwned.has(id)) return;
  if (workspaceModule.readOnly.has(id) || conversation.historyLoaded === false) return;
  if (inConflict.has(id) || archiving.has(id)) return;
  const generation = workspaceModule.generation;
  const entry = book(id);
  const epoch = entry.epoch;
  const attempt = entry.chain.then(() => attemptSave(api, conversation, generation, epoch));
  entry.chain = attempt;
  track(
    attempt.then((outcome) => {
      if (outcome !== 'failed' || entry.chain !== attempt) return;
      if (generation !== workspaceModule.generation || entry.epoch !== epoch) return;
      if (archiving.has(id) || archiveFailed.has(id)) return;
      const current = api.getState().sessions.find((item) => item.id === id);
      if (current && current !== entry.record) saveConversation(api, current);
    }),
  );
}

async function attemptSave(
  api: WorkspaceApi,
  record: ConversationRecord,
  generation: number,
  epoch: number,
): Promise<Outcome> {
  const id = record.id;
  const entry = book(id);
  if (generation !== workspaceModule.generation || entry.epoch !== epoch || inConflict.has(id)) return 'stopped';
  const events = eventsForStorage(record.events);
  const savedId = entry.recoveryId ?? id;
  const meta = entry.recoveryId
    ? { ...withoutEvents(recoveryCopyOf(record, entry.recoveryId)), recoveryOriginalId: id }
    : withoutEvents(record);
  const keep = commonPrefix(entry.events, events);
  try {
    const revision = await saveConversationRecord({
      id: savedId,
      account: storageAccount(),
      revision: entry.revision,
      meta,
      keep,
      events: events.slice(keep),
    });
    if (generation !== workspaceModule.generation) return 'stopped';
    markSaved(id, revision, events, record);
    setSaveError(api, id, undefined);
    if (workspaceModule.quickMode) workspaceHooks.quickConversationSaved(record, savedId);
    return 'saved';
  } catch (error) {
    if (generation !== workspaceModule.generation) return 'stopped';
    const text = errorText(error);
    const archived = text.includes('conversation_archived');
    if (archived || text.includes('conversation_conflict')) {
      await resolveConversationConflict(api, id, archived, generation);
      return 'conflict';
    }
    setSaveError(api, id, text);
    return 'failed';
  }
}

async function resolveConversationConflict(
  api: WorkspaceApi,
  id: string,
  archivedElsewhere: boolean,
  generation: number,
): Promise<void> {
  const entry = book(id);
  inConflict.add(id);
  entry.epoch += 1;
  flushWorkspaceSave();
  let archived = archivedElsewhere;
  let stored: ReturnType<typeof loadedRecord> | undefined;
  try {
    if (!archived) {
      try {
        const answer = await loadConversation(entry.recoveryId ?? id, storageAccount());
        stored = loadedRecord(answer, entry.recoveryId ?? id, api.getState().settings.modelId);
      } catch (error) {
        if (!errorText(error).includes('conversation_not_found')) throw error;
        archived = true;
      }
    }
    if (generation !== workspaceModule.generation) return;
    const members = api.getState();
    const local = members.sessions.find((item) => item.id === id);
    if (!local) return;
    const dirty =
      (members.activeSessionId === id && !isEmptyDraft(composerOf(members))) ||
      !entry.record ||
      !sameJson(local, entry.record);
    if (archived && !dirty) {
      removeFromList(api, id);
      inConflict.delete(id);
      books.delete(id);
      return;
    }
    if (stored && sameJson({ ...local, events: eventsForStorage(local.events) }, stored.record)) {
      markSaved(id, stored.revision, stored.events, local);
      inConflict.delete(id);
      return;
    }
    if (local.status === 'running') {
      const recoveryId = crypto.randomUUID();
      const renamed = { ...local, title: withRecoverySuffix(local.title) };
      Object.assign(entry, { recoveryId, revision: 0, events: [], record: undefined });
      api.setState({
        sessions: api.getState().sessions.map((item) => (item.id === id ? renamed : item)),
        recoveryCopies: [...new Set([...members.recoveryCopies, JSON.stringify(renamed, null, 2)])],
      });
      inConflict.delete(id);
      saveConversation(api, renamed);
      return;
    }
    const copy = recoveryCopyOf(local, crypto.randomUUID());
    if (stored) markSaved(id, stored.revision, stored.events, stored.record);
    const replacement = stored ? [stored.record, copy] : [copy];
    if (workspaceModule.quickOwned.has(id)) workspaceModule.quickOwned.add(copy.id);
    api.setState({
      sessions: api.getState().sessions.flatMap((item) => (item.id === id ? replacement : [item])),
      ...(members.activeSessionId === id ? { activeSessionId: copy.id, state: deriveThreadState(copy.events) } : {}),
    });
    if (!stored) books.delete(id);
    inConflict.delete(id);
    saveConversation(api, copy);
  } catch (error) {
    if (generation === workspaceModule.generation) setSaveError(api, id, errorText(error));
  }
}

function removeFromList(api: WorkspaceApi, id: string): void {
  const members = api.getState();
  let sessions = members.sessions.filter((item) => item.id !== id);
  const firstLoaded = () => sessions.find((item) => item.historyLoaded !== false);
  if (!firstLoaded()) sessions = [newConversation(undefined, [], members.defaultModelId), ...sessions];
  if (members.activeSessionId !== id) return api.setState({ sessions });
  const active = firstLoaded()!;
  api.setState({ sessions, activeSessionId: active.id, state: deriveThreadState(active.events), pendingRun: active.pendingRun });
}

// ---- loading history and archiving ---------------------------------------------------------

// Concurrent loads of one conversation share one native read.
const historyLoads = new Map<string, Promise<boolean>>();

export function loadConversationHistory(api: WorkspaceApi, id: string): Promise<boolean> {
  const listed = api.getState().sessions.find((item) => item.id === id);
  if (!listed) return Promise.resolve(false);
  if (listed.historyLoaded !== false) return Promise.resolve(true);
  let pending = historyLoads.get(id);
  if (!pending) {
    pending = readHistory(api, id).finally(() => historyLoads.delete(id));
    historyLoads.set(id, pending);
  }
  return pending;
}

async function readHistory(api: WorkspaceApi, id: string): Promise<boolean> {
  const generation = workspaceModule.generation;
  try {
    if (!isDesktopHost()) throw new Error(INVALID_STORED_CONVERSATION);
    const loaded = loadedRecord(await loadConversation(id, storageAccount()), id, api.getState().settings.modelId);
    if (generation !== workspaceModule.generation) return false;
    const entry = api.getState().sessions.find((item) => item.id === id);
    if (!entry) return false;
    if (entry.historyLoaded !== false) return true;
    const kept: JsonObject = {};
    for (const key of ['title', 'titleSource', 'serverTitleVersion', 'pendingTitle', 'titleConflict', 'serverConversationId', 'modelId', 'modelUnavailable', 'updatedAt']) {
      if (entry[key] !== undefined) kept[key] = entry[key];
    }
    let record: ConversationRecord = { ...loaded.record, ...kept };
    if (!workspaceModule.readOnly.has(id)) record = markInterruptedRuns([record], currentLocale())[0]!;
    markSaved(id, loaded.revision, loaded.events, record);
    if (!sameJson({ ...record, events: eventsForStorage(record.events) }, { ...loaded.record, ...kept })) book(id).record = undefined;
    api.setState({ sessions: api.getState().sessions.map((item) => (item.id === id ? record : item)) });
    if (book(id).record !== record) saveConversation(api, record);
    return true;
  } catch (error) {
    console.warn('Failed to load Corvi conversation', error);
    if (generation === workspaceModule.generation) api.setState({ workspacePersistenceError: errorText(error) });
    return false;
  }
}

export async function archiveSession(api: WorkspaceApi, id: string): Promise<void> {
  const members = api.getState();
  const conversation = members.sessions.find((item) => item.id === id);
  if (!conversation || conversation.status === 'running' || workspaceModule.readOnly.has(id)) return;
  const generation = workspaceModule.generation;
  if (members.activeSessionId === id) {
    const next = members.sessions.find((item) => item.id !== id);
    if (next && next.historyLoaded === false) {
      if (await loadConversationHistory(api, next.id)) await archiveSession(api, id);
      return;
    }
  }
  if (isDesktopHost() && !archivedHere.has(id)) {
    if (archiving.has(id)) return;
    const entry = book(id);
    if (!entry.record && conversation.historyLoaded !== false) saveConversation(api, conversation);
    archiving.add(id);
    try {
      await entry.chain.catch(() => {});
      await archiveConversation(entry.recoveryId ?? id, storageAccount(), entry.revision);
      if (generation !== workspaceModule.generation) return;
      archiving.delete(id);
      const errors = { ...api.getState().archiveSaveErrors };
      delete errors[id];
      api.setState({ archiveSaveErrors: errors });
      archivedHere.add(id);
    } catch (error) {
      if (generation !== workspaceModule.generation) return;
      archiving.delete(id);
      archiveFailed.add(id);
      api.setState({ archiveSaveErrors: { ...api.getState().archiveSaveErrors, [id]: errorText(error) } });
      return;
    }
  }
  finishArchive(api, id, conversation);
}

function finishArchive(api: WorkspaceApi, id: string, conversation: ConversationRecord): void {
  workspaceHooks.closeHarnessSession(id);
  if (conversation.serverConversationId) void workspaceHooks.archiveOnServer(conversation);
  const members = api.getState();
  const wasActive = members.activeSessionId === id;
  let sessions = members.sessions.filter((item) => item.id !== id);
  if (sessions.length === 0) sessions = [newConversation(undefined, [conversation.corviAvatar], members.defaultModelId)];
  const active = wasActive ? sessions[0]! : (sessions.find((item) => item.id === members.activeSessionId) ?? sessions[0]!);
  const drafts = { ...members.composerDrafts };
  delete drafts[id];
  let composer = composerOf(members);
  if (wasActive) {
    workspaceModule.selection += 1;
    composer = drafts[active.id] ?? emptyDraft();
    delete drafts[active.id];
  }
  const runEnds = members.activeRunId !== undefined && (wasActive || conversation.localRunId === members.activeRunId);
  api.setState({
    sessions,
    activeSessionId: active.id,
    state: wasActive ? deriveThreadState(active.events) : members.state,
    pendingRun: active.pendingRun ?? pendingRunFromEvents(active.events),
    composerDrafts: drafts,
    ...composer,
    ...(runEnds ? { isRunning: false, activeRunId: undefined } : {}),
  });
  books.delete(id);
  archivedHere.delete(id);
  persistWorkspace(api, { composer });
  const userId = uid();
  if (userId) removeComposerDraft(composerDraftKey(userId, id));
}

// ---- closing ------------------------------------------------------------------------------

// Background agents still working when the main window closes are recorded
// as stopped, so the next start shows them as such.
export function stopBackgroundAgentsOnClose(api: WorkspaceApi): void {
  const now = nowIso();
  let changed = false;
  const sessions = api.getState().sessions.map((conversation) => {
    if (workspaceModule.readOnly.has(conversation.id)) return conversation;
    if (!conversation.backgroundAgents?.some((agent) => agent.background && agent.status === 'running')) return conversation;
    changed = true;
    const agents = conversation.backgroundAgents.map((agent) => stopOnClose(agent, now));
    const byId = new Map(agents.map((agent) => [agent.id, agent]));
    const events = conversation.events.map((event) => {
      const agent = isObject(event.subagent) ? byId.get(String(event.subagent.id)) : undefined;
      return agent && event.type.startsWith('subagent.') ? { ...event, subagent: agent } : event;
    });
    return { ...conversation, backgroundAgents: agents, events };
  });
  if (!changed) return;
  api.setState({ sessions });
  persistWorkspace(api);
}

export async function flushOnClose(api: WorkspaceApi): Promise<void> {
  stopBackgroundAgentsOnClose(api);
  flushComposerDrafts();
  flushWorkspaceSave();
  await workspaceHooks.closeAllHarnessSessions().catch(() => {});
  await waitForPendingSaves();
}

// How a conversation of the quick window reaches the main window. The quick
// window saves only the conversations it created and announces them with the
// "corvi-quick-session-created" notice: once at their first save, again when
// their run ends, and when the user goes back to the main window. The main
// window lists an announced conversation read-only ("held") until its
// completed copy is loaded, and switches to it when the user handed it over.
// Every step drops its result when the account or the store's generation
// changed meanwhile; a per-conversation load counter lets the latest notice win.
import { eventsForStorage, pendingRunFromEvents } from '../conversation/eventLists';
import type { ConversationRecord } from '../conversation/model';
import { threadTitle, newConversation } from '../conversation/conversationRecord';
import { deriveThreadState } from '../conversation/thread';
import { emitQuickSessionCreated, isDesktopHost, type QuickSessionCreated } from '../foundation/commands';
import { loadConversation } from '../foundation/native';
import { getCurrentUser } from '../session/store';
import { waitForPendingSaves } from '../stores/conversationStorage';
import { book, loadedRecord, markSaved, storageAccount } from '../stores/storageBooks';
import { flushWorkspaceSave, persistWorkspace } from '../stores/storageSaves';
import { workspaceApi } from '../stores/workspace';
import { setWorkspaceHooks, workspaceModule } from '../stores/workspaceState';

export const INVALID_QUICK_CONVERSATION = 'Invalid stored Quick Corvi conversation';

// The module's sets belong to one hydration of the store: a new generation empties them.
function bookkeeping() {
  const sets = {
    generation: workspaceModule.generation,
    announced: new Set<string>(),
    finished: new Set<string>(),
    completionSeen: new Set<string>(),
    completionLoaded: new Set<string>(),
    persistedCompletion: new Set<string>(),
    handoffPending: new Set<string>(),
    loads: new Map<string, number>(),
  };
  return sets;
}
let sets = bookkeeping();
const current = () => (sets.generation === workspaceModule.generation ? sets : (sets = bookkeeping()));

const held = workspaceModule.readOnly;
const userId = () => getCurrentUser()?.id ?? '';
const storedId = (id: string) => book(id).recoveryId ?? id;
const listed = (id: string) => workspaceApi.getState().sessions.find((item) => item.id === id);

interface Moment {
  generation: number;
  user: string;
}
const moment = (): Moment => ({ generation: workspaceModule.generation, user: userId() });
const stillCurrent = (at: Moment) => at.generation === workspaceModule.generation && at.user === userId();

// Sends a notice, once more on failure; before each attempt it gives up
// silently when the generation or the user changed.
async function notifyWithRetry(at: Moment, payload: Record<string, unknown>): Promise<void> {
  const { sessionId, ...extra } = payload;
  for (let attempt = 0; ; attempt += 1) {
    if (!stillCurrent(at)) return;
    try {
      await emitQuickSessionCreated(String(sessionId), extra);
      return;
    } catch (error) {
      if (attempt === 1) throw error;
    }
  }
}

async function flushSaves(): Promise<void> {
  flushWorkspaceSave();
  await waitForPendingSaves();
}

const savedAsCurrent = (id: string) => {
  const record = listed(id);
  return Boolean(record) && !workspaceApi.getState().conversationSaveErrors[id] && book(id).record === record;
};

// ---- the quick window ---------------------------------------------------------------

export function startQuickCorviTask(text: string, model: string): string | undefined {
  const prompt = text.trim();
  const state = workspaceApi.getState();
  if (!prompt || state.isRunning) return undefined;
  const avatars = state.sessions.slice(0, 4).map((item) => item.corviAvatar);
  const chosen = state.availableModels.includes(model) ? model : state.defaultModelId;
  const fresh: ConversationRecord = { ...newConversation(threadTitle(prompt), avatars, chosen), titleSource: 'temporary' };
  if (workspaceModule.quickMode) workspaceModule.quickOwned.add(fresh.id);
  const at = moment();
  workspaceApi.setState({
    sessions: [fresh, ...state.sessions],
    activeSessionId: fresh.id,
    state: deriveThreadState([]),
    draft: prompt,
    pendingRun: undefined,
  });
  persistWorkspace(workspaceApi);
  setTimeout(() => void runQuickTask(fresh.id, prompt, at), 0);
  return fresh.id;
}

async function runQuickTask(id: string, prompt: string, at: Moment): Promise<void> {
  await flushSaves();
  if (!stillCurrent(at) || workspaceApi.getState().activeSessionId !== id) return;
  await workspaceApi
    .getState()
    .runTask(prompt)
    .catch(() => {});
  await flushSaves();
  if (!stillCurrent(at)) return;
  current().finished.add(id);
  await notifyWithRetry(at, { sessionId: storedId(id), completed: true, persisted: savedAsCurrent(id), accountId: at.user }).catch((error: unknown) =>
    console.warn('Failed to notify Quick Corvi completion', error),
  );
}

// Called after every successful save of a conversation this window created.
export function quickConversationSaved(record: ConversationRecord, savedId: string): void {
  const id = record.id;
  if (!workspaceModule.quickOwned.has(id) && !workspaceModule.quickOwned.has(savedId)) return;
  const at = moment();
  if (!at.user) return;
  const bookkept = current();
  if (!bookkept.announced.has(id) && !bookkept.finished.has(id) && savedId === id) {
    bookkept.announced.add(id);
    notifyWithRetry(at, { sessionId: id, accountId: at.user }).catch((error: unknown) => {
      if (stillCurrent(at)) bookkept.announced.delete(id);
      console.warn('Failed to notify Quick Corvi session', error);
    });
    return;
  }
  if (bookkept.finished.has(id) && record.status !== 'running' && listed(id) === record) {
    notifyWithRetry(at, { sessionId: savedId, completed: true, persisted: true, accountId: at.user }).catch((error: unknown) =>
      console.warn('Failed to notify Quick Corvi completion', error),
    );
  }
}

export async function handoffQuickCorviSession(id: string): Promise<void> {
  const at = moment();
  await flushSaves();
  if (!stillCurrent(at) || !listed(id) || !savedAsCurrent(id)) return;
  await emitQuickSessionCreated(storedId(id), { handoff: true, completed: current().finished.has(id), accountId: at.user });
}

// ---- the main window ---------------------------------------------------------------

type Notice = Pick<QuickSessionCreated, 'completed' | 'handoff' | 'persisted'> & { accountId?: string };

function replaceListed(record: ConversationRecord): void {
  const sessions = workspaceApi.getState().sessions;
  workspaceApi.setState({
    sessions: sessions.some((item) => item.id === record.id)
      ? sessions.map((item) => (item.id === record.id ? record : item))
      : [record, ...sessions],
  });
}

async function load(id: string): Promise<{ record: ConversationRecord; revision: number; events: ReturnType<typeof eventsForStorage> }> {
  const answer = await loadConversation(id, storageAccount());
  try {
    return loadedRecord(answer, id, workspaceApi.getState().settings.modelId);
  } catch {
    throw new Error(INVALID_QUICK_CONVERSATION);
  }
}

const nextLoad = (id: string) => {
  const loads = current().loads;
  const number = (loads.get(id) ?? 0) + 1;
  loads.set(id, number);
  return number;
};

export async function refreshQuickCorviSession(id: string, notice: Notice): Promise<void> {
  if (!isDesktopHost()) return;
  if (notice.accountId !== undefined && notice.accountId !== userId()) return;
  const at = moment();
  const bookkept = current();
  if (notice.handoff) bookkept.handoffPending.add(id);
  if (notice.completed && notice.persisted !== false) bookkept.persistedCompletion.add(id);
  if (notice.completed && !bookkept.completionLoaded.has(id)) {
    bookkept.completionSeen.add(id);
    held.add(id);
    workspaceApi.setState({
      sessions: workspaceApi
        .getState()
        .sessions.map((item) => (item.id === id && item.status === 'running' ? { ...item, status: 'done', responseStatus: 'completed' } : item)),
    });
  }
  const waitingForCompletion = !notice.completed && bookkept.completionSeen.has(id) && !bookkept.completionLoaded.has(id);
  if (notice.persisted === false || waitingForCompletion) {
    if (!bookkept.persistedCompletion.has(id)) nextLoad(id);
    return;
  }
  const number = nextLoad(id);
  try {
    const loaded = await load(id);
    if (!stillCurrent(at) || bookkept.loads.get(id) !== number) return;
    const seen = bookkept.completionSeen.has(id);
    if (seen) {
      bookkept.completionLoaded.add(id);
      held.delete(id);
    } else held.add(id);
    markSaved(id, loaded.revision, loaded.events, loaded.record);
    replaceListed(loaded.record);
    const state = workspaceApi.getState();
    if (seen && state.isRunning) bookkept.handoffPending.delete(id);
    else if (seen && bookkept.handoffPending.has(id)) {
      bookkept.handoffPending.delete(id);
      await state.selectSession(id);
    } else if (state.activeSessionId === id && !state.isRunning) {
      workspaceApi.setState({ state: deriveThreadState(loaded.record.events), pendingRun: pendingRunFromEvents(loaded.record.events) });
    }
    if (seen) await releaseOriginal(loaded.record, at, number);
  } catch (error) {
    console.warn('Failed to refresh Quick Corvi conversation', error);
  }
}

// A completed copy saved under a new id after a conflict frees its original.
async function releaseOriginal(copy: ConversationRecord, at: Moment, copyLoad: number): Promise<void> {
  const original = copy.recoveryOriginalId;
  if (!original || original === copy.id || !held.has(original)) return;
  const bookkept = current();
  const number = nextLoad(original);
  const before = listed(original);
  try {
    const loaded = await load(original);
    const state = workspaceApi.getState();
    const moved =
      !stillCurrent(at) ||
      bookkept.loads.get(copy.id) !== copyLoad ||
      bookkept.loads.get(original) !== number ||
      listed(original) !== before ||
      state.isRunning;
    if (moved || loaded.record.status === 'running') return;
    markSaved(original, loaded.revision, loaded.events, loaded.record);
    held.delete(original);
    replaceListed(loaded.record);
    if (state.activeSessionId === original) workspaceApi.setState({ state: deriveThreadState(loaded.record.events) });
  } catch (error) {
    console.warn('Failed to refresh original Quick Corvi conversation', error);
  }
}

// Both windows plug the protocol into the store: the quick window's saves
// announce, the main window's notices load.
export function installQuickHandoff(): void {
  setWorkspaceHooks({
    quickConversationSaved,
    quickSessionNotice: (id, notice) => void refreshQuickCorviSession(id, notice),
  });
}

// Saves: every changed conversation incrementally on its own chain (only the
// events after the unchanged prefix), the workspace state on its chain, the
// debounced workspace save, and the flush when the main window closes.
import { stopOnClose } from '../conversation/conversationRecord';
import { eventsForStorage } from '../conversation/eventLists';
import type { ConversationEvent, ConversationRecord } from '../conversation/model';
import { isObject, type JsonObject, nowIso } from '../conversation/values';
import { isDesktopHost } from '../foundation/commands';
import { saveConversationRecord, saveConversationWorkspaceState, type StorageAccount } from '../foundation/native';
import { writeJson } from './browserStorage';
import { type ComposerDraft, flushComposerDrafts, isEmptyDraft } from './composerDraft';
import { writeBrowserSettings } from './settings';
import { resolveConversationConflict, resolveWorkspaceConflict } from './storageConflicts';
import {
  archiveFailed,
  archiving,
  type Book,
  book,
  books,
  composerOf,
  errorText,
  inConflict,
  legacyActiveKey,
  legacySessionsKey,
  recoveryCopyOf,
  saveStillWanted,
  setSaveError,
  track,
  waitForPendingSaves,
  withoutEvents,
  workspace,
} from './storageBooks';
import { type WorkspaceApi, workspaceHooks, workspaceModule } from './workspaceState';

export const WORKSPACE_SAVE_DELAY_MS = 1000;
const LEGACY_SESSIONS_KEPT = 60;

let debounced: { timer: ReturnType<typeof setTimeout>; api: WorkspaceApi; composer?: ComposerDraft } | undefined;

// ---- saving one conversation ----------------------------------------------------------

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
  // Made for the account the workspace holds, and written under it only.
  const account = workspaceModule.account;
  if (account === undefined) return;
  const generation = workspaceModule.generation;
  const entry = book(id);
  const epoch = entry.epoch;
  const attempt = entry.chain.then(() => attemptSave(api, conversation, { account, generation, entry, epoch }));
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

interface SaveFor {
  account: StorageAccount;
  generation: number;
  entry: Book;
  epoch: number;
}

async function attemptSave(api: WorkspaceApi, record: ConversationRecord, made: SaveFor): Promise<Outcome> {
  const { account, generation, entry, epoch } = made;
  const id = record.id;
  if (!saveStillWanted(account, generation) || entry.epoch !== epoch || inConflict.has(id)) return 'stopped';
  const events = eventsForStorage(record.events);
  const savedId = entry.recoveryId ?? id;
  const meta = entry.recoveryId
    ? { ...withoutEvents(recoveryCopyOf(record, entry.recoveryId)), recoveryOriginalId: id }
    : withoutEvents(record);
  const keep = commonPrefix(entry.events, events);
  try {
    const revision = await saveConversationRecord({
      id: savedId,
      account,
      revision: entry.revision,
      meta,
      keep,
      events: events.slice(keep),
    });
    // Kept on the save's own bookkeeping first: a save still queued behind
    // this one for an account that left writes on from this revision.
    Object.assign(entry, { revision, events, record });
    if (generation !== workspaceModule.generation) return 'stopped';
    setSaveError(api, id, undefined);
    if (workspaceModule.quickMode) workspaceHooks.quickConversationSaved(record, savedId);
    return 'saved';
  } catch (error) {
    if (generation !== workspaceModule.generation) return 'stopped';
    const text = errorText(error);
    const archived = text.includes('conversation_archived');
    if (archived || text.includes('conversation_conflict')) {
      // Marked first: older attempts stop, and the flushed workspace save
      // leaves this conversation alone.
      inConflict.add(id);
      entry.epoch += 1;
      flushWorkspaceSave();
      const next = await resolveConversationConflict(api, id, archived, generation);
      if (next) saveConversation(api, next);
      return 'conflict';
    }
    setSaveError(api, id, text);
    return 'failed';
  }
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
  // A workspace that holds no account's store (not hydrated yet, or emptied
  // at a sign-out) has nothing of anyone's to save but the window's settings.
  const account = workspaceModule.account;
  if (readOnlySafety(api) || !members.hydrated || account === undefined) {
    if (!quick) writeBrowserSettings(members.settings);
    return;
  }
  if (!host) {
    const id = account?.corviUserId?.trim() ?? '';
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
    account,
    activeSessionId: members.activeSessionId,
    pendingRun: members.pendingRun ?? null,
    legacyModelId: workspace.legacyModelId ?? null,
    composer,
    composerDrafts,
    settings: members.settings,
  };
  queueWorkspaceSave(api, account, record);
}

function queueWorkspaceSave(api: WorkspaceApi, account: StorageAccount, record: JsonObject): void {
  const generation = workspaceModule.generation;
  const run = async () => {
    if (!saveStillWanted(account, generation) || workspace.stopped) return;
    try {
      workspace.revision = await saveConversationWorkspaceState(account, record, workspace.revision);
      if (generation === workspaceModule.generation) api.setState({ workspaceSaveError: undefined });
    } catch (error) {
      if (generation !== workspaceModule.generation) return;
      const text = errorText(error);
      api.setState({ workspaceSaveError: text });
      if (text.includes('workspace_state_conflict') && (await resolveWorkspaceConflict(api, account, generation))) {
        queueWorkspaceSave(api, account, record);
      }
    }
  };
  workspace.chain = workspace.chain.then(run, run);
  track(workspace.chain);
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

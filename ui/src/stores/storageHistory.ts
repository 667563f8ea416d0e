// Loading a listed conversation's events when it is first needed (selection,
// renaming, archiving, export, the queue).
import { eventsForStorage, markInterruptedRuns } from '../conversation/eventLists';
import type { ConversationRecord } from '../conversation/model';
import type { JsonObject } from '../conversation/values';
import { isDesktopHost } from '../foundation/commands';
import { currentLocale } from '../foundation/locale';
import { loadConversation } from '../foundation/native';
import { sameJson } from './canonicalJson';
import { book, errorText, INVALID_STORED_CONVERSATION, loadedRecord, markSaved, storageAccount } from './storageBooks';
import { saveConversation } from './storageSaves';
import { type WorkspaceApi, workspaceModule } from './workspaceState';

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

// Corvi-Server's list of the user's conversations mirrored into the
// workspace: unknown server conversations appear as entries without events,
// titles travel both ways with versions, archives reach the server, and a
// conversation known only there is filled from its last response. Local
// events are never dropped here.
import { newConversation, sidebarTitleFromServer } from '../conversation/conversationRecord';
import { mergeServerResponseEvents, pendingRunFromEvents } from '../conversation/eventLists';
import type { ConversationEvent, ConversationRecord, TitleSource } from '../conversation/model';
import { conversationStatus, deriveThreadState } from '../conversation/thread';
import { asObject, finite, isObject, type JsonObject, nowIso, text } from '../conversation/values';
import { isDesktopHost } from '../foundation/commands';
import type { BackendCommandConfig } from '../foundation/connection';
import { currentLocale } from '../foundation/locale';
import { getResponse, listConversationResponses, listConversations, patchConversation } from '../foundation/native';
import { getAccessToken, getCurrentUser } from '../session/store';
import { readJson, writeJson } from './browserStorage';
import { callBackendWithAuth } from './catalogue';
import { persistWorkspace } from './storageSaves';
import { errorText } from './storageBooks';
import { type WorkspaceApi, workspaceModule } from './workspaceState';

export const ARCHIVED_LIST_PREFIX = 'corvi.desktop.archivedSessions.v1.';
export const ARCHIVED_ENTRIES_KEPT = 2000;
export const ARCHIVE_RETRIES_PER_REFRESH = 20;
export const PAGE_LIMIT = 100;
export const FILLS_PER_REFRESH = 8;
export const PAGINATION_INCOMPLETE = 'Conversation pagination did not complete';

// ---- times -------------------------------------------------------------------------------

// Newest first by the instant a time names (an ISO text with an offset sorts
// by its instant, not its characters); values that do not parse compare as text.
export function newestFirst(a: string | undefined, b: string | undefined): number {
  const left = Date.parse(a ?? '');
  const right = Date.parse(b ?? '');
  if (Number.isFinite(left) && Number.isFinite(right)) return right - left;
  const x = a ?? '';
  const y = b ?? '';
  return x === y ? 0 : x < y ? 1 : -1;
}

// ---- the archived list -------------------------------------------------------------------

export interface ArchivedConversation {
  archivedAt: string;
  synced: boolean;
  sessionId?: string;
}

export interface ArchivedList {
  sessions: Record<string, string>;
  conversations: Record<string, ArchivedConversation>;
}

const archivedKey = () => ARCHIVED_LIST_PREFIX + (getCurrentUser()?.id.trim() || 'anonymous');

export function readArchivedList(): ArchivedList {
  const stored = asObject(readJson(archivedKey()));
  const sessions: Record<string, string> = {};
  const conversations: Record<string, ArchivedConversation> = {};
  for (const [id, at] of Object.entries(asObject(stored?.sessions) ?? {})) if (typeof at === 'string') sessions[id] = at;
  for (const [id, entry] of Object.entries(asObject(stored?.conversations) ?? {})) {
    if (!isObject(entry) || typeof entry.archivedAt !== 'string') continue;
    conversations[id] = {
      archivedAt: entry.archivedAt,
      synced: entry.synced === true,
      ...(typeof entry.sessionId === 'string' ? { sessionId: entry.sessionId } : {}),
    };
  }
  return { sessions, conversations };
}

function newest<T>(map: Record<string, T>, timeOf: (value: T) => string): Record<string, T> {
  const entries = Object.entries(map).sort(([, a], [, b]) => newestFirst(timeOf(a), timeOf(b)));
  return Object.fromEntries(entries.slice(0, ARCHIVED_ENTRIES_KEPT));
}

export function writeArchivedList(list: ArchivedList): void {
  writeJson(archivedKey(), {
    sessions: newest(list.sessions, (at) => at),
    conversations: newest(list.conversations, (entry) => entry.archivedAt),
  });
}

export function markArchived(conversation: Pick<ConversationRecord, 'id' | 'serverConversationId'>, synced = false): void {
  const list = readArchivedList();
  const archivedAt = nowIso();
  list.sessions[conversation.id] = archivedAt;
  if (conversation.serverConversationId) {
    list.conversations[conversation.serverConversationId] = { archivedAt, synced, sessionId: conversation.id };
  }
  writeArchivedList(list);
}

export function markArchiveSynced(serverId: string): void {
  const list = readArchivedList();
  const entry = list.conversations[serverId];
  if (!entry || entry.synced) return;
  list.conversations[serverId] = { ...entry, synced: true };
  writeArchivedList(list);
}

const isArchivedLocally = (list: ArchivedList, conversation: ConversationRecord) =>
  conversation.id in list.sessions ||
  (conversation.serverConversationId !== undefined && conversation.serverConversationId in list.conversations);

export function withoutArchived(conversations: readonly ConversationRecord[]): ConversationRecord[] {
  const list = readArchivedList();
  return conversations.filter((conversation) => !isArchivedLocally(list, conversation));
}

// ---- server conversations --------------------------------------------------------------------

export interface ServerConversation {
  id: string;
  title?: string;
  titleSource?: string;
  titleVersion?: number;
  status?: string;
  createdAt?: string;
  updatedAt?: string;
  metadata?: JsonObject;
  corviUserId?: string;
  userId?: string;
  ownerUserId?: string;
}

export function readServerConversation(value: unknown): ServerConversation | undefined {
  if (!isObject(value) || typeof value.id !== 'string' || !value.id) return undefined;
  const version = finite(value.titleVersion);
  return {
    id: value.id,
    ...Object.fromEntries(
      ['title', 'titleSource', 'status', 'createdAt', 'updatedAt', 'corviUserId', 'userId', 'ownerUserId']
        .filter((key) => typeof value[key] === 'string')
        .map((key) => [key, value[key]]),
    ),
    ...(version !== undefined && Number.isInteger(version) ? { titleVersion: version } : {}),
    ...(isObject(value.metadata) ? { metadata: value.metadata } : {}),
  };
}

export const isArchivedOnServer = (conversation: ServerConversation) => conversation.status?.toLowerCase() === 'archived';

export function belongsTo(conversation: ServerConversation, userId: string | undefined): boolean {
  const owner = [conversation.corviUserId, conversation.userId, conversation.ownerUserId].map((value) => value?.trim()).find((value) => value);
  return !userId || !owner || owner === userId;
}

function clientSessionIdOf(conversation: ServerConversation): string | undefined {
  return conversation.metadata?.source === 'api.messages' ? text(conversation.metadata.clientSessionId) : undefined;
}

export const localIdOf = (conversation: ServerConversation) => clientSessionIdOf(conversation) ?? `server:${conversation.id}`;

const TITLE_SOURCES: readonly string[] = ['temporary', 'generated', 'manual', 'legacy'];
const titleSourceOf = (value: string | undefined) => (value && TITLE_SOURCES.includes(value) ? (value as TitleSource) : undefined);

export function mapServerConversation(conversation: ServerConversation, modelId: string): ConversationRecord {
  const now = nowIso();
  const titleSource = titleSourceOf(conversation.titleSource);
  return {
    ...newConversation(sidebarTitleFromServer(conversation.title), [], modelId),
    id: localIdOf(conversation),
    ...(titleSource ? { titleSource } : {}),
    ...(conversation.titleVersion !== undefined ? { serverTitleVersion: conversation.titleVersion } : {}),
    status: isArchivedOnServer(conversation) ? 'idle' : 'done',
    createdAt: conversation.createdAt ?? conversation.updatedAt ?? now,
    updatedAt: conversation.updatedAt ?? conversation.createdAt ?? now,
    serverConversationId: conversation.id,
    backendTraceStatus: 'synced',
  };
}

// ---- merging ---------------------------------------------------------------------------------

const sameTitle = (a?: { title: string }, b?: { title: string }) => a?.title === b?.title;
const pendingEqual = (a: ConversationRecord['pendingTitle'], b: ConversationRecord['pendingTitle']) =>
  sameTitle(a, b) && a?.expectedVersion === b?.expectedVersion;
const conflictEqual = (a: ConversationRecord['titleConflict'], b: ConversationRecord['titleConflict']) =>
  sameTitle(a, b) && a?.version === b?.version;

function updatedFromServer(local: ConversationRecord, server: ServerConversation, mapped: ConversationRecord): ConversationRecord {
  const pending = local.pendingTitle;
  const serverManual = server.titleSource === 'manual';
  const version = server.titleVersion;
  const title =
    pending || (!local.titleSource && server.titleSource === 'legacy')
      ? local.title
      : sidebarTitleFromServer(server.title, local.title || mapped.title);
  const serverSource = titleSourceOf(server.titleSource);
  const titleSource = pending ? local.titleSource : (serverSource ?? local.titleSource);
  const serverTitleVersion = pending ? local.serverTitleVersion : (version ?? local.serverTitleVersion);
  let pendingTitle = pending;
  if (pending && serverManual && server.title === pending.title && version !== pending.expectedVersion) pendingTitle = undefined;
  else if (pending && !serverManual && version !== undefined) pendingTitle = { title: pending.title, expectedVersion: version };
  const titleConflict =
    pending && serverManual && server.title !== pending.title && version !== undefined && version !== pending.expectedVersion
      ? { title: server.title ?? '', version }
      : undefined;
  const next: ConversationRecord = {
    ...local,
    title,
    updatedAt: server.updatedAt ?? local.updatedAt,
    createdAt: server.createdAt ?? local.createdAt,
    serverConversationId: server.id,
    backendTraceStatus: local.backendTraceStatus ?? 'synced',
    status: local.historyLoaded === false || local.events.length > 0 ? local.status : mapped.status,
  };
  const optional = { titleSource, serverTitleVersion, pendingTitle, titleConflict };
  for (const [key, value] of Object.entries(optional)) {
    if (value === undefined) delete next[key];
    else next[key] = value;
  }
  const changed =
    next.title !== local.title ||
    next.titleSource !== local.titleSource ||
    next.serverTitleVersion !== local.serverTitleVersion ||
    !pendingEqual(next.pendingTitle, local.pendingTitle) ||
    !conflictEqual(next.titleConflict, local.titleConflict) ||
    next.updatedAt !== local.updatedAt ||
    next.createdAt !== local.createdAt ||
    next.serverConversationId !== local.serverConversationId ||
    next.backendTraceStatus !== local.backendTraceStatus ||
    next.status !== local.status;
  return changed ? next : local;
}

export function mergeServerConversations(
  local: readonly ConversationRecord[],
  incoming: readonly ServerConversation[],
  context: { userId?: string; modelId: string },
): ConversationRecord[] {
  const list = readArchivedList();
  const own = incoming.filter((conversation) => belongsTo(conversation, context.userId));
  // Archived here and restored elsewhere: it comes back.
  let restored = false;
  for (const conversation of own) {
    const entry = list.conversations[conversation.id];
    if (!entry?.synced || isArchivedOnServer(conversation)) continue;
    for (const id of [entry.sessionId, localIdOf(conversation), `server:${conversation.id}`]) if (id) delete list.sessions[id];
    delete list.conversations[conversation.id];
    restored = true;
  }
  if (restored) writeArchivedList(list);
  const listed = own.filter((conversation) => !(conversation.id in list.conversations) && !(localIdOf(conversation) in list.sessions));
  const archivedThere = new Set(listed.filter(isArchivedOnServer).map((conversation) => conversation.id));
  let result = local.filter(
    (conversation) =>
      !isArchivedLocally(list, conversation) && !(conversation.serverConversationId && archivedThere.has(conversation.serverConversationId)),
  );
  for (const server of listed.filter((conversation) => !isArchivedOnServer(conversation))) {
    const clientId = clientSessionIdOf(server);
    const at = result.findIndex(
      (conversation) =>
        conversation.serverConversationId === server.id || conversation.id === `server:${server.id}` || (clientId !== undefined && conversation.id === clientId),
    );
    const mapped = mapServerConversation(server, context.modelId);
    if (at < 0) {
      result = [...result, mapped];
      continue;
    }
    const match = result[at]!;
    const known = Math.max(match.serverTitleVersion ?? -1, match.pendingTitle?.expectedVersion ?? -1, match.titleConflict?.version ?? -1);
    if (known >= 0 && (server.titleVersion ?? -1) < known) continue;
    const updated = updatedFromServer(match, server, mapped);
    if (updated !== match) result = result.map((conversation, index) => (index === at ? updated : conversation));
  }
  result = [...result].sort((a, b) => newestFirst(a.updatedAt, b.updatedAt));
  return result.length > 0 ? result : [newConversation(undefined, [], context.modelId)];
}

// ---- refreshing ----------------------------------------------------------------------------

const SUMMARY_KEYS = ['id', 'title', 'titleSource', 'serverTitleVersion', 'serverConversationId', 'createdAt', 'updatedAt', 'status', 'backendTraceStatus'] as const;
const summaryOf = (conversation: ConversationRecord) =>
  JSON.stringify([
    ...SUMMARY_KEYS.map((key) => conversation[key] ?? null),
    conversation.pendingTitle ? [conversation.pendingTitle.title, conversation.pendingTitle.expectedVersion] : null,
    conversation.titleConflict ? [conversation.titleConflict.title, conversation.titleConflict.version] : null,
  ]);
const sameSummaries = (a: readonly ConversationRecord[], b: readonly ConversationRecord[]) =>
  a.length === b.length && a.every((conversation, index) => summaryOf(conversation) === summaryOf(b[index]!));

interface Refresh {
  scope: string;
  full: boolean;
  promise: Promise<void>;
}
let inFlight: Refresh | undefined;

// Who asked and where: a result is kept only while these stay the same.
function scopeOf(api: WorkspaceApi) {
  const settings = api.getState().settings;
  return {
    userId: getCurrentUser()?.id.trim() ?? '',
    token: getAccessToken() ?? '',
    address: settings.backendBaseUrl,
    enabled: settings.backendEnabled,
    generation: workspaceModule.generation,
  };
}
const sameScope = (a: ReturnType<typeof scopeOf>, b: ReturnType<typeof scopeOf>) =>
  a.userId === b.userId && a.token === b.token && a.address === b.address && a.enabled === b.enabled && a.generation === b.generation;

const backendCall = <T>(api: WorkspaceApi, call: (connection: BackendCommandConfig) => Promise<T>) => callBackendWithAuth(api.getState().settings, call);

async function listAllServerConversations(api: WorkspaceApi): Promise<unknown[]> {
  const collected: unknown[] = [];
  const seen = new Set<string>();
  let cursor: string | undefined;
  for (let page = 1; ; page += 1) {
    const answer = await backendCall(api, (connection) => listConversations(connection, { page: true, cursor }));
    const object = asObject(answer);
    const data = Array.isArray(answer) ? answer : Array.isArray(object?.data) ? object.data : [];
    collected.push(...data);
    const next = text(object?.nextCursor);
    if (!next) return collected;
    if (seen.has(next) || page >= PAGE_LIMIT) throw new Error(PAGINATION_INCOMPLETE);
    seen.add(next);
    cursor = next;
  }
}

// A conversation with only its prompt (or nothing) is worth filling from the server.
function wantsFill(conversation: ConversationRecord): boolean {
  if (!conversation.serverConversationId || conversation.historyLoaded === false) return false;
  return !conversation.events.some(
    (event: ConversationEvent) =>
      (event.type === 'conversation.message' && event.role === 'assistant') ||
      event.type === 'conversation.message.delta' ||
      event.type.startsWith('tool.') ||
      event.type === 'task.completed' ||
      event.type === 'task.failed',
  );
}

export interface SyncHooks {
  fillFromServer(id: string): Promise<void>;
}

export function refreshServerConversations(api: WorkspaceApi, options: { full: boolean }, hooks: SyncHooks): Promise<void> {
  if (workspaceModule.quickMode) return Promise.resolve();
  const start = scopeOf(api);
  if (!start.enabled || !start.userId || !start.token) return Promise.resolve();
  const scope = JSON.stringify([start.userId, start.token, start.address]);
  if (inFlight?.scope === scope) {
    if (options.full) inFlight.full = true;
    return inFlight.promise;
  }
  const valid = () => sameScope(start, scopeOf(api));
  const refresh: Refresh = { scope, full: options.full, promise: Promise.resolve() };
  refresh.promise = (async () => {
    try {
      const list = readArchivedList();
      const unsynced = Object.entries(list.conversations).filter(([, entry]) => !entry.synced).slice(0, ARCHIVE_RETRIES_PER_REFRESH);
      for (const [serverId] of unsynced) {
        const outcome = await archiveOnServer(api, serverId);
        if (!valid()) return;
        if (outcome?.ok) markArchiveSynced(serverId);
      }
      const collected = (await listAllServerConversations(api)).map(readServerConversation).filter((item): item is ServerConversation => !!item);
      if (!valid() || collected.length === 0) return;
      const members = api.getState();
      const merged = mergeServerConversations(members.sessions, collected, { userId: start.userId, modelId: members.settings.modelId });
      if (refresh.full || !sameSummaries(merged, members.sessions)) {
        const active = merged.find((item) => item.id === members.activeSessionId) ?? merged[0]!;
        const switched = active.id !== members.activeSessionId;
        api.setState({
          sessions: merged,
          activeSessionId: active.id,
          ...(switched ? { state: deriveThreadState(active.events), pendingRun: active.pendingRun ?? pendingRunFromEvents(active.events) } : {}),
        });
        persistWorkspace(api);
        if (refresh.full) {
          for (const conversation of merged.filter(wantsFill).slice(0, FILLS_PER_REFRESH)) {
            hooks.fillFromServer(conversation.id).catch((error: unknown) => console.warn('Failed to hydrate Corvi-Server conversation response', error));
          }
        }
      }
      for (const conversation of api.getState().sessions) {
        if (conversation.pendingTitle && !conversation.titleConflict && conversation.serverConversationId) {
          void sendPendingTitle(api, conversation.serverConversationId, conversation.pendingTitle.title, conversation.id);
        }
      }
    } catch (error) {
      if (valid()) console.warn('Failed to refresh Corvi-Server conversations', error);
    } finally {
      if (inFlight === refresh) inFlight = undefined;
    }
  })();
  inFlight = refresh;
  return refresh.promise;
}

// ---- titles ---------------------------------------------------------------------------------

const findConversation = (api: WorkspaceApi, id: string) => api.getState().sessions.find((item) => item.id === id);

function changeConversation(api: WorkspaceApi, id: string, change: (conversation: ConversationRecord) => ConversationRecord): void {
  if (workspaceModule.readOnly.has(id)) return;
  api.setState({ sessions: api.getState().sessions.map((item) => (item.id === id ? change(item) : item)) });
  persistWorkspace(api);
}

export async function sendPendingTitle(api: WorkspaceApi, serverId: string, title: string, id: string): Promise<void> {
  const settings = api.getState().settings;
  const pending = findConversation(api, id)?.pendingTitle;
  if (!serverId || !settings.backendEnabled || !isDesktopHost() || pending?.title !== title) return;
  const start = scopeOf(api);
  const valid = () => sameScope(start, scopeOf(api));
  try {
    const answer = asObject(
      await backendCall(api, (connection) =>
        patchConversation(connection, { id: serverId, title, titleSource: 'manual', expectedVersion: pending.expectedVersion }),
      ),
    );
    if (!valid()) return;
    changeConversation(api, id, (conversation) => {
      if (!pendingEqual(conversation.pendingTitle, pending)) return conversation;
      const { pendingTitle: _sent, backendTraceError: _error, ...rest } = conversation;
      const version = finite(answer?.titleVersion);
      return { ...rest, ...(version !== undefined ? { serverTitleVersion: version } : {}), backendTraceStatus: 'synced' };
    });
  } catch (error) {
    if (!valid()) return;
    const message = errorText(error);
    changeConversation(api, id, (conversation) => ({ ...conversation, backendTraceStatus: 'failed', backendTraceError: message, updatedAt: nowIso() }));
    if (/409|title_conflict/i.test(message)) void api.getState().refreshServerConversations();
  }
}

// Sends the conversation's pending title when it has one to send.
export function sendTitleOf(api: WorkspaceApi, id: string): void {
  const conversation = findConversation(api, id);
  if (conversation?.pendingTitle && !conversation.titleConflict && conversation.serverConversationId) {
    void sendPendingTitle(api, conversation.serverConversationId, conversation.pendingTitle.title, id);
  }
}

export function resolveTitleConflict(api: WorkspaceApi, id: string, choice: 'server' | 'local'): void {
  const conflict = findConversation(api, id)?.titleConflict;
  if (!conflict) return;
  changeConversation(api, id, (conversation) => {
    const { titleConflict: _conflict, backendTraceError: _error, pendingTitle: _pending, ...rest } = conversation;
    const base = { ...rest, serverTitleVersion: conflict.version, titleSource: 'manual' as const };
    return choice === 'server'
      ? { ...base, title: conflict.title, backendTraceStatus: 'synced' }
      : { ...base, pendingTitle: { title: conversation.title, expectedVersion: conflict.version } };
  });
  if (choice === 'local') sendTitleOf(api, id);
}

// ---- archives, restores, fills ----------------------------------------------------------

export async function archiveOnServer(api: WorkspaceApi, serverId: string): Promise<{ ok: true } | { ok: false; message: string } | undefined> {
  if (!serverId || !api.getState().settings.backendEnabled || !isDesktopHost()) return undefined;
  try {
    await backendCall(api, (connection) => patchConversation(connection, { id: serverId, status: 'archived' }));
    return { ok: true };
  } catch (error) {
    return { ok: false, message: errorText(error) };
  }
}

// A conversation archived here: recorded in the archived list, then on the server.
export async function archiveConversationOnServer(api: WorkspaceApi, conversation: ConversationRecord): Promise<void> {
  markArchived(conversation);
  const serverId = conversation.serverConversationId;
  if (!serverId) return;
  const outcome = await archiveOnServer(api, serverId);
  if (outcome?.ok) markArchiveSynced(serverId);
}

export function restoreServerConversation(api: WorkspaceApi, value: unknown): void {
  const conversation = readServerConversation(value);
  const userId = getCurrentUser()?.id.trim();
  if (!conversation || isArchivedOnServer(conversation) || !belongsTo(conversation, userId)) return;
  const list = readArchivedList();
  for (const id of [localIdOf(conversation), `server:${conversation.id}`]) delete list.sessions[id];
  const entry = list.conversations[conversation.id];
  if (entry?.sessionId) delete list.sessions[entry.sessionId];
  delete list.conversations[conversation.id];
  writeArchivedList(list);
  const members = api.getState();
  api.setState({ sessions: mergeServerConversations(members.sessions, [conversation], { userId, modelId: members.settings.modelId }) });
  persistWorkspace(api);
}

export async function fillFromServer(api: WorkspaceApi, id: string): Promise<void> {
  const serverId = findConversation(api, id)?.serverConversationId;
  if (!serverId || !api.getState().settings.backendEnabled || !isDesktopHost()) return;
  const start = scopeOf(api);
  const valid = () => sameScope(start, scopeOf(api));
  const listing = asObject(await backendCall(api, (connection) => listConversationResponses(connection, serverId)));
  if (!valid()) return;
  const responses = (Array.isArray(listing?.data) ? listing.data : []).filter(isObject);
  const idOf = (response: JsonObject) => text(response.responseId) ?? text(response.id);
  const chosen = responses.findLast((item) => idOf(item) && Array.isArray(item.events)) ?? responses.findLast((item) => idOf(item));
  const responseId = chosen && idOf(chosen);
  if (!responseId) return;
  const response = asObject(await backendCall(api, (connection) => getResponse(connection, responseId)));
  const conversation = findConversation(api, id);
  if (!valid() || !response || !conversation) return;
  const events = mergeServerResponseEvents(conversation.events, response, currentLocale());
  const thread = deriveThreadState(events);
  const sequences = (Array.isArray(response.events) ? response.events : []).map((event) => finite(asObject(event)?.sequence)).filter((value) => value !== undefined);
  const lastSequence = sequences.length > 0 ? Math.max(...sequences) : finite(response.sequence);
  const route = (Array.isArray(response.events) ? response.events : [])
    .map((event) => asObject(event))
    .map((event) => asObject(event?.payload) ?? asObject(event?.data))
    .map((payload) => text(payload?.providerRouteSummary) ?? text(payload?.providerRoute))
    .findLast((value) => value !== undefined);
  changeConversation(api, id, (current) => {
    const { backendTraceError: _error, ...rest } = current;
    return {
      ...rest,
      events: thread.events,
      status: conversationStatus(thread, false),
      updatedAt: nowIso(),
      serverConversationId: text(response.conversationId) ?? current.serverConversationId,
      serverResponseId: text(response.id) ?? responseId,
      serverRunId: text(response.runId) ?? current.serverRunId,
      responseStatus: text(response.status) ?? current.responseStatus,
      lastServerSequence: lastSequence ?? current.lastServerSequence,
      providerRouteSummary: route ?? current.providerRouteSummary,
      backendTraceStatus: 'synced',
    };
  });
  if (api.getState().activeSessionId === id) api.setState({ state: thread, pendingRun: pendingRunFromEvents(thread.events) });
}

// What the storage modules share: the bookkeeping of what was saved (cleared
// by every hydrate), the account and browser keys of the signed-in user, and
// the record forms a save writes or a load reads.
import { normaliseConversation } from '../conversation/conversationRecord';
import { eventsForStorage } from '../conversation/eventLists';
import type { ConversationEvent, ConversationRecord } from '../conversation/model';
import { isObject, type JsonObject } from '../conversation/values';
import { t } from '../foundation/locale';
import type { StorageAccount } from '../foundation/native';
import { getAccessToken, getCurrentUser } from '../session/store';
import type { ComposerDraft } from './composerDraft';
import { type WorkspaceApi, workspaceModule } from './workspaceState';

export const WORKSPACE_RECOVERY_PREFIX = 'corvi.desktop.workspace-recovery.';
// Older builds wrote a recovery copy on every conflict and never removed one.
export const RECOVERY_COPIES_KEPT = 5;
export const INVALID_STORED_CONVERSATION = 'Invalid stored conversation';

export const errorText = (error: unknown) => (error instanceof Error ? error.message : String(error));

// ---- accounts and keys ---------------------------------------------------------

export function storageAccount(): StorageAccount {
  const user = getCurrentUser();
  return user ? { corviUserId: user.id, email: user.email } : null;
}

// Whether a save made for `account` may still write: always into that
// account's own store, unless the workspace was hydrated again since (the
// newer hydrate's bookkeeping decides then).
export function saveStillWanted(account: StorageAccount | undefined, generation: number): boolean {
  if (account === undefined) return false;
  if (generation === workspaceModule.generation) return true;
  const held = workspaceModule.account;
  return held === undefined || (held?.corviUserId ?? '') !== (account?.corviUserId ?? '');
}

export const uid = () => getCurrentUser()?.id.trim() ?? '';
export const tokenWithoutUser = () => Boolean(getAccessToken()) && !uid();

export function legacySessionsKey(id: string): string {
  return id ? `corvi.desktop.sessions.user.${encodeURIComponent(id)}` : 'corvi.desktop.sessions.v1';
}
export function legacyActiveKey(id: string): string {
  return id ? `corvi.desktop.activeSessionId.user.${encodeURIComponent(id)}` : 'corvi.desktop.activeSessionId.v1';
}
export const recoveryKey = (id: string, revision: number) => WORKSPACE_RECOVERY_PREFIX + JSON.stringify([id, revision]);
export const recoveryPrefixFor = (id: string) => WORKSPACE_RECOVERY_PREFIX + JSON.stringify([id]).slice(0, -1);

// ---- bookkeeping (cleared by every hydrate) ------------------------------------------

export interface Book {
  revision: number;
  events: ConversationEvent[];
  record?: ConversationRecord;
  chain: Promise<unknown>;
  epoch: number;
  recoveryId?: string;
}

export const books = new Map<string, Book>();
export const inConflict = new Set<string>();
export const archiving = new Set<string>();
export const archivedHere = new Set<string>();
export const archiveFailed = new Set<string>();
export const workspace = {
  revision: 0,
  chain: Promise.resolve() as Promise<unknown>,
  stopped: false,
  legacyModelId: undefined as string | undefined,
};
let allSaves: Promise<unknown> = Promise.resolve();

export function book(id: string): Book {
  let entry = books.get(id);
  if (!entry) books.set(id, (entry = { revision: 0, events: [], chain: Promise.resolve(), epoch: 0 }));
  return entry;
}

export function markSaved(id: string, revision: number, events: ConversationEvent[], record: ConversationRecord): void {
  Object.assign(book(id), { revision, events, record });
}

export function clearBookkeeping(): void {
  books.clear();
  inConflict.clear();
  archiving.clear();
  archivedHere.clear();
  archiveFailed.clear();
  Object.assign(workspace, { revision: 0, chain: Promise.resolve(), stopped: false, legacyModelId: undefined });
  workspaceModule.readOnly.clear();
  workspaceModule.quickOwned.clear();
}

export const track = (promise: Promise<unknown>) => {
  allSaves = Promise.all([allSaves, promise.catch(() => {})]);
};

export function setSaveError(api: WorkspaceApi, id: string, text: string | undefined): void {
  const errors = { ...api.getState().conversationSaveErrors };
  if (text === undefined) delete errors[id];
  else errors[id] = text;
  api.setState({ conversationSaveErrors: errors });
}

// Resolves once every save begun so far has settled.
export function waitForPendingSaves(): Promise<unknown> {
  return allSaves;
}

// ---- records ----------------------------------------------------------------------

export const withoutEvents = ({ events: _events, ...meta }: ConversationRecord): JsonObject => meta;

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

export function withRecoverySuffix(title: string): string {
  const suffix = `(${t('workspace.recoveryCopy')})`;
  return title.endsWith(suffix) ? title : `${title} ${suffix}`;
}

export const composerOf = (state: ComposerState): ComposerDraft => ({
  draft: state.draft,
  attachments: state.attachments,
  selectedReferences: state.selectedReferences,
  selectedSkills: state.selectedSkills,
});
type ComposerState = Pick<ComposerDraft, 'draft' | 'attachments' | 'selectedReferences' | 'selectedSkills'>;

export function loadedRecord(answer: unknown, id: string, defaultModel: string, listed?: ConversationRecord) {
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


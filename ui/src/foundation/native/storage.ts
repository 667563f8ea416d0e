// Conversation and workspace storage, attachments and the clipboard.
import { callCommand, DESKTOP_HOST_UNAVAILABLE, isDesktopHost } from '../commands';
import { requireHost, whenHost } from './host';

type Request = Record<string, unknown>;

export const ATTACHMENT_CACHE_CLEARED = 'corvi-attachment-cache-cleared';

export const loadWorkspaceSnapshot = () => whenHost(() => callCommand('load_workspace_snapshot'));
export const loadWorkspaceSession = (id: string, account?: string) =>
  callCommand('load_workspace_session', { id, account: account ?? null });
export const exportConversationSession = (request: Request) =>
  whenHost(() => callCommand('export_conversation_session', { request }));

export const importComposerAttachments = async (attachments: unknown[]): Promise<unknown[] | undefined> => {
  const answer = await whenHost(() => callCommand<{ attachments?: unknown[] }>('import_composer_attachments', { attachments }));
  return answer?.attachments;
};
export async function deleteComposerAttachment(localPath: string): Promise<void> {
  if (!localPath.trim()) return;
  await whenHost(() => callCommand('delete_composer_attachment', { request: { localPath } }));
}
export const attachmentCacheStats = () => whenHost(() => callCommand('attachment_cache_stats'));
export const attachmentLocalCopyExists = (localPath: string) =>
  whenHost(() => callCommand('attachment_local_copy_exists', { localPath }));
export async function clearAttachmentCache(keepIds: string[]): Promise<unknown> {
  try {
    return await requireHost(DESKTOP_HOST_UNAVAILABLE, () => callCommand('clear_attachment_cache', { keepIds }));
  } finally {
    window.dispatchEvent(new Event(ATTACHMENT_CACHE_CLEARED));
  }
}

interface ClipboardEntry {
  path: string;
  name: string;
  size: number;
  mimeType: string;
}

// A pasted file whose bytes are read only when asked for.
class ClipboardFile extends File {
  readonly #path: string;
  readonly #size: number;
  constructor(entry: ClipboardEntry) {
    super([], entry.name, { type: entry.mimeType });
    this.#path = entry.path;
    this.#size = entry.size;
  }
  override get size(): number {
    return this.#size;
  }
  get path(): string {
    return this.#path;
  }
  override async arrayBuffer(): Promise<ArrayBuffer> {
    const bytes = await callCommand<number[]>('read_clipboard_file', { path: this.#path });
    return new Uint8Array(bytes).buffer;
  }
}

export async function clipboardFiles(): Promise<File[]> {
  if (!isDesktopHost()) return [];
  const entries = await callCommand<ClipboardEntry[]>('clipboard_files');
  return (entries ?? []).map((entry) => new ClipboardFile(entry));
}

// The conversation store of one account (null: no user known). Every call
// fails with the native text, whose marker words the storage protocol reads.
export type StorageAccount = { corviUserId: string | null; email: string | null } | null;

export const initializeConversationStore = (account: StorageAccount) =>
  callCommand('initialize_conversation_store', { account });
export const importLocalWorkspaceSnapshot = (account: StorageAccount, snapshot: unknown) =>
  callCommand('import_local_workspace_snapshot', { account, snapshot });
export const listStoredConversations = (account: StorageAccount) =>
  callCommand<{ meta: unknown; revision: number }[]>('list_conversations', { account });
export const loadConversation = (id: string, account: StorageAccount) =>
  callCommand<{ meta: unknown; revision: number; events: unknown[] }>('load_conversation', { id, account });
export const saveConversationRecord = (request: {
  id: string;
  account: StorageAccount;
  revision: number;
  meta: unknown;
  keep: number;
  events: unknown[];
}) => callCommand<number>('save_conversation', request);
export const archiveConversation = (id: string, account: StorageAccount, revision: number) =>
  callCommand('archive_conversation', { id, account, revision });
export const listArchivedConversationRecoveries = (account: StorageAccount) =>
  callCommand<{ originalId: string; body: unknown }[]>('list_archived_conversation_recoveries', { account });
export const loadConversationWorkspaceState = (account: StorageAccount) =>
  callCommand<{ state?: unknown; revision?: number; recoveries?: { id: unknown; state: unknown }[] }>(
    'load_conversation_workspace_state',
    { account },
  );
// The database's backups (generation 0 the newest) and their restore, and the
// choice to begin a new history instead after the database was set aside.
export interface ConversationBackup {
  index: number;
  modifiedAtEpochMs: number | null;
  conversationCount: number | null;
}
export const listConversationBackups = () => callCommand<ConversationBackup[]>('list_conversation_backups');
export const restoreConversationBackup = (index: number) => callCommand<string>('restore_conversation_backup', { index });
export const dismissConversationSetAside = () => callCommand('dismiss_conversation_set_aside');
export const saveConversationWorkspaceState = (account: StorageAccount, state: unknown, revision: number) =>
  callCommand<number>('save_conversation_workspace_state', { account, state, revision });

// Developer-mode turn timing lines; the native side writes them to standard error.
export const perfLogTurn = (line: string) => callCommand('perf_log_turn', { line });

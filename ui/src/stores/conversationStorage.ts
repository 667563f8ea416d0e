// The interface's side of conversation persistence, one module per job over
// the shared bookkeeping (`storageBooks`): hydrating the workspace from the
// native store of the signed-in account (`storageHydrate`); incremental saves
// with revisions, one chain per conversation, the workspace state and the
// browser copies that must survive a failed native save (`storageSaves`);
// conflicts resolved without losing either side (`storageConflicts`); loading
// a conversation's events (`storageHistory`); archiving (`storageArchive`).
// Callers import from here.
export { archiveSession, retryConversationSave } from './storageArchive';
export {
  RECOVERY_COPIES_KEPT,
  recoveryCopyOf,
  storageAccount,
  waitForPendingSaves,
  WORKSPACE_RECOVERY_PREFIX,
} from './storageBooks';
export { loadConversationHistory } from './storageHistory';
export { hydrate } from './storageHydrate';
export {
  flushOnClose,
  flushWorkspaceSave,
  type PersistArguments,
  persistWorkspace,
  persistWorkspaceSoon,
  retryWorkspaceSave,
  saveConversation,
  stopBackgroundAgentsOnClose,
  WORKSPACE_SAVE_DELAY_MS,
} from './storageSaves';

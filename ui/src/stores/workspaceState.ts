// The members of `WorkspaceStore`, their defaults, the module state beside
// the store (generation, selection counter, conversations held read-only) and
// the hooks through which the agent loop, server sync and quick window plug in.
import type { ExportAnswer } from './conversationExport';
import type { StoreApi } from 'zustand';
import { newConversation } from '../conversation/conversationRecord';
import type { ConversationEvent, ConversationRecord, PendingRun, ThreadState } from '../conversation/model';
import { emptyThreadState } from '../conversation/thread';
import type { JsonObject } from '../conversation/values';
import { DEFAULT_MODEL_ID } from '../foundation/connection';
import type { StorageAccount } from '../foundation/native';
import { t } from '../foundation/locale';
import type { AeReference, CapturedFrame, ComposerAttachment, ComposerDraft, SkillToken } from './composerDraft';
import { defaultSettings, type ModelCatalogEntry, readModelCatalogCache, type Settings } from './settings';

export type LoadState = 'idle' | 'loading' | 'ready' | 'error';

export interface LoadStatus {
  state: LoadState;
  message: string;
}

export interface ComposerSkill {
  name: string;
  source: string;
  displayName: string;
  description: string;
  category: string;
  cover: string | null;
}

export interface RuntimeStatus {
  aeConnection: 'checking' | 'connected' | 'disconnected';
  label: string;
  detail?: string;
  projectReadStatus?: 'loading' | 'ready' | 'error';
  lastKnownProject?: { name: string; isSaved: boolean };
  [field: string]: unknown;
}

export interface ReferenceSnapshot {
  projectName: string | null;
  activeCompName: string | null;
  selectedCompName: string | null;
  status: string;
  source: string;
  comps: unknown[];
  layers: unknown[];
  footage?: unknown[];
}

export interface WorkspaceMembers {
  hydrated: boolean;
  hydratedAccountId?: string;
  workspacePersistenceError?: string;
  // A file the store kept aside while it went on with the rest, told once.
  workspaceSetAsideReport?: string;
  workspaceSaveError?: string;
  conversationSaveErrors: Record<string, string>;
  archiveSaveErrors: Record<string, string>;
  recoveryCopies: string[];
  sessions: ConversationRecord[];
  activeSessionId: string;
  state: ThreadState;
  pendingRun?: PendingRun;
  searchQuery: string;
  draft: string;
  attachments: ComposerAttachment[];
  selectedReferences: AeReference[];
  selectedSkills: SkillToken[];
  composerDrafts: Record<string, ComposerDraft>;
  isSkillPanelOpen: boolean;
  composerSkills: ComposerSkill[];
  composerSkillsLoadedAt?: number;
  isReferencePanelOpen: boolean;
  isReferenceLoading: boolean;
  isReferenceLayerLoading: boolean;
  referenceSnapshot: ReferenceSnapshot;
  referenceStatus: string;
  liveReferences: AeReference[];
  referenceTimeComp?: { id: number; name: string; frameRate: number };
  liveContextRequestedAt?: number;
  isRunning: boolean;
  activeRunId?: string;
  activeRunPrompt?: string;
  activeServerResponseId?: string;
  activeServerRunId?: string;
  settings: Settings;
  availableModels: string[];
  defaultModelId: string;
  modelCatalogEntries: Record<string, ModelCatalogEntry>;
  modelCatalogStatus: LoadStatus;
  remoteAppConfig?: JsonObject;
  remoteAppConfigStatus: LoadStatus;
  runtimeStatus: RuntimeStatus;
  aeSetupOnboarding: JsonObject;
  isSettingsOpen: boolean;
}

export interface HydrateOptions {
  readOnlyRunning?: boolean;
  force?: boolean;
  preferredActiveSessionId?: string;
}

export interface RunOptions {
  // A retry or continue from a failure card.
  recovery?: boolean;
  continuePlan?: boolean;
}

export interface WorkspaceActions {
  hydrate(options?: HydrateOptions): Promise<void>;
  retryWorkspaceSave(): void;
  retryConversationSave(id: string): void;
  archiveSession(id: string): Promise<void>;
  exportSession(id: string): Promise<ExportAnswer | undefined>;
  deleteSession(id: string): Promise<void>;
  refreshRemoteAppConfig(): Promise<void>;
  refreshModelCatalog(options?: { readOnlyWorkspace?: boolean }): Promise<void>;
  updateSettings(patch: Partial<Settings>): void;
  appendEvent(event: ConversationEvent, id?: string): void;
  loadEvents(events: ConversationEvent[]): void;
  loadBackendRun(runId: string): void;
  loadBackendResponse(responseId: string): Promise<void>;
  reset(): void;
  createSession(): void;
  selectSession(id: string): Promise<void>;
  renameSession(id: string, title: string): Promise<void>;
  renameActiveSession(title: string): Promise<void>;
  setSessionModel(model: string): void;
  markSeen(conversationId: string, agentId: string): void;
  setSearchQuery(text: string): void;
  setDraft(text: string): void;
  appendDraft(text: string): void;
  setSettingsOpen(open: boolean): void;
  toggleSkillPanel(): void;
  setSkillPanelOpen(open: boolean): void;
  refreshComposerSkills(options?: { maxAgeMs?: number }): Promise<void>;
  insertSkill(skill: ComposerSkill): void;
  refreshRuntimeStatus(options?: { healthOnly?: boolean }): Promise<void>;

  // ---- sending, the queue and questions ----
  runTask(text?: string, options?: RunOptions): Promise<void>;
  cancelRun(): Promise<void>;
  steerQueuedMessage(id: string): Promise<void>;
  editQueuedMessage(id: string): void;
  deleteQueuedMessage(id: string): void;
  resolveUserInput(requestId: string, answer: string): Promise<void>;
  // Rejects the library image a finished "generate_image" call reused and queues a fresh generation.
  requestFreshImage(callId: string): Promise<void>;
  stopAllBackgroundAgents(): Promise<void>;

  // ---- the server's conversations ----
  refreshServerConversations(options?: { titlesOnly?: boolean }): Promise<void>;
  restoreServerConversation(conversation: unknown): void;
  resolveTitleConflict(id: string, choice: 'server' | 'local'): void;

  // ---- the composer's references and attachments ----
  insertReference(reference: AeReference): void;
  removeReference(id: string): void;
  setComposerTokens(references: AeReference[], skills: SkillToken[]): void;
  toggleReferencePanel(): void;
  setReferencePanelOpen(open: boolean): void;
  refreshReferences(): Promise<void>;
  selectReferenceComp(compName: string): Promise<void>;
  refreshLiveContext(force?: boolean): Promise<void>;
  addAttachments(files: readonly File[], frame?: CapturedFrame, replacedId?: string): Promise<void>;
  retryAttachment(id: string): Promise<void>;
  removeAttachment(id: string): Promise<void>;
  captureCurrentFrame(): Promise<void>;
  referenceImage(path: string, frame?: CapturedFrame, replacedId?: string): Promise<void>;
}

export type WorkspaceStore = WorkspaceMembers & WorkspaceActions;
export type WorkspaceApi = StoreApi<WorkspaceStore>;

export function initialMembers(): WorkspaceMembers {
  const settings = defaultSettings();
  const cache = readModelCatalogCache(settings.backendBaseUrl);
  const first = newConversation(undefined, [], cache?.defaultModel ?? DEFAULT_MODEL_ID);
  const idle = t('errors.reference.idle');
  return {
    hydrated: false,
    conversationSaveErrors: {},
    archiveSaveErrors: {},
    recoveryCopies: [],
    sessions: [first],
    activeSessionId: '',
    state: emptyThreadState(),
    searchQuery: '',
    draft: '',
    attachments: [],
    selectedReferences: [],
    selectedSkills: [],
    composerDrafts: {},
    isSkillPanelOpen: false,
    composerSkills: [],
    isReferencePanelOpen: false,
    isReferenceLoading: false,
    isReferenceLayerLoading: false,
    referenceSnapshot: {
      projectName: null,
      activeCompName: null,
      selectedCompName: null,
      status: idle,
      source: 'none',
      comps: [],
      layers: [],
    },
    referenceStatus: idle,
    liveReferences: [],
    isRunning: false,
    settings,
    availableModels: cache?.models ?? [DEFAULT_MODEL_ID],
    defaultModelId: cache?.defaultModel ?? DEFAULT_MODEL_ID,
    modelCatalogEntries: cache?.entries ?? {},
    modelCatalogStatus: {
      state: 'idle',
      message: t(cache ? 'errors.models.usingSaved' : 'errors.models.notLoaded'),
    },
    remoteAppConfigStatus: { state: 'idle', message: t('errors.appConfig.notLoaded') },
    runtimeStatus: { aeConnection: 'checking', label: t('errors.ae.checking') },
    aeSetupOnboarding: { phase: 'in_flow' },
    isSettingsOpen: false,
  };
}

// ---- module state ------------------------------------------------------------

export const workspaceModule = {
  // Raised by every hydrate; an asynchronous step begun under an older one drops its result.
  generation: 0,
  // Raised by creating, selecting and archiving the active conversation.
  selection: 0,
  // Conversations neither edited nor saved here.
  readOnly: new Set<string>(),
  // The quick window and the conversations it owns.
  quickMode: false,
  quickOwned: new Set<string>(),
  // The account whose store the workspace holds, set by hydrate; undefined
  // while it holds none (before the first hydrate and after a sign-out).
  account: undefined as StorageAccount | undefined,
};

export const isReadOnly = (id: string) => workspaceModule.readOnly.has(id);

// ---- neighbours -------------------------------------------------------------------

// A conversation the harness still runs, as it reports it at start-up.
export interface ResumedConversation {
  sdkSessionId?: string;
  activeRunId?: string;
  lastRunId?: string;
  events: ConversationEvent[];
  activePlan?: unknown;
}

// The agent loop, server sync, quick window and onboarding replace these when
// they start; until then they do nothing.
export interface WorkspaceHooks {
  closeAllHarnessSessions(): Promise<void>;
  closeHarnessSession(id: string): void;
  resumeRunningConversations(ids: string[]): Promise<Map<string, ResumedConversation>>;
  refreshServerConversations(options: { full: boolean }): Promise<void>;
  archiveOnServer(conversation: ConversationRecord): Promise<void>;
  sendTitleToServer(id: string): void;
  fillFromServer(id: string): Promise<void>;
  quickConversationSaved(conversation: ConversationRecord, savedId: string): void;
  // The main window's side of a quick window's notice about one of its conversations.
  quickSessionNotice(sessionId: string, notice: { completed: boolean; handoff: boolean; accountId: string; persisted: unknown }): void;
  activeConversationShown(id: string): void;
  onboardingRecord(): JsonObject;
  registerCloseHandler(handler: () => Promise<void>): Promise<void>;
  // The agent loop's side of sending (below the store only through these).
  runTask(text: string | undefined, options: RunOptions): Promise<void>;
  cancelRun(): Promise<void>;
  steerQueuedMessage(id: string): Promise<void>;
  drainQueue(conversationId?: string): Promise<void>;
  resolveUserInput(requestId: string, answer: string): Promise<void>;
  stopAllBackgroundAgents(): Promise<void>;
}

export const workspaceHooks: WorkspaceHooks = {
  closeAllHarnessSessions: async () => {},
  closeHarnessSession: () => {},
  resumeRunningConversations: async () => new Map(),
  refreshServerConversations: async () => {},
  archiveOnServer: async () => {},
  sendTitleToServer: () => {},
  fillFromServer: async () => {},
  quickConversationSaved: () => {},
  quickSessionNotice: () => {},
  activeConversationShown: () => {},
  onboardingRecord: () => ({ phase: 'in_flow' }),
  registerCloseHandler: async (handler) => {
    window.addEventListener('pagehide', () => void handler());
  },
  runTask: async () => {},
  cancelRun: async () => {},
  steerQueuedMessage: async () => {},
  drainQueue: async () => {},
  resolveUserInput: async () => {},
  stopAllBackgroundAgents: async () => {},
};

export function setWorkspaceHooks(hooks: Partial<WorkspaceHooks>): void {
  Object.assign(workspaceHooks, hooks);
}

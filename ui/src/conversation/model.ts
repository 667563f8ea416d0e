// The conversation as the interface keeps it: a record of metadata and an
// append-only list of events from which the thread is derived.
import type { PlanRecord } from './plan';
import type { JsonObject } from './values';

// The unit of stored history: a JSON object with a dotted `type`. Types the
// reducer does not know are kept as they are.
export interface ConversationEvent {
  type: string;
  key?: string;
  [field: string]: unknown;
}

export interface MessageAttachment {
  id: string;
  name: string;
  type: string;
  size?: number;
  serverAttachmentId?: string;
  uploadStatus?: string;
  mentionedInPrompt?: boolean;
  source?: string;
  localPath?: string;
}

export interface ConversationMessage extends ConversationEvent {
  type: 'conversation.message';
  role: 'user' | 'assistant';
  text: string;
  createdAt: string;
  messageId?: string;
  attachments?: MessageAttachment[];
  steer?: boolean;
  references?: unknown[];
}

export interface MessageDelta extends ConversationEvent {
  type: 'conversation.message.delta';
  role: 'assistant';
  delta: string;
  messageId?: string;
  createdAt: string;
}

export interface ToolCall {
  id: string;
  name: string;
  displayName?: string;
  target?: unknown;
  arguments?: unknown;
  startedAt?: string;
  preparing?: boolean;
}

export interface Evidence {
  verified: boolean;
  reason?: unknown;
  readbackTool?: unknown;
  expected?: unknown;
  actual?: unknown;
}

export interface ToolResult {
  summary?: string;
  details?: string[];
  output?: unknown;
  evidence?: Evidence;
  durationMs?: number;
  deprecatedAlias?: string;
  replayed?: boolean;
  completedAt?: string;
}

export interface ToolError {
  title: string;
  message: string;
  hint?: string;
  code?: string;
  classification?: string;
  details?: unknown;
  envelope?: unknown;
  output?: unknown;
  outcome?: string;
  evidence?: Evidence;
  durationMs?: number;
  completedAt?: string;
}

export interface ToolProgress {
  progress: number;
  etaSeconds?: number;
  phase?: string;
  meta?: unknown;
}

export type ToolStatus = 'running' | 'completed' | 'failed';

export interface ThreadToolRecord {
  call: ToolCall;
  status: ToolStatus;
  awaiting?: boolean;
  argumentsText?: string;
  'tool.progress'?: ToolProgress;
  result?: ToolResult;
  error?: ToolError;
  // Set by the thread view on a failure the turn recovered from.
  recovered?: boolean;
}

export type SubagentStatus = 'running' | 'completed' | 'failed' | 'stopped';

export interface SubagentStep {
  id: string;
  toolName: string;
  status: 'running' | 'completed' | 'failed' | 'resumed';
  arguments?: string;
  output?: string;
  error?: string;
}

export interface SubagentRecord {
  id: string;
  agentType: string;
  task: string;
  startedAt: string;
  status: SubagentStatus;
  name?: string;
  taskId?: string;
  reason?: string;
  brief?: string;
  summary?: string;
  currentTool?: string;
  seen?: boolean;
  background?: boolean;
  resumed?: boolean;
  partial?: boolean;
  model?: 'corvi-lite' | 'corvi-pro';
  completedAt?: string;
  durationMs?: number;
  estimatedCostUsd?: number | null;
  displayName?: string;
  steps?: SubagentStep[];
}

export interface UsageReport {
  scope: 'call' | 'turn';
  studio?: JsonObject;
  model?: string;
  inputTokens?: number;
  cachedInputTokens?: number;
  cacheCreationInputTokens?: number;
  outputTokens?: number;
  reasoningTokens?: number;
  credits?: number;
  chargedCredits?: number;
  balance?: number;
  billingMode?: 'flat' | 'shadow' | 'metered';
  responseId?: string;
  billingTurnId?: string;
}

export interface QuestionItem {
  id: string;
  question: string;
  options: { label: string; description?: string }[];
}

export interface UserInputRequest {
  id: string;
  title: string;
  questions: string[];
  images?: string[];
  questionItems?: QuestionItem[];
  storyboard?: JsonObject;
  planApproval?: PlanRecord;
}

export type TerminalStatus = 'completed' | 'partial' | 'waiting_user' | 'failed' | 'cancelled' | 'interrupted';

export interface TaskResult {
  title: string;
  summary: string;
  affectedItems: unknown[];
  stats: unknown[];
  followUps: string[];
  kind: string;
  runId?: string;
  taskStatus?: 'complete' | 'partial' | 'needs_check';
  terminalStatus?: TerminalStatus;
  canContinue?: boolean;
  verification?: { verified: number; unverified: number; failed: number };
  turnIncomplete?: boolean;
  remainingPlanSteps?: string[];
  completedAt?: string;
  check?: unknown;
}

// The `error` of a failed task: what the failure card shows and offers.
export interface TaskFailure {
  title: string;
  message: string;
  recoveryActions: string[];
  details?: string[];
  responseId?: string;
  runId?: string;
  conversationId?: string;
  kind?: 'failed' | 'cancelled';
  code?: string;
  httpStatus?: number;
  credits?: { balance?: number; minimumRequired?: number };
  classification?: string;
  hint?: string;
  completedAt?: string;
}

export interface PlanEventStep {
  id: string;
  label: string;
  title?: string;
  kind?: string;
  state?: string;
  status?: string;
  note?: string;
}

export interface PlanUpdatedEvent extends ConversationEvent {
  type: 'plan.updated';
  planId?: string;
  title?: string;
  steps: PlanEventStep[];
  source?: string;
  planStatus?: string;
}

export interface ThreadMessage extends ConversationMessage {
  id: string;
}

export interface ThreadReasoning {
  text: string;
  startedAt?: string;
  completedAt?: string;
  streaming: boolean;
}

export interface StreamingMessage {
  type: 'conversation.message';
  role: 'assistant';
  text: string;
  createdAt: string;
  id: string;
}

export interface ThreadState {
  events: ConversationEvent[];
  messages: ThreadMessage[];
  tools: ThreadToolRecord[];
  subagents: SubagentRecord[];
  usageReports: UsageReport[];
  completedAssistantMessageIds: string[];
  streamingAssistantMessage?: StreamingMessage;
  thinkingLabel?: string;
  thinkingPhase?: string;
  reasoning?: ThreadReasoning;
  context?: ConversationEvent;
  understanding?: ConversationEvent;
  plan?: PlanUpdatedEvent;
  pendingUserInput?: UserInputRequest;
  taskResult?: TaskResult;
  taskFailure?: TaskFailure;
  runTerminal?: boolean;
  // Names given to subagent ids so far, in order of first appearance; kept so
  // appending one event does not walk the whole history.
  subagentNames: Readonly<Record<string, string>>;
}

export interface PendingRun {
  prompt: string;
  modelId?: string;
  createdAt: string;
  localRunId?: string;
  backendResponseId?: string;
  backendRunId?: string;
  pendingAgentState?: unknown;
  heldToolResults?: unknown[];
}

export type ConversationStatus = 'idle' | 'running' | 'done' | 'warning';
export type TitleSource = 'temporary' | 'generated' | 'manual' | 'legacy';

export interface ConversationRecord {
  id: string;
  title: string;
  titleSource?: TitleSource;
  serverTitleVersion?: number;
  pendingTitle?: { title: string; expectedVersion: number };
  titleConflict?: { title: string; version: number };
  recoveryOriginalId?: string;
  modelId: string;
  modelUnavailable?: true;
  corviAvatar: string;
  status: ConversationStatus;
  createdAt: string;
  updatedAt: string;
  events: ConversationEvent[];
  historyLoaded?: false;
  queuedMessageCount?: number;
  queuedMessages?: JsonObject[];
  backgroundAgents?: SubagentRecord[];
  serverConversationId?: string;
  serverResponseId?: string;
  serverRunId?: string;
  localRunId?: string;
  responseStatus?: string;
  lastServerSequence?: number;
  providerRouteSummary?: string;
  backendTraceStatus?: 'synced' | 'failed';
  backendTraceError?: string;
  responseAttachments?: { id: string; name?: string; type?: string; size?: number }[];
  activePlan?: PlanRecord;
  activeSkill?: JsonObject;
  sdkSessionId?: string;
  profileHeader?: string;
  pendingRun?: PendingRun;
  [field: string]: unknown;
}

export const STREAMING_MESSAGE_ID = 'streaming-assistant-message';
export const DEFAULT_PLAN_ID = 'active-plan';
export const NEW_CONVERSATION_TITLE = 'New Conversation';

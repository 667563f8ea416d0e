// The conversation record: a new one, one read back from storage or the
// server (checked field by field), and its titles.
import { agentPreset, choosePreset } from '../avatar/presets';
import { DEFAULT_MODEL_ID, modelIdOrDefault } from '../foundation/connection';
import type { ConversationEvent, ConversationRecord, PendingRun, SubagentRecord, SubagentStep } from './model';
import { NEW_CONVERSATION_TITLE } from './model';
import { DEFAULT_PLAN_TITLE, FIRST_PLAN_ID, planStatusOf, planStepKind, type PlanRecord, type PlanStep } from './plan';
import { foldSubagentProgress, placeSubagentProgress } from './thread';
import {
  asObject,
  codePoints,
  collapseWhiteSpace,
  finite,
  isNonNegativeFinite,
  isObject,
  isParsableTime,
  type JsonObject,
  nowIso,
  text,
} from './values';

const THREAD_TITLE_LENGTH = 10;
const SIDEBAR_TITLE_LENGTH = 34;
const PROFILE_HEADER_LIMIT = 2000;
export const UNTITLED_CONVERSATION = 'Untitled conversation';
// Shown on a background subagent that was still working when Corvi closed.
export const STOPPED_ON_CLOSE_REASON = 'Corvi 关闭时还在做';

// The title a first prompt gives a new conversation.
export function threadTitle(prompt: string): string {
  const characters = codePoints(collapseWhiteSpace(prompt));
  if (characters.length === 0) return NEW_CONVERSATION_TITLE;
  return characters.length > THREAD_TITLE_LENGTH
    ? `${characters.slice(0, THREAD_TITLE_LENGTH).join('')}…`
    : characters.join('');
}

// Server titles may be the JSON of the first input; show its text instead.
export function sidebarTitleFromServer(title: unknown, fallback = UNTITLED_CONVERSATION): string {
  const trimmed = typeof title === 'string' ? title.trim() : '';
  if (!trimmed) return fallback;
  let parsed: unknown;
  try {
    parsed = JSON.parse(trimmed);
  } catch {
    return trimmed;
  }
  const object = asObject(parsed);
  const inner = object ? (text(object.content) ?? text(object.title) ?? text(object.text)) : undefined;
  if (!inner) return trimmed;
  const characters = codePoints(collapseWhiteSpace(inner));
  if (characters.length === 0) return NEW_CONVERSATION_TITLE;
  return characters.length > SIDEBAR_TITLE_LENGTH
    ? `${characters.slice(0, SIDEBAR_TITLE_LENGTH).join('')}...`
    : characters.join('');
}

export function newConversation(
  title: string = NEW_CONVERSATION_TITLE,
  usedAvatars: readonly string[] = [],
  model: string = DEFAULT_MODEL_ID,
): ConversationRecord {
  const now = nowIso();
  return {
    id: crypto.randomUUID(),
    title,
    modelId: modelIdOrDefault(model),
    corviAvatar: choosePreset(usedAvatars),
    status: 'idle',
    createdAt: now,
    updatedAt: now,
    events: [],
  };
}

const SUBAGENT_STATUSES = ['running', 'completed', 'failed', 'stopped'];
const STEP_STATUSES = ['running', 'completed', 'failed', 'resumed'];
const optionalString = (value: unknown) => value === undefined || typeof value === 'string';
const optionalBoolean = (value: unknown) => value === undefined || typeof value === 'boolean';

function isValidStep(value: unknown): value is SubagentStep {
  if (!isObject(value)) return false;
  return (
    typeof value.id === 'string' &&
    typeof value.toolName === 'string' &&
    typeof value.status === 'string' &&
    STEP_STATUSES.includes(value.status) &&
    optionalString(value.arguments) &&
    optionalString(value.output) &&
    optionalString(value.error)
  );
}

// The checks every subagent record from the harness must pass.
export function isValidSubagentRecord(value: unknown): value is SubagentRecord {
  if (!isObject(value)) return false;
  const cost = value.estimatedCostUsd;
  return (
    typeof value.id === 'string' &&
    typeof value.agentType === 'string' &&
    typeof value.task === 'string' &&
    isParsableTime(value.startedAt) &&
    typeof value.status === 'string' &&
    SUBAGENT_STATUSES.includes(value.status) &&
    ['name', 'taskId', 'reason', 'brief', 'summary', 'currentTool'].every((field) => optionalString(value[field])) &&
    ['seen', 'background', 'resumed', 'partial'].every((field) => optionalBoolean(value[field])) &&
    (value.model === undefined || value.model === 'corvi-lite' || value.model === 'corvi-pro') &&
    (value.completedAt === undefined || isParsableTime(value.completedAt)) &&
    (value.durationMs === undefined || isNonNegativeFinite(value.durationMs)) &&
    (cost === undefined || cost === null || isNonNegativeFinite(cost)) &&
    (value.steps === undefined || (Array.isArray(value.steps) && value.steps.every(isValidStep)))
  );
}

// A background subagent still working when Corvi closes is recorded as stopped.
export function stopOnClose(subagent: SubagentRecord, now: string): SubagentRecord {
  if (!subagent.background || subagent.status !== 'running') return subagent;
  const { currentTool: _tool, ...rest } = subagent;
  return {
    ...rest,
    status: 'stopped',
    completedAt: now,
    reason: STOPPED_ON_CLOSE_REASON,
    seen: false,
    ...(subagent.steps
      ? {
          steps: subagent.steps.map((step) =>
            step.status === 'running' ? { ...step, status: 'failed' as const } : step,
          ),
        }
      : {}),
  };
}

const PLAN_STEP_STATUSES = ['pending', 'in_progress', 'paused', 'completed', 'failed', 'skipped'];

export function normaliseStoredPlan(value: unknown): PlanRecord | undefined {
  const raw = asObject(value);
  if (!raw || !Array.isArray(raw.steps) || raw.steps.length === 0) return undefined;
  const steps = raw.steps.flatMap((item): PlanStep[] => {
    if (!isObject(item) || typeof item.id !== 'string' || typeof item.step !== 'string') return [];
    const title = text(item.title);
    const status =
      typeof item.status === 'string' && PLAN_STEP_STATUSES.includes(item.status) ? item.status : 'pending';
    return [
      {
        id: item.id,
        step: item.step,
        ...(title ? { title } : {}),
        kind: planStepKind(item.kind),
        status: status as PlanStep['status'],
        ...(typeof item.note === 'string' && item.note ? { note: item.note } : {}),
      },
    ];
  });
  const approval = raw.approval === 'approved' || raw.approval === 'revision_requested' ? raw.approval : 'pending';
  const status = raw.status === 'completed' || raw.status === 'failed' ? raw.status : planStatusOf(steps);
  const explanation = text(raw.explanation);
  return {
    planId: text(raw.planId) ?? FIRST_PLAN_ID,
    title: text(raw.title) ?? DEFAULT_PLAN_TITLE,
    approval,
    ...(explanation ? { explanation } : {}),
    steps,
    status,
    ...(raw.archived === true ? { archived: true } : {}),
    updatedAt: isParsableTime(raw.updatedAt) ? raw.updatedAt : nowIso(),
  };
}

function normaliseEvents(events: ConversationEvent[], now: string): ConversationEvent[] {
  return placeSubagentProgress(foldSubagentProgress(events)).map((event) => {
    const subagent = event.type.startsWith('subagent.')
      ? (asObject(event.subagent) as SubagentRecord | undefined)
      : undefined;
    const stopped = subagent ? stopOnClose(subagent, now) : undefined;
    return stopped && stopped !== subagent ? { ...event, subagent: stopped } : event;
  });
}

type Check = (value: unknown) => boolean;
const isString: Check = (value) => typeof value === 'string';
const isSafeInteger: Check = (value) => Number.isSafeInteger(value);
const OPTIONAL_FIELDS: Readonly<Record<string, Check>> = {
  titleSource: (value) => ['temporary', 'generated', 'manual', 'legacy'].includes(value as string),
  serverTitleVersion: isSafeInteger,
  pendingTitle: (value) => isObject(value) && isString(value.title) && isSafeInteger(value.expectedVersion),
  titleConflict: (value) => isObject(value) && isString(value.title) && isSafeInteger(value.version),
  recoveryOriginalId: isString,
  modelUnavailable: (value) => value === true,
  queuedMessageCount: isSafeInteger,
  serverConversationId: isString,
  serverResponseId: isString,
  serverRunId: isString,
  localRunId: isString,
  responseStatus: isString,
  lastServerSequence: (value) => finite(value) !== undefined,
  providerRouteSummary: isString,
  backendTraceStatus: (value) => value === 'synced' || value === 'failed',
  backendTraceError: isString,
  sdkSessionId: isString,
  profileHeader: (value) => isString(value) && (value as string).length <= PROFILE_HEADER_LIMIT,
};

function normalisePendingRun(value: unknown, now: string): PendingRun | undefined {
  const raw = asObject(value);
  const prompt = text(raw?.prompt);
  if (!raw || !prompt) return undefined;
  return {
    ...(raw as unknown as PendingRun),
    prompt: raw.prompt as string,
    createdAt: isParsableTime(raw.createdAt) ? raw.createdAt : now,
  };
}

function normaliseActiveSkill(value: unknown, now: string): JsonObject | undefined {
  const raw = asObject(value);
  if (!raw || !text(raw.name)) return undefined;
  return { ...raw, loadedAt: isParsableTime(raw.loadedAt) ? raw.loadedAt : now };
}

// Every record read from storage or the server passes here; one without an
// id, a title or an event list is refused.
export function normaliseConversation(
  value: unknown,
  defaultModel: string = DEFAULT_MODEL_ID,
): ConversationRecord | undefined {
  const raw = asObject(value);
  if (!raw || typeof raw.id !== 'string' || typeof raw.title !== 'string' || !Array.isArray(raw.events))
    return undefined;
  const now = nowIso();
  const { loadedGroups: _groups, ...rest } = raw;
  const record: JsonObject = { ...rest };
  for (const [field, valid] of Object.entries(OPTIONAL_FIELDS)) {
    if (record[field] !== undefined && !valid(record[field])) delete record[field];
  }
  if (record.historyLoaded !== false) delete record.historyLoaded;
  if (record.historyLoaded !== false) delete record.queuedMessageCount;
  const status = ['idle', 'running', 'done', 'warning'].includes(raw.status as string) ? raw.status : 'idle';
  const events = normaliseEvents(raw.events.filter(isObject) as ConversationEvent[], now);
  const queued = Array.isArray(raw.queuedMessages)
    ? raw.queuedMessages.filter((entry) => isObject(entry) && text(entry.id) && text(entry.draft))
    : undefined;
  const backgroundAgents = Array.isArray(raw.backgroundAgents)
    ? raw.backgroundAgents.filter(isValidSubagentRecord).map((agent) => stopOnClose(agent, now))
    : undefined;
  const attachments = Array.isArray(raw.responseAttachments)
    ? raw.responseAttachments.filter((entry) => isObject(entry) && text(entry.id))
    : undefined;
  const activePlan = normaliseStoredPlan(raw.activePlan);
  const pendingRun = normalisePendingRun(raw.pendingRun, now);
  const activeSkill = normaliseActiveSkill(raw.activeSkill, now);
  for (const field of [
    'queuedMessages',
    'backgroundAgents',
    'responseAttachments',
    'activePlan',
    'pendingRun',
    'activeSkill',
  ]) {
    delete record[field];
  }
  return {
    ...record,
    id: raw.id,
    title: raw.title,
    modelId: modelIdOrDefault(raw.modelId ?? defaultModel),
    corviAvatar: agentPreset(raw.corviAvatar),
    status: status as ConversationRecord['status'],
    createdAt: isParsableTime(raw.createdAt) ? raw.createdAt : now,
    updatedAt: isParsableTime(raw.updatedAt) ? raw.updatedAt : now,
    events,
    ...(queued ? { queuedMessages: queued as JsonObject[] } : {}),
    ...(backgroundAgents ? { backgroundAgents } : {}),
    ...(attachments ? { responseAttachments: attachments as ConversationRecord['responseAttachments'] } : {}),
    ...(activePlan ? { activePlan } : {}),
    ...(pendingRun ? { pendingRun } : {}),
    ...(activeSkill ? { activeSkill } : {}),
  };
}

// What the thread shows of a collaborator (subagent): its role, name, model,
// running time and state, and its reports, tasks and reasons cleaned so that
// machine output (JSON, ids, code, local paths) never reaches a pill or notice.
import type { SubagentRecord, SubagentStep } from '../../conversation/model';
import { codePoints } from '../../conversation/values';

export const ROLES = ['general', 'reader', 'editor', 'maker', 'learner'] as const;
export type Role = (typeof ROLES)[number] | 'unknown';

export function roleOf(agentType: string): Role {
  const part = agentType.split(':').pop() ?? '';
  if (part === 'general-purpose' || part === 'fork') return 'general';
  return (ROLES as readonly string[]).includes(part) ? (part as Role) : 'unknown';
}

export const nameOf = (agent: Pick<SubagentRecord, 'displayName' | 'name'>) => agent.displayName || agent.name || 'Ava';

export function modelLabel(model: SubagentRecord['model']): string | undefined {
  return model === 'corvi-pro' ? 'Corvi-Pro' : model === 'corvi-lite' ? 'Corvi-Lite' : undefined;
}

function timeOf(value: string | undefined): number | undefined {
  if (value === undefined) return undefined;
  const at = Date.parse(value);
  return Number.isNaN(at) ? undefined : at;
}

// Whole seconds the collaborator has run (so far), never negative.
export function runningSeconds(agent: SubagentRecord, now: number): number {
  if (agent.durationMs !== undefined && Number.isFinite(agent.durationMs)) return Math.max(0, Math.floor(agent.durationMs / 1000));
  const start = timeOf(agent.startedAt);
  const end = agent.status === 'running' ? now : timeOf(agent.completedAt);
  if (start === undefined || end === undefined) return 0;
  return Math.max(0, Math.floor((end - start) / 1000));
}

// 0:07, 12:30.
export function runningTime(agent: SubagentRecord, now: number): string {
  const seconds = runningSeconds(agent, now);
  return `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, '0')}`;
}

export const STATE_KEYS = {
  running: 'thread.subagent.working',
  waiting: 'thread.subagent.waiting',
  completed: 'thread.subagent.completed',
  failed: 'thread.subagent.failed',
  stopped: 'thread.subagent.stopped',
} as const;

const WAITING_TOOL = /request_user_input$/;

// A running collaborator waits for the user when the turn has a pending
// question and it is itself asking one.
export function isWaiting(agent: SubagentRecord, questionPending: boolean): boolean {
  return (
    agent.status === 'running' &&
    questionPending &&
    (WAITING_TOOL.test(agent.currentTool ?? '') || (agent.steps ?? []).some((step) => step.status === 'running' && WAITING_TOOL.test(step.toolName)))
  );
}

// The tool a running collaborator is on: its last running step's, else the one it reported.
export function runningTool(agent: SubagentRecord): string | undefined {
  return (agent.steps ?? []).findLast((step) => step.status === 'running')?.toolName ?? agent.currentTool;
}

// A step left running after its collaborator ended did not finish.
export function shownStepStatus(step: SubagentStep, agent: SubagentRecord): SubagentStep['status'] {
  return step.status === 'running' && agent.status !== 'running' ? 'failed' : step.status;
}

const SKILLS_LINE = /^[ \t]*skills:[ \t]*\[[^\n]*\][ \t]*$/gim;
const MACHINE_OUTPUT = [
  /```/,
  /[{[]\s*"/,
  /<\/?[a-z][\w-]*(?:\s[^<>]*)?\/?>/i,
  /skills:\s*\[/i,
  /\b(?:call|toolu)_\w+/i,
  /Corvi Skill validation/i,
  /\b(?:agentId|tool_use_id|toolUseId|totalDurationMs)\b/i,
  /\w_(?:READ_ONLY|TOOL_DENIED)\b/i,
  /CORVI_SKILL_RETRY_LIMIT/i,
];
// A local path: absolute, under the home folder, a drive, or a file address.
const LOCAL = String.raw`(?:file:\/\/\/|~\/|\/(?=[^\s\/])|[A-Za-z]:[\\\/])`;
const LINK_TO_LOCAL = new RegExp(String.raw`!?\[([^\]\n]*)\]\(${LOCAL}[^)\n]*\)`, 'g');
const QUOTED_LOCAL = new RegExp(String.raw`\x60${LOCAL}[^\x60\n]*\x60|'${LOCAL}[^'\n]*'|"${LOCAL}[^"\n]*"`, 'g');
const BARE_LOCAL = new RegExp(String.raw`(^|[^\w/.~:\\-])${LOCAL}[^\s\x60<>'"，。；：、！？）)\]}]*`, 'g');

// A collaborator's text fit to show in a pill or notice, or nothing.
export function cleanText(value: string | undefined): string | undefined {
  if (!value?.trim()) return undefined;
  const text = value.replace(SKILLS_LINE, '').trim();
  if (!text) return undefined;
  try {
    JSON.parse(text);
    return undefined;
  } catch {
    // Not JSON as a whole.
  }
  if (MACHINE_OUTPUT.some((pattern) => pattern.test(text))) return undefined;
  const cleaned = text
    .replace(LINK_TO_LOCAL, '$1')
    .replace(QUOTED_LOCAL, '')
    .replace(BARE_LOCAL, '$1')
    .replace(/[ \t]{2,}/g, ' ')
    .replace(/ +([,.;:!?，。；：、！？])/g, '$1')
    .trim();
  return cleaned || undefined;
}

// The reasons stored by the application itself, and the key each shows.
export const STORED_REASONS: Readonly<Record<string, string>> = {
  'Corvi 关闭时还在做': 'thread.background.closedReason',
  已按要求停止: 'thread.background.stoppedReason',
  运行中断: 'thread.subagent.interrupted',
  协作者未能完成: 'thread.background.failedReason',
};

const ERROR_CODE = /[A-Z][A-Z0-9]*_[A-Z0-9_]+/;
const FIRST_SENTENCE = /^[\s\S]*?(?:\n|[。！？]|[.!?](?=\s))/;
const REASON_LENGTH = 160;

export type Reason = { key: string } | { text: string };

// Why a collaborator failed or stopped, as one readable sentence or a key.
export function failureReason(agent: Pick<SubagentRecord, 'reason' | 'status'>): Reason {
  const stored = agent.reason !== undefined ? STORED_REASONS[agent.reason] : undefined;
  if (stored) return { key: stored };
  const cleaned = cleanText(agent.reason);
  if (cleaned && !ERROR_CODE.test(cleaned)) {
    const sentence = (FIRST_SENTENCE.exec(cleaned)?.[0] ?? cleaned).trim();
    return { text: codePoints(sentence).slice(0, REASON_LENGTH).join('') };
  }
  return { key: agent.status === 'stopped' ? 'thread.subagent.interrupted' : 'thread.background.failedReason' };
}

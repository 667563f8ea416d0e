// What a chosen follow-up chip or a failure card's recovery action does. The
// label is normalised (NFKC, white space collapsed, trimmed, lower case) and
// the first rule with a word inside it applies.
import type { SubagentRecord, ThreadState } from '../conversation/model';
import { t } from '../foundation/locale';
import type { RunOptions } from '../stores/workspaceState';

export type SettingsTab = 'general' | 'user' | 'ae' | 'advanced' | 'skills' | (string & {});

export type Route =
  | { kind: 'settings'; tab: SettingsTab; refreshStatus?: boolean }
  | { kind: 'draft'; text: string }
  | { kind: 'run'; text: string; options: RunOptions }
  | { kind: 'refreshStatus' }
  | { kind: 'pickAttachment' };

export const normaliseLabel = (text: string) => text.normalize('NFKC').replace(/\s+/g, ' ').trim().toLowerCase();

const DIAGNOSTICS = ['diagnostic', 'diagnostics', '诊断', '检查连接', 'ae 状态', 'ae状态'];

const matches = (label: string, words: readonly string[]) => words.some((word) => label.includes(word));

type Rule = [words: readonly string[], route: () => Route];

function firstRoute(label: string, rules: readonly Rule[], otherwise: () => Route): Route {
  const normalised = normaliseLabel(label);
  return rules.find(([words]) => matches(normalised, words))?.[1]() ?? otherwise();
}

export function followUpRoute(text: string): Route {
  return firstRoute(
    text,
    [
      [DIAGNOSTICS, () => ({ kind: 'settings', tab: 'advanced', refreshStatus: true })],
      [['four corner', 'four corners', '4 corners', '四角', '四个角'], () => ({ kind: 'draft', text: t('workspace.followUp.fourCorners') })],
      [['change text', 'edit text', '修改文字', '改文字', '替换文字', '文字内容'], () => ({ kind: 'draft', text: t('workspace.followUp.changeText') })],
      [['undo', 'revert', '撤销', '回退'], () => ({ kind: 'draft', text: t('workspace.followUp.undo') })],
    ],
    () => ({ kind: 'draft', text }),
  );
}

export function recoveryRoute(action: string, prompt: string, continuePrompt: () => string): Route {
  return firstRoute(
    action,
    [
      [DIAGNOSTICS, () => ({ kind: 'settings', tab: 'advanced', refreshStatus: true })],
      [['settings', '设置'], () => ({ kind: 'settings', tab: 'general' })],
      [
        ['continue from current state', '从当前状态继续'],
        () => ({ kind: 'run', text: continuePrompt(), options: { continuePlan: true, recovery: true } }),
      ],
      [['read back', 'readback', '读回'], () => ({ kind: 'draft', text: t('thread.action.readbackPrompt') })],
      [['refresh status', '刷新状态', '重新检查'], () => ({ kind: 'refreshStatus' })],
      [['retry', 'run again', 'rerun', '重试', '再次运行', '重新运行'], () => ({ kind: 'run', text: prompt, options: { recovery: true } })],
      [['edit request', 'edit prompt', '修改请求', '编辑请求', '补充'], () => ({ kind: 'draft', text: prompt })],
      [
        ['choose another file', 'open file', 'attach', '重新选择文件', '选择另一个文件', '添加附件', '附件'],
        () => ({ kind: 'pickAttachment' }),
      ],
      [['continue', '继续'], () => ({ kind: 'draft', text: prompt || t('workspace.followUp.continue') })],
    ],
    () => ({ kind: 'draft', text: prompt || action }),
  );
}

const AUTH_FAILURE = /\b401\b|authenticat|token.*(?:invalid|expired)/i;

// The prompt that resumes an interrupted turn from the project's current state.
export function continueFromCurrentPrompt(state: ThreadState, prompt: string, backgroundAgents: readonly SubagentRecord[] = []): string {
  const failure = state.taskFailure;
  const described = failure ? [failure.code, failure.message, ...(failure.details ?? [])].filter(Boolean).join(' ') : '';
  const reason =
    failure && (failure.httpStatus === 401 || AUTH_FAILURE.test(described))
      ? t('workspace.followUp.authFailure')
      : failure?.message || t('workspace.followUp.unknownReason');
  const agents = new Map<string, { id: string; type: string; name?: string; status: string; reason?: string }>();
  for (const agent of [...state.subagents, ...backgroundAgents]) {
    agents.delete(agent.id);
    agents.set(agent.id, { id: agent.id, type: agent.agentType, name: agent.name, status: agent.status, reason: agent.reason });
  }
  return t('workspace.followUp.continueFromCurrent', { prompt, reason, agents: JSON.stringify([...agents.values()]) });
}

// The readable text of a recovery copy: drafts, attachment names and messages.
export function recoveryCopyPreview(copy: string): string {
  let value: unknown;
  try {
    value = JSON.parse(copy);
  } catch {
    return '';
  }
  const record = (item: unknown): Record<string, unknown> => (item && typeof item === 'object' ? (item as Record<string, unknown>) : {});
  const pieces: string[] = [];
  const composer = (item: unknown) => {
    const draft = record(item);
    if (typeof draft.draft === 'string' && draft.draft) pieces.push(draft.draft);
    for (const attachment of Array.isArray(draft.attachments) ? draft.attachments : []) {
      const name = record(attachment).name;
      if (typeof name === 'string' && name) pieces.push(name);
    }
  };
  const root = record(value);
  composer(root.composer);
  for (const draft of Object.values(record(root.composerDrafts))) composer(draft);
  for (const event of Array.isArray(root.events) ? root.events : []) {
    const entry = record(event);
    const text = entry.type === 'conversation.message' ? entry.text : entry.type === 'conversation.message.delta' ? entry.delta : undefined;
    if (typeof text === 'string' && text) pieces.push(text);
  }
  return pieces.join('\n\n');
}

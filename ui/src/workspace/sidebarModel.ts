// What the sidebar shows, worked out from the store: conversation rows, the
// project card's title line, and when the low-balance nudge appears.
import type { ConversationRecord } from '../conversation/model';
import { t } from '../foundation/locale';
import type { RuntimeStatus } from '../stores/workspaceState';

export interface SessionRow {
  id: string;
  copyId: string;
  title: string;
  avatar: string;
  tone: string;
  iconTone: string;
  traceFailed: boolean;
  runningElsewhere: boolean;
}

export const shownTitle = (title: string | undefined) =>
  !title || title === 'New Conversation' ? t('workspace.newConversation') : title;

export function sessionRows(sessions: readonly ConversationRecord[], activeId: string, search: string): SessionRow[] {
  const needle = search.trim().toLowerCase();
  return sessions
    .map((conversation) => {
      const active = conversation.id === activeId;
      return {
        id: conversation.id,
        copyId: conversation.serverConversationId || conversation.id,
        title: shownTitle(conversation.title),
        avatar: conversation.corviAvatar || 'corvi',
        tone: active ? 'active' : conversation.status,
        iconTone: conversation.status,
        traceFailed: conversation.backendTraceStatus === 'failed',
        runningElsewhere: !active && (conversation.backgroundAgents ?? []).some((agent) => agent.status === 'running'),
      };
    })
    .filter((row) => row.title.toLowerCase().includes(needle));
}

function decoded(name: string): string {
  try {
    return decodeURIComponent(name);
  } catch {
    return name;
  }
}

// The project card's first line.
export function projectTitle(status: RuntimeStatus): string {
  if (status.aeConnection !== 'connected') return t('sidebar.project.aeDisconnected');
  const known = typeof status.projectName === 'string' && status.projectName ? status.projectName : undefined;
  const fallback = status.projectReadStatus === 'error' ? status.lastKnownProject : undefined;
  const name = known ?? fallback?.name;
  if (!name) return t(status.projectReadStatus === 'loading' ? 'sidebar.project.reading' : 'sidebar.project.statusUnavailable');
  const saved = typeof status.projectIsSaved === 'boolean' ? status.projectIsSaved : fallback?.isSaved;
  return saved === false ? t('sidebar.project.unsaved') : decoded(name);
}

export const DEFAULT_LOW_BALANCE = 200;

// The balance and threshold of a credits answer, as far as they are given.
export function readBalance(answer: unknown): { balance?: number; threshold: number } {
  const record = (value: unknown) => (value && typeof value === 'object' ? (value as Record<string, unknown>) : {});
  const account = record(record(answer).account);
  const raw = account.balance;
  const number = typeof raw === 'string' && raw.trim() ? Number(raw) : raw;
  const balance = typeof number === 'number' && Number.isFinite(number) ? number : undefined;
  const threshold = typeof account.lowBalanceThreshold === 'number' ? account.lowBalanceThreshold : DEFAULT_LOW_BALANCE;
  return { balance, threshold };
}

export const showsNudge = (balance: number | undefined, threshold: number) => balance !== undefined && balance < threshold;

// The account button's letter when no picture is known.
export const accountInitial = (name: string) => (name.trim().charAt(0) || 'C').toUpperCase();

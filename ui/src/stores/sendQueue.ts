// The messages a conversation holds back until its turn (or another
// conversation's) ends, the page-wide flags that order sending, and which
// conversation the window's run belongs to.
import type { ConversationRecord } from '../conversation/model';
import { isObject } from '../conversation/values';
import { type AeReference, type ComposerAttachment, type ComposerDraft, normaliseAttachment, type SkillToken } from './composerDraft';
import type { WorkspaceMembers } from './workspaceState';

export interface QueuedMessage extends ComposerDraft {
  id: string;
}

export const sendFlags = {
  // Off after every load of the workspace: restored messages wait until the user sends once.
  armed: false,
  // A queued message is being prepared or started.
  draining: false,
  // Conversations with a retry or continue in progress.
  recovering: new Set<string>(),
  // Queued messages being injected into the running turn.
  steering: new Set<string>(),
};

export function resetSendFlags(): void {
  sendFlags.armed = false;
  sendFlags.draining = false;
  sendFlags.recovering.clear();
  sendFlags.steering.clear();
}

// The stored queue; entries without an id or with a blank draft are dropped.
export function queuedMessages(conversation: Pick<ConversationRecord, 'queuedMessages'> | undefined): QueuedMessage[] {
  const stored = Array.isArray(conversation?.queuedMessages) ? conversation.queuedMessages : [];
  return stored.flatMap((item): QueuedMessage[] => {
    if (!isObject(item) || typeof item.id !== 'string' || !item.id || typeof item.draft !== 'string' || !item.draft.trim()) return [];
    const list = <T>(value: unknown) => (Array.isArray(value) ? (value.filter(isObject) as T[]) : []);
    return [
      {
        id: item.id,
        draft: item.draft,
        attachments: list<unknown>(item.attachments).map(normaliseAttachment).filter((value): value is ComposerAttachment => !!value),
        selectedReferences: list<AeReference>(item.selectedReferences),
        selectedSkills: list<SkillToken>(item.selectedSkills),
      },
    ];
  });
}

export const queuedMessage = (draft: ComposerDraft): QueuedMessage => ({ id: crypto.randomUUID(), ...draft });

export function withQueue(conversation: ConversationRecord, queue: readonly QueuedMessage[]): ConversationRecord {
  return { ...conversation, queuedMessages: queue.map((message) => ({ ...message })), queuedMessageCount: queue.length };
}

// An attachment that cannot be sent yet: a frame still being read, or an
// image without a usable local copy.
export function isBlockedAttachment(attachment: ComposerAttachment): boolean {
  if (attachment.capture && !attachment.localPath) return true;
  return attachment.type.startsWith('image/') && (attachment.uploadStatus === 'failed' || !attachment.localPath);
}

export const hasBlockedAttachment = (attachments: readonly ComposerAttachment[]) => attachments.some(isBlockedAttachment);

// The window's members of a run, as they are when none runs.
export const notRunning = {
  isRunning: false,
  activeRunId: undefined,
  activeRunPrompt: undefined,
  activeServerResponseId: undefined,
  activeServerRunId: undefined,
} as const;

// The conversation whose turn this window runs, if any.
export function runningConversationId(members: Pick<WorkspaceMembers, 'isRunning' | 'activeRunId' | 'sessions'>): string | undefined {
  if (!members.isRunning || !members.activeRunId) return undefined;
  return members.sessions.find((item) => item.localRunId === members.activeRunId)?.id;
}

// Edit: a non-blank composer and the queued message change places; into a
// blank composer the message comes with the composer's tokens added to its own.
export function editedQueue(
  queue: readonly QueuedMessage[],
  messageId: string,
  composer: ComposerDraft,
): { queue: QueuedMessage[]; composer: ComposerDraft } | undefined {
  const message = queue.find((item) => item.id === messageId);
  if (!message) return undefined;
  const rest = queue.filter((item) => item.id !== messageId);
  const { id: _id, ...content } = message;
  if (composer.draft.trim()) return { queue: [...rest, queuedMessage(composer)], composer: content };
  return {
    queue: rest,
    composer: {
      draft: content.draft,
      attachments: [...content.attachments, ...composer.attachments],
      selectedReferences: [...content.selectedReferences, ...composer.selectedReferences],
      selectedSkills: [...content.selectedSkills, ...composer.selectedSkills],
    },
  };
}

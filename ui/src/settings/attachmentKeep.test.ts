// @vitest-environment jsdom
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { newConversation } from '../conversation/conversationRecord';
import type { ConversationRecord } from '../conversation/model';
import { useWorkspaceStore, workspaceApi } from '../stores/workspace';
import { initialMembers } from '../stores/workspaceState';
import { attachmentsToKeep } from './attachmentKeep';

// Loading a history puts the stored conversation (with its queued messages) in place.
const stored = new Map<string, Partial<ConversationRecord>>();
vi.mock('../stores/conversationStorage', async (importOriginal) => ({
  ...(await importOriginal<typeof import('../stores/conversationStorage')>()),
  loadConversationHistory: vi.fn(async (api: typeof workspaceApi, id: string) => {
    api.setState({
      sessions: api.getState().sessions.map((item) => (item.id === id ? { ...item, ...stored.get(id), historyLoaded: undefined } : item)),
    });
    return true;
  }),
}));

const attachment = (id: string, uploadStatus?: 'pending' | 'uploading' | 'available') => ({ id, name: `${id}.png`, size: 1, type: 'image/png', uploadStatus });
const message = (...attachments: ReturnType<typeof attachment>[]) => ({ type: 'conversation.message', role: 'user', text: 'hi', attachments });

function conversation(id: string, fields: Partial<ConversationRecord>): ConversationRecord {
  return { ...newConversation('corvi-lite'), id, ...fields } as ConversationRecord;
}

beforeEach(() => {
  stored.clear();
  useWorkspaceStore.setState(initialMembers());
});

describe('attachmentsToKeep', () => {
  it('keeps every attachment of a running conversation, only unfinished uploads of an idle one, and queued ones of an unloaded one', async () => {
    stored.set('unloaded', { queuedMessages: [{ id: 'q1', text: 'later', attachments: [attachment('queued')] }] });
    useWorkspaceStore.setState({
      attachments: [attachment('composer')],
      sessions: [
        conversation('running', { status: 'running', events: [message(attachment('run-sent', 'available'))] as never }),
        conversation('idle', {
          status: 'idle',
          events: [message(attachment('idle-sent', 'available'), attachment('idle-pending', 'pending'), attachment('idle-uploading', 'uploading'))] as never,
        }),
        conversation('unloaded', { status: 'idle', historyLoaded: false, queuedMessageCount: 1, events: [] }),
      ],
    });
    const kept = await attachmentsToKeep(workspaceApi);
    expect(kept.sort()).toEqual(['composer', 'idle-pending', 'idle-uploading', 'queued', 'run-sent']);
  });
});

// @vitest-environment jsdom
import { afterEach, describe, expect, it } from 'vitest';
import { createStore } from 'zustand/vanilla';
import type { ConversationRecord } from '../conversation/model';
import { installFakeBridge, removeFakeBridge } from '../test/fakeBridge';
import { exportSession } from './conversationExport';
import type { WorkspaceApi, WorkspaceStore } from './workspaceState';

afterEach(removeFakeBridge);

const conversation: ConversationRecord = {
  id: 'c1',
  title: 'Shot 3',
  modelId: 'corvi-lite',
  corviAvatar: 'corvi',
  status: 'done',
  createdAt: '2026-01-01T00:00:00.000Z',
  updatedAt: '2026-01-01T00:00:00.000Z',
  events: [{ type: 'conversation.message', role: 'user', text: 'Hi', createdAt: 'x' }],
  serverConversationId: 'srv-9',
};
const api = () => createStore(() => ({ sessions: [conversation] }) as unknown as WorkspaceStore) as unknown as WorkspaceApi;

describe('exportSession', () => {
  it('hands the document to the native command under the server id', async () => {
    const bridge = installFakeBridge();
    bridge.invoke.mockImplementation(async () => ({ path: '/tmp/shot.md' }));
    await expect(exportSession(api(), 'c1')).resolves.toEqual({ path: '/tmp/shot.md' });
    const [command, args] = bridge.invoke.mock.calls[0]!;
    expect(command).toBe('export_conversation_session');
    expect(args).toMatchObject({ request: { sessionId: 'srv-9', title: 'Shot 3' } });
    expect((args as { request: { content: string } }).request.content).toMatch(/^# Shot 3\n[\s\S]*## User\n\nHi\n$/);
  });

  it('answers nothing for an unknown id and fails outside the desktop application', async () => {
    await expect(exportSession(api(), 'nope')).resolves.toBeUndefined();
    await expect(exportSession(api(), 'c1')).rejects.toThrow('Exporting a conversation requires the Corvi desktop app.');
  });
});

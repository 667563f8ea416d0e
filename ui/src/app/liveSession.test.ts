// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { FakeHost } from '../fake-bridge/fakeHost';
import { installRevisionedStore, type RevisionedStore } from '../fake-bridge/revisionedStore';
import { useAuthStore } from '../session/store';
import { waitForPendingSaves } from '../stores/conversationStorage';
import { useWorkspaceStore } from '../stores/workspace';
import { initialMembers } from '../stores/workspaceState';
import { removeFakeBridge } from '../test/fakeBridge';
import { callsOf, signedInHost, TEST_USER } from '../test/signedIn';
import { startLiveSession } from './liveSession';

let host: FakeHost;
let store: RevisionedStore;
let stop: () => void;

function conversation(account: string, id: string) {
  store.account(account).conversations.set(id, {
    meta: { id, title: id, modelId: 'corvi-lite', corviAvatar: 'corvi', status: 'done', updatedAt: '2026-01-01T00:00:00.000Z' },
    revision: 1,
    events: [{ type: 'conversation.message', role: 'user', text: `from ${account}` }],
    archived: false,
  });
}

const signInAs = (id: string, token: string) =>
  useAuthStore.setState({ status: 'signedIn', session: { accessToken: token, refreshToken: `r-${token}` }, user: { ...TEST_USER, id } });
const settle = async () => {
  await vi.advanceTimersByTimeAsync(0);
  await waitForPendingSaves();
};

beforeEach(() => {
  localStorage.clear();
  vi.useFakeTimers();
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  host = signedInHost();
  store = installRevisionedStore(host);
  conversation('user-7', 'first-account');
  conversation('user-8', 'second-account');
  useAuthStore.setState({ status: 'signedOut' }, true);
  useWorkspaceStore.setState(initialMembers());
  stop = startLiveSession(2000);
});

afterEach(() => {
  stop();
  vi.useRealTimers();
  removeFakeBridge();
});

describe('the live path', () => {
  it('loads the workspace once per sign-in, even as the tokens change', async () => {
    signInAs('user-7', 'a-1');
    await settle();
    signInAs('user-7', 'a-2');
    await settle();
    expect(callsOf(host, 'initialize_conversation_store')).toHaveLength(1);
    expect(useWorkspaceStore.getState().sessions.map((item) => item.id)).toContain('first-account');
  });

  it('reads the After Effects status every 2 s while signed in and stops at sign-out', async () => {
    signInAs('user-7', 'a-1');
    await settle();
    await vi.advanceTimersByTimeAsync(4000);
    const whileIn = callsOf(host, 'get_app_status').length;
    expect(whileIn).toBeGreaterThanOrEqual(3);
    useAuthStore.setState({ status: 'signedOut' }, true);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(callsOf(host, 'get_app_status')).toHaveLength(whileIn);
    expect(useWorkspaceStore.getState().hydrated).toBe(false);
  });

  it('shows a second account nothing of the first', async () => {
    signInAs('user-7', 'a-1');
    await settle();
    signInAs('user-8', 'b-1');
    expect(useWorkspaceStore.getState().sessions.map((item) => item.id)).not.toContain('first-account');
    await settle();
    const ids = useWorkspaceStore.getState().sessions.map((item) => item.id);
    expect(ids).toContain('second-account');
    expect(ids).not.toContain('first-account');
  });
});

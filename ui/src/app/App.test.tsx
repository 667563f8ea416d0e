// @vitest-environment jsdom
import { act, cleanup, render, screen } from '@testing-library/react';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import type { FakeHost } from '../fake-bridge/fakeHost';
import { installRevisionedStore, type RevisionedStore } from '../fake-bridge/revisionedStore';
import { useAuthStore } from '../session/store';
import { waitForPendingSaves } from '../stores/conversationStorage';
import { useWorkspaceStore } from '../stores/workspace';
import { initialMembers } from '../stores/workspaceState';
import { removeFakeBridge } from '../test/fakeBridge';
import { callsOf, signedInHost, TEST_USER } from '../test/signedIn';
import { App } from './App';
import { workspaceView } from './deferred';

let host: FakeHost;
let store: RevisionedStore;
let shortcuts: Set<unknown>;

function conversation(account: string, id: string) {
  store.account(account).conversations.set(id, {
    meta: { id, title: id, modelId: 'corvi-lite', corviAvatar: 'corvi', status: 'done', updatedAt: '2026-01-01T00:00:00.000Z' },
    revision: 1,
    events: [{ type: 'conversation.message', role: 'user', text: `from ${account}` }],
    archived: false,
  });
}

const signInAs = (id: string, token: string) =>
  act(() => useAuthStore.setState({ status: 'signedIn', session: { accessToken: token, refreshToken: `r-${token}` }, user: { ...TEST_USER, id } }, true));
const settle = async () => {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(0);
    await waitForPendingSaves();
  });
};
const WORKSPACE_POLLS = ['get_app_status', 'global_shortcut:register', 'global_shortcut:is_registered', 'initialize_conversation_store'];

// The workspace's chunk is in before the cases: loading it took longer than a
// wait's limit on a busy machine, with every module transformed on demand.
// It loads signed out: a chunk that loads signed in starts reading the
// workspace's store at once, which belongs to no case here.
beforeAll(async () => {
  useAuthStore.setState({ status: 'signedOut' }, true);
  await workspaceView.load();
}, 60_000);

beforeEach(() => {
  localStorage.clear();
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] });
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  // The sidebar draws the rows in view; give it a window's height.
  vi.spyOn(HTMLElement.prototype, 'clientHeight', 'get').mockReturnValue(800);
  host = signedInHost();
  store = installRevisionedStore(host);
  shortcuts = new Set<unknown>();
  host.handle('global_shortcut:is_registered', ({ shortcut }) => shortcuts.has(shortcut));
  host.handle('global_shortcut:register', ({ shortcut }) => void shortcuts.add(shortcut));
  host.handle('global_shortcut:unregister', ({ shortcut }) => void shortcuts.delete(shortcut));
  conversation('user-7', 'first-account');
  conversation('user-8', 'second-account');
  useWorkspaceStore.setState(initialMembers());
});

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  vi.useRealTimers();
  removeFakeBridge();
  useWorkspaceStore.setState(initialMembers());
});

describe('the live root', () => {
  it('runs no workspace poll and registers no shortcut while signed out', async () => {
    useAuthStore.setState({ status: 'signedOut' }, true);
    render(<App />);
    await act(async () => vi.advanceTimersByTimeAsync(30_000));
    expect(screen.getByTestId('sign-in-screen')).toBeTruthy();
    expect(screen.queryByTestId('signed-in')).toBeNull();
    for (const command of WORKSPACE_POLLS) expect(callsOf(host, command)).toEqual([]);
  });

  it('shows a second account nothing of the first, and stops the polls at sign-out', async () => {
    useAuthStore.setState({ status: 'signedOut' }, true);
    render(<App />);
    await signInAs('user-7', 'a-1');
    await settle();
    await vi.waitFor(() => expect(screen.getAllByTestId('sidebar-session').map((row) => row.textContent)).toContain('first-account'));
    expect(callsOf(host, 'global_shortcut:register').map((call) => call.args.shortcut)).toEqual(['CommandOrControl+Shift+Space']);
    await signInAs('user-8', 'b-1');
    expect(screen.queryAllByText('first-account')).toEqual([]);
    await settle();
    await vi.waitFor(() => expect(screen.getAllByTestId('sidebar-session').map((row) => row.textContent)).toContain('second-account'));
    expect(screen.queryAllByText('first-account')).toEqual([]);
    await act(async () => useAuthStore.setState({ status: 'signedOut' }, true));
    await settle();
    const reads = callsOf(host, 'get_app_status').length;
    await act(async () => vi.advanceTimersByTimeAsync(30_000));
    expect(callsOf(host, 'get_app_status')).toHaveLength(reads);
    // Signing out released the shortcut.
    expect(shortcuts).toEqual(new Set());
    expect(callsOf(host, 'global_shortcut:unregister').length).toBeGreaterThan(0);
  });

  it('keeps the top bar buttons in place when another conversation becomes the active one', async () => {
    conversation('user-7', 'second-of-first');
    render(<App />);
    await signInAs('user-7', 'a-1');
    await settle();
    await vi.waitFor(() => expect(screen.getAllByTestId('sidebar-session')).toHaveLength(2));
    const button = screen.getByTestId('open-settings');
    const other = useWorkspaceStore.getState().sessions.find((item) => item.id !== useWorkspaceStore.getState().activeSessionId)!;
    await act(async () => useWorkspaceStore.getState().selectSession(other.id));
    await settle();
    expect(useWorkspaceStore.getState().activeSessionId).toBe(other.id);
    // A press that began on the button still ends on it.
    expect(screen.getByTestId('open-settings')).toBe(button);
  });
});

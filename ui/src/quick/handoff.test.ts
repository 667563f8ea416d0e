// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { FakeHost } from '../fake-bridge/fakeHost';
import { installRevisionedStore, type RevisionedStore } from '../fake-bridge/revisionedStore';
import { waitForPendingSaves } from '../stores/conversationStorage';
import { useWorkspaceStore } from '../stores/workspace';
import { initialMembers, isReadOnly, setWorkspaceHooks, workspaceHooks } from '../stores/workspaceState';
import { removeFakeBridge } from '../test/fakeBridge';
import { callsOf, signedInHost, TEST_USER } from '../test/signedIn';
import { installQuickHandoff, refreshQuickCorviSession, startQuickCorviTask } from './handoff';

let host: FakeHost;
let store: RevisionedStore;
const originalRunTask = workspaceHooks.runTask;

function stored(id: string, status: string, text = 'hello', title = id) {
  store.account(TEST_USER.id).conversations.set(id, {
    meta: { id, title, modelId: 'corvi-lite', corviAvatar: 'corvi', status, updatedAt: '2026-01-01T00:00:00.000Z' },
    revision: 1,
    events: [{ type: 'conversation.message', role: 'user', text }],
    archived: false,
  });
}

const state = () => useWorkspaceStore.getState();
const listed = (id: string) => state().sessions.find((item) => item.id === id);
const notice = (patch: object = {}) => ({ completed: false, handoff: false, accountId: TEST_USER.id, persisted: undefined, ...patch });
const settle = async () => {
  await vi.advanceTimersByTimeAsync(0);
  await waitForPendingSaves();
  await vi.advanceTimersByTimeAsync(0);
};

async function hydrate(readOnlyRunning = false) {
  useWorkspaceStore.setState(initialMembers());
  await state().hydrate({ readOnlyRunning });
  await settle();
}

beforeEach(() => {
  localStorage.clear();
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval'] });
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  host = signedInHost();
  store = installRevisionedStore(host);
  stored('mine', 'done', 'main window work');
  installQuickHandoff();
});

afterEach(() => {
  setWorkspaceHooks({ runTask: originalRunTask });
  useWorkspaceStore.setState(initialMembers());
  vi.useRealTimers();
  removeFakeBridge();
});

describe('the main window receiving a quick conversation', () => {
  beforeEach(async () => {
    await hydrate();
  });

  it('lists a first announcement held, and switches to it when its completion arrives after a hand-off', async () => {
    stored('q1', 'running', 'quick work');
    await refreshQuickCorviSession('q1', notice());
    expect(listed('q1')).toBeDefined();
    expect(isReadOnly('q1')).toBe(true);
    await refreshQuickCorviSession('q1', notice({ handoff: true }));
    expect(state().activeSessionId).not.toBe('q1');
    stored('q1', 'done', 'quick work');
    await refreshQuickCorviSession('q1', notice({ completed: true, persisted: true }));
    await settle();
    expect(isReadOnly('q1')).toBe(false);
    expect(state().activeSessionId).toBe('q1');
    expect(listed('q1')?.status).toBe('done');
  });

  it('switches at once to a finished conversation handed over', async () => {
    stored('q2', 'done');
    await refreshQuickCorviSession('q2', notice({ handoff: true, completed: true }));
    await settle();
    expect(state().activeSessionId).toBe('q2');
    expect(isReadOnly('q2')).toBe(false);
  });

  it('does not switch while the main window runs a task', async () => {
    stored('q3', 'done');
    useWorkspaceStore.setState({ isRunning: true });
    await refreshQuickCorviSession('q3', notice({ handoff: true, completed: true }));
    expect(state().activeSessionId).not.toBe('q3');
    expect(listed('q3')).toBeDefined();
  });

  it('ignores a notice of another account', async () => {
    stored('q4', 'running');
    const loads = callsOf(host, 'load_conversation').length;
    await refreshQuickCorviSession('q4', notice({ accountId: 'someone-else' }));
    expect(listed('q4')).toBeUndefined();
    expect(callsOf(host, 'load_conversation')).toHaveLength(loads);
  });

  it('applies only the later of two loads in flight', async () => {
    stored('q5', 'running', 'x', 'first title');
    const answers: ((value: unknown) => void)[] = [];
    const load = vi.fn(() => new Promise((resolve) => answers.push(resolve)));
    host.handle('load_conversation', load);
    const first = refreshQuickCorviSession('q5', notice());
    const second = refreshQuickCorviSession('q5', notice());
    const answer = (title: string) => ({
      meta: { id: 'q5', title, modelId: 'corvi-lite', corviAvatar: 'corvi', status: 'running', updatedAt: '2026-01-01T00:00:00.000Z' },
      revision: 2,
      events: [],
    });
    answers[1]!(answer('later'));
    await second;
    answers[0]!(answer('earlier'));
    await first;
    expect(listed('q5')?.title).toBe('later');
  });
});

describe('the quick window', () => {
  it('announces its conversation once saved, runs the task, and tells of its completion', async () => {
    await hydrate(true);
    const runTask = vi.fn(async () => {});
    setWorkspaceHooks({ runTask });
    const id = startQuickCorviTask('  make a comp  ', 'corvi-lite');
    expect(id).toBeDefined();
    expect(state().activeSessionId).toBe(id);
    expect(startQuickCorviTask('   ', 'corvi-lite')).toBeUndefined();
    await settle();
    await settle();
    expect(runTask).toHaveBeenCalledOnce();
    const payloads = host.calls
      .filter((call) => call.command === 'event:emit' && call.args.event === 'corvi-quick-session-created')
      .map((call) => call.args.payload as Record<string, unknown>);
    expect(payloads.some((payload) => payload.sessionId === id && payload.accountId === TEST_USER.id && !payload.completed)).toBe(true);
    expect(payloads.some((payload) => payload.sessionId === id && payload.completed === true)).toBe(true);
    // Only conversations created here are saved by the quick window.
    expect(callsOf(host, 'save_conversation').every((call) => (call.args as { id?: string }).id === id)).toBe(true);
  });
});

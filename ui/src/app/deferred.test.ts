// @vitest-environment jsdom
// When the page starts loading the workspace's chunk: at once for a page
// whose last start ended signed in, else not before the session's restore
// has answered. Each case imports the module afresh, as a page start does.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createFakeHost } from '../fake-bridge/fakeHost';
import { APP_COMMANDS, removeFakeBridge } from '../test/fakeBridge';

let workspaceLoads = 0;

beforeEach(() => {
  localStorage.clear();
  workspaceLoads = 0;
  vi.resetModules();
  vi.doMock('../workspace/Workspace', () => {
    workspaceLoads += 1;
    return { Workspace: () => null };
  });
  vi.doMock('./agentLoop', () => ({ deferAgentLoop: () => {}, loadAgentLoop: () => Promise.resolve() }));
});

afterEach(() => {
  vi.doUnmock('../workspace/Workspace');
  vi.doUnmock('./agentLoop');
});

async function start() {
  const deferred = await import('./deferred');
  const { useAuthStore, getAuthState } = await import('../session/store');
  return { deferred, useAuthStore, getAuthState };
}

// A host whose stored session is sent when the case says. Each case starts
// its store's restore on it, as the page's first render does; a restore that
// is never answered leaves the store checking after its case has ended, while
// that case's module graph goes on loading (with no host, it would sign out
// and clear the mark the next case reads).
function hostWithHeldSession() {
  const host = createFakeHost(APP_COMMANDS);
  let send: (answer: unknown) => void = () => {};
  host.handle('load_corvi_session', () => new Promise((done) => (send = done)));
  window.__CORVI_BRIDGE__ = host.bridge;
  return (session: unknown) => send({ session, path: 'p', nativeSessionGeneration: 1 });
}

const loaded = () => vi.waitFor(() => expect(workspaceLoads).toBe(1));

describe('the workspace chunk at start-up', () => {
  afterEach(() => removeFakeBridge());

  it('loads beside the restore when the last start ended signed in', async () => {
    localStorage.setItem('corvi.desktop.signedInAtLastStart', '1');
    hostWithHeldSession();
    const { getAuthState } = await start();
    // The page's first render starts the session's restore.
    expect(getAuthState().status).toBe('checking');
    await loaded();
  });

  it('waits for the restore otherwise, and the restore leaves the mark for the next start', async () => {
    const sendSession = hostWithHeldSession();
    const { deferred, useAuthStore, getAuthState } = await start();
    expect(getAuthState().status).toBe('checking');
    await new Promise((done) => setTimeout(done, 20));
    expect(workspaceLoads).toBe(0);
    expect(deferred.signedInAtLastStart()).toBe(false);
    sendSession({ accessToken: 'a', refreshToken: 'r' });
    await loaded();
    expect(useAuthStore.getState().status).toBe('signedIn');
    expect(deferred.signedInAtLastStart()).toBe(true);
    useAuthStore.setState({ status: 'signedOut' }, true);
    expect(deferred.signedInAtLastStart()).toBe(false);
  });
});

describe.each([
  ['en', 'Checking AE'],
  ['zh-CN', '正在检查 AE'],
] as const)('the workspace store of a %s start', (locale, checking) => {
  it('is made once the whole table is in (the first script has only the sign-in texts), so its first texts show', async () => {
    localStorage.setItem('corvi.desktop.language.v1', locale);
    localStorage.setItem('corvi.desktop.signedInAtLastStart', '1');
    const { deferred } = await start();
    const { currentLocale } = await import('../foundation/locale');
    expect(currentLocale()).toBe(locale);
    await deferred.workspaceView.load();
    const { useWorkspaceStore } = await import('../stores/workspace');
    expect(useWorkspaceStore.getState().runtimeStatus.label).toBe(checking);
  });
});

describe('a signed-in start', () => {
  it('reads the conversation store as the workspace chunk runs, before its view renders, and the view joins that read', async () => {
    const { installRevisionedStore } = await import('../fake-bridge/revisionedStore');
    const { callsOf, signedInHost } = await import('../test/signedIn');
    const host = signedInHost();
    installRevisionedStore(host);
    const { deferred } = await start();
    await deferred.workspaceView.load();
    await vi.waitFor(() => expect(callsOf(host, 'list_conversations')).toHaveLength(1));
    expect(workspaceLoads).toBe(1);
    const { useWorkspaceStore } = await import('../stores/workspace');
    // What the view's first effect asks for (workspace/effects).
    await useWorkspaceStore.getState().hydrate();
    expect(useWorkspaceStore.getState().hydrated).toBe(true);
    expect(callsOf(host, 'list_conversations')).toHaveLength(1);
    const { removeFakeBridge } = await import('../test/fakeBridge');
    removeFakeBridge();
  });
});


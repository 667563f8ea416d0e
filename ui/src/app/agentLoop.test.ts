// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { FakeHost } from '../fake-bridge/fakeHost';
import { removeFakeBridge } from '../test/fakeBridge';
import { signedInHost } from '../test/signedIn';
import { runRecord, runSnapshot } from '../test/harnessRecords';

vi.mock('../session/store', async (original) => ({
  ...(await original<typeof import('../session/store')>()),
  isAuthGenerationCurrent: () => true,
}));

// A fresh page's modules: the loop's load state and the workspace's hooks.
async function page() {
  vi.resetModules();
  const loop = await import('./agentLoop');
  const { workspaceHooks } = await import('../stores/workspaceState');
  let open!: () => void;
  const gate = new Promise<void>((resolve) => (open = resolve));
  const loads: string[] = [];
  const load = async () => {
    loads.push('asked');
    await gate;
    const [link, sending] = await Promise.all([import('../agent/workspaceLink'), import('../agent/sendTask')]);
    link.installAgentLoop();
    sending.installSending();
  };
  loop.deferAgentLoop(load);
  return { loop, hooks: workspaceHooks, open, loads };
}


let host: FakeHost;

beforeEach(() => {
  host = signedInHost();
});

afterEach(() => removeFakeBridge());

describe('the agent loop loaded after the first paint', () => {
  it("resumes a running turn asked for before it loaded with every event of the turn, in order", async () => {
    const { hooks, open } = await page();
    // The turn streamed while the page loaded: the native side holds what
    // no page heard, and more arrives while the snapshot is read.
    host.deliver('corvi-harness-event', runRecord(2, 'assistant.delta', { messageId: 'm', delta: 'Hello' }));
    host.handle('harness_snapshot', () => {
      host.deliver('corvi-harness-event', runRecord(4, 'tool.started', { toolCallId: 't1', toolName: 'get_comp' }));
      return runSnapshot({
        uiProjection: [runRecord(2, 'assistant.delta', { messageId: 'm', delta: 'Hello' }), runRecord(3, 'assistant.message', { messageId: 'm', text: 'Hello there' })],
      });
    });
    const resumed = hooks.resumeRunningConversations(['c']);
    open();
    const entry = (await resumed).get('c');
    expect(entry?.activeRunId).toBe('run-7');
    expect(entry?.events.map((event) => event.type)).toEqual(['conversation.message.delta', 'conversation.message', 'tool.started']);
    // Followed from there on: the turn's end ends the run.
    const { liveRuns } = await import('../agent/sessionTable');
    expect(liveRuns.sessionOf('run-7')).toBe('c');
    host.deliver('corvi-harness-event', runRecord(5, 'tool.completed', { toolCallId: 't1', toolName: 'get_comp', output: { ok: true } }));
    host.deliver('corvi-harness-event', runRecord(6, 'turn.completed', {}));
    expect(liveRuns.sessionOf('run-7')).toBeUndefined();
  });

  it('answers a start with nothing running without loading the loop, and runs calls made meanwhile in their order', async () => {
    const { loop, hooks, open, loads } = await page();
    // What the first hydrate asks of it.
    await hooks.closeAllHarnessSessions();
    expect(await hooks.resumeRunningConversations([])).toEqual(new Map());
    hooks.closeHarnessSession('a');
    expect(loads).toEqual([]);

    const order: string[] = [];
    const drained = hooks.drainQueue('a').then(() => order.push('drain'));
    const cancelled = hooks.cancelRun().then(() => order.push('cancel'));
    expect(loads).toEqual(['asked']);
    const standIn = hooks.runTask;
    open();
    await Promise.all([drained, cancelled, loop.loadAgentLoop()]);
    expect(order).toEqual(['drain', 'cancel']);
    expect(hooks.runTask).not.toBe(standIn);
    expect(loads).toEqual(['asked']);
  });

  it('tries a load that failed again at the next call', async () => {
    vi.resetModules();
    const loop = await import('./agentLoop');
    const { workspaceHooks } = await import('../stores/workspaceState');
    let attempts = 0;
    loop.deferAgentLoop(async () => {
      attempts += 1;
      if (attempts === 1) throw new Error('the chunk did not load');
      const [link, sending] = await Promise.all([import('../agent/workspaceLink'), import('../agent/sendTask')]);
      link.installAgentLoop();
      sending.installSending();
    });
    await expect(workspaceHooks.cancelRun()).rejects.toThrow('the chunk did not load');
    await expect(workspaceHooks.cancelRun()).resolves.toBeUndefined();
    expect(attempts).toBe(2);
  });
});

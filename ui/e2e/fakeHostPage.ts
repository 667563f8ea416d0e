// Bundled into an init script by the tests: installs the fake host with the
// scenario the test passes, before any script of the page runs.
import { createFakeHost } from '../src/fake-bridge/fakeHost';
import { type ComposerHost, type ComposerScenario, playComposer } from '../src/fake-bridge/composerScenario';
import { installRevisionedStore } from '../src/fake-bridge/revisionedStore';
import { playSignIn, type SignInScenario } from '../src/fake-bridge/signInScenario';
import { playThread, type ThreadScenario } from '../src/fake-bridge/threadScenario';

// A harness that answers every session: each turn streams `reply` in small
// pieces, runs one After Effects tool halfway and ends, or (with `hang`)
// streams a little and waits until it is cancelled. With `plan`, the turn
// first reports an approved plan with one step left.
export interface HarnessScenario {
  reply: string;
  toolSummary?: string;
  stepMs?: number;
  hang?: boolean;
  plan?: boolean;
}

function playHarness(host: ReturnType<typeof createFakeHost>, scenario: HarnessScenario): void {
  const sequences = new Map<string, number>();
  const emit = (sessionId: string, type: string, payload: Record<string, unknown>, runId?: string) => {
    const sequence = (sequences.get(sessionId) ?? 0) + 1;
    sequences.set(sessionId, sequence);
    host.deliver('corvi-harness-event', { sessionId, generation: 1, sequence, type, payload, ...(runId ? { runId } : {}) });
  };
  const step = scenario.stepMs ?? 60;
  host.handle('backend_get_models', () => ({
    data: [
      { id: 'corvi-lite', description: 'Quick edits and questions' },
      { id: 'corvi-pro', description: 'Longer builds with more reading' },
    ],
    defaultModel: 'corvi-lite',
  }));
  host.handle('harness_start_session', (args) => {
    const sessionId = String((args.config as { sessionId?: unknown } | undefined)?.sessionId);
    setTimeout(() => emit(sessionId, 'session.ready', { toolExecution: 'host', sdkSessionId: `sdk-${sessionId}` }), 0);
    return null;
  });
  host.handle('harness_send_turn', (args) => {
    const sessionId = String(args.sessionId);
    const runId = String(args.runId);
    const words = scenario.reply.split(/(?<= )/);
    const events: [string, Record<string, unknown>][] = [];
    if (scenario.plan) {
      events.push([
        'plan.updated',
        {
          plan: {
            planId: `plan-${runId}`,
            title: 'Look, then answer',
            status: 'active',
            approval: 'approved',
            updatedAt: new Date().toISOString(),
            steps: [
              { id: 's1', step: 'Read the project', kind: 'read', status: 'completed' },
              { id: 's2', step: 'Answer', kind: 'deliver', status: 'in_progress' },
            ],
          },
        },
      ]);
    }
    const half = Math.ceil(words.length / 2);
    words.slice(0, half).forEach((delta) => events.push(['assistant.delta', { messageId: `m-${runId}`, delta }]));
    if (!scenario.hang) {
      events.push(['tool.started', { toolCallId: `t-${runId}`, toolName: 'get_project_info', arguments: {} }]);
      events.push([
        'tool.completed',
        { toolCallId: `t-${runId}`, toolName: 'get_project_info', output: { ok: true, toolName: 'get_project_info', summary: scenario.toolSummary ?? 'Read.', data: {} } },
      ]);
      words.slice(half).forEach((delta) => events.push(['assistant.delta', { messageId: `m-${runId}`, delta }]));
      events.push(['assistant.message', { messageId: `m-${runId}`, text: scenario.reply }]);
      events.push(['turn.completed', { stopReason: 'end_turn', summary: scenario.reply }]);
    }
    events.forEach(([type, payload], index) => setTimeout(() => emit(sessionId, type, payload, runId), step * (index + 1)));
    return null;
  });
}

declare global {
  interface Window {
    __fakeHostSetup?: {
      commands: string[];
      scenario: SignInScenario;
      composer?: ComposerScenario;
      thread?: ThreadScenario;
      harness?: HarnessScenario;
      // Conversations already in the native store of the signed-in account.
      conversations?: { meta: Record<string, unknown>; events: unknown[] }[];
    };
    __fakeHost?: ReturnType<typeof createFakeHost>;
    __composerHost?: ComposerHost;
  }
}

const setup = window.__fakeHostSetup;
if (setup) {
  const host = createFakeHost(setup.commands);
  playSignIn(host, setup.scenario);
  const store = setup.composer || setup.thread ? installRevisionedStore(host) : undefined;
  for (const { meta, events } of setup.conversations ?? []) {
    store?.account('user-7').conversations.set(String(meta.id), { meta, revision: 1, events, archived: false });
  }
  if (setup.composer) window.__composerHost = playComposer(host, setup.composer);
  if (setup.thread && store) playThread(host, store, setup.thread);
  if (setup.harness) playHarness(host, setup.harness);
  window.__fakeHost = host;
  window.__CORVI_BRIDGE__ = host.bridge;
}

// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { ConversationEvent } from '../conversation/model';
import type { FakeHost } from '../fake-bridge/fakeHost';
import { removeFakeBridge } from '../test/fakeBridge';
import { callsOf, signedInHost } from '../test/signedIn';
import { answerHarnessQuestion } from './harnessAnswers';
import { restoreHarnessSession } from './sessionRestore';
import { activeRuns, liveRuns, resetSessionTable, sessions } from './sessionTable';
import { runRecord, runSnapshot } from '../test/harnessRecords';

vi.mock('../session/store', async (original) => ({
  ...(await original<typeof import('../session/store')>()),
  isAuthGenerationCurrent: () => true,
}));

let host: FakeHost;


beforeEach(() => {
  host = signedInHost();
});

afterEach(() => {
  resetSessionTable();
  removeFakeBridge();
});

describe('restoreHarnessSession', () => {
  it('replays the snapshot, then hands on the events after it in order and follows the turn to its end', async () => {
    const seen: ConversationEvent[] = [];
    const ended: string[] = [];
    host.handle('harness_snapshot', () => {
      // Arrives while the snapshot is read: one already covered, one after it.
      host.deliver('corvi-harness-event', runRecord(3, 'assistant.message', { messageId: 'm', text: 'Hello there' }));
      host.deliver('corvi-harness-event', runRecord(4, 'tool.started', { toolCallId: 'c1', toolName: 'get_comp' }));
      return runSnapshot();
    });
    const restored = await restoreHarnessSession('c', (event) => seen.push(event), () => {}, (runId) => ended.push(runId));
    expect(restored?.sdkSessionId).toBe('sdk-c');
    expect(seen.map((event) => event.type)).toEqual(['conversation.message.delta', 'conversation.message', 'tool.started']);
    expect(sessions.get('c')).toMatchObject({ sdkId: 'sdk-c', toolExecution: 'host', cursor: { generation: 3, sequence: 4 } });
    expect(liveRuns.sessionOf('run-7')).toBe('c');
    expect(ended).toEqual([]);

    host.deliver('corvi-harness-event', runRecord(6, 'turn.completed', {}));
    host.deliver('corvi-harness-event', runRecord(5, 'tool.completed', { toolCallId: 'c1', toolName: 'get_comp', output: { ok: true } }));
    expect(seen.slice(3).map((event) => event.type)).toEqual(['tool.completed', 'task.completed']);
    expect(activeRuns.has('run-7')).toBe(false);
    expect(ended).toEqual(['run-7']);
  });

  it('takes the pending questions over as claimed ones', async () => {
    host.handle('harness_snapshot', () =>
      runSnapshot({ pendingQuestions: [{ requestId: 'q-1', phase: 'answer', question: { title: 'Which comp?', questions: [] } }] }),
    );
    host.handle('harness_claim_client_tool', (args) => ({ requestId: args.requestId, phase: 'answer', claimEpoch: 1 }));
    const seen: ConversationEvent[] = [];
    await restoreHarnessSession('c', (event) => seen.push(event), () => {}, () => {});
    expect(seen.at(-1)).toMatchObject({ type: 'user_input.requested', request: { id: 'q-1', title: 'Which comp?' } });
    await answerHarnessQuestion('c', 'q-1', 'Main');
    expect(callsOf(host, 'harness_client_tool_result')[0]!.args).toMatchObject({ requestId: 'q-1', phase: 'answer', claimEpoch: 1, generation: 3 });
  });

  it.each([
    ['no snapshot', null],
    ['schema version 2', runSnapshot({ schemaVersion: 2 })],
    ['another session', runSnapshot({ sessionId: 'other' })],
    ['no active turn in a webview session', runSnapshot({ activeTurn: undefined, toolExecution: 'webview' })],
  ])('gives up on %s and leaves no record', async (_name, answer) => {
    host.handle('harness_snapshot', () => answer);
    await expect(restoreHarnessSession('c', () => {}, () => {}, () => {})).resolves.toBeUndefined();
    expect(sessions.has('c')).toBe(false);
    host.deliver('corvi-harness-event', runRecord(4, 'tool.started', {}));
    expect(activeRuns.size).toBe(0);
  });
});

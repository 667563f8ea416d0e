import { TEST_USER } from './signedIn';

// A stored record of the harness run the restore tests follow: session "c",
// run "run-7", generation 3.
export const runRecord = (sequence: number, type: string, payload: Record<string, unknown> = {}) => ({
  sessionId: 'c',
  runId: 'run-7',
  generation: 3,
  sequence,
  type,
  payload,
});

// A snapshot of that run, still running, with two answer records stored.
export const runSnapshot = (extra: Record<string, unknown> = {}) => ({
  schemaVersion: 1,
  sessionId: 'c',
  generation: 3,
  status: 'running',
  sdkSessionId: 'sdk-c',
  lastRunId: 'run-7',
  lastSequence: 3,
  activeTurn: { runId: 'run-7' },
  toolExecution: 'host',
  clientConfig: { accountId: TEST_USER.id, nativeSessionGeneration: 1 },
  clientRequests: [],
  pendingQuestions: [],
  backgroundAgents: [],
  controls: [],
  // Out of order on purpose: the replay sorts by sequence.
  uiProjection: [runRecord(3, 'assistant.message', { messageId: 'm', text: 'Hello there' }), runRecord(2, 'assistant.delta', { messageId: 'm', delta: 'Hello' })],
  ...extra,
});

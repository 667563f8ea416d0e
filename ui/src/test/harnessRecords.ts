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

// A harness sidecar for host_request_bench: "session.start" answers
// "session.ready"; a turn whose prompt is "rounds N" writes N "tool.invoke"
// lines aimed at the runtime, one after another's answer, and times each from
// writing the line to reading its "tool.result". The turn completes with the
// times in nanoseconds as its output.

import readline from 'node:readline';

const write = (value) => process.stdout.write(`${JSON.stringify(value)}\n`);
const generations = new Map();
let turn = null; // { sessionId, runId, left, times, requestId, sentAt }

function invoke() {
  turn.requestId = `${turn.runId}-${turn.times.length}`;
  turn.sentAt = process.hrtime.bigint();
  write({
    type: 'tool.invoke',
    sessionId: turn.sessionId,
    runId: turn.runId,
    generation: generations.get(turn.sessionId),
    payload: { requestId: turn.requestId, toolName: 'get_project_info', target: 'runtime', arguments: {} },
  });
}

readline.createInterface({ input: process.stdin, crlfDelay: Infinity }).on('line', (text) => {
  const line = JSON.parse(text);
  if (line.type === 'session.start') {
    generations.set(line.config.sessionId, line.generation);
    write({ type: 'session.ready', sessionId: line.config.sessionId, generation: line.generation, payload: {} });
  } else if (line.type === 'turn.send') {
    turn = { sessionId: line.sessionId, runId: line.runId, left: Number(line.prompt.split(' ')[1]), times: [] };
    invoke();
  } else if (line.type === 'tool.result' && turn && line.requestId === turn.requestId) {
    turn.times.push(Number(process.hrtime.bigint() - turn.sentAt));
    if (line.output?.ok !== true) turn.left = 0;
    if (--turn.left > 0) return invoke();
    const { sessionId, runId, times } = turn;
    turn = null;
    write({ type: 'turn.completed', sessionId, runId, generation: generations.get(sessionId), payload: { output: { times } } });
  }
});

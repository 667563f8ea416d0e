// Stand-in harness sidecar for local runs: speaks the desktop's JSON-lines
// protocol on its standard streams and runs a small scripted agent turn. It
// streams an answer, reads the open project through one runtime tool (run by
// the host in a host-mode session, by the interface otherwise), asks the
// interface for the turn's context (going on without it when no answer comes
// in time), and completes. In a host-mode session each turn first asks the
// host to register it as billable, as the service's own sidecar does, so
// Corvi-Server learns of the conversation; in a webview session the interface
// registers it, told the mode by "session.ready". A prompt that begins with
// "Ask me" instead asks the user which look to take, with lettered options,
// waits for the answer and repeats it; one that begins with "Deliver " hands
// the file named after it to the user; one of "Wait for <name>" runs as usual
// once a file of that name is in the folder CORVI_STAND_IN_GATES names (a test
// lets the turn go on once it has seen what a running turn shows). Each turn
// reports the session's SDK session id, the one a resumed start named or a new
// one, so the next turn resumes it. CORVI_STAND_IN_RECORD names a file to
// which every session start (with what it resumed) and turn (with its prompt)
// is appended as a JSON line. No model is involved.
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const readline = require('node:readline');

const sessions = new Map(); // session id -> { id, generation, toolExecution, sdkSessionId, revision, turn }
const waiters = new Map(); // request or control id -> resolve(output)

function write(event) {
  process.stdout.write(`${JSON.stringify(event)}\n`);
}

function emit(session, type, payload, runId) {
  const event = { type, sessionId: session.id, generation: session.generation, payload: payload ?? {} };
  if (runId !== undefined) event.runId = runId;
  write(event);
}

function record(entry) {
  if (process.env.CORVI_STAND_IN_RECORD) fs.appendFileSync(process.env.CORVI_STAND_IN_RECORD, `${JSON.stringify(entry)}\n`);
}

function reportState(session, status) {
  session.revision += 1;
  emit(session, 'session.state', { revision: session.revision, status });
}

// Waits for the "tool.result", "answer" or "host.control.result" of a request;
// null when the turn ends first.
function answerOf(requestId) {
  return new Promise((resolve) => waiters.set(requestId, resolve));
}

function settle(requestId, value) {
  const resolve = waiters.get(requestId);
  if (!resolve) return;
  waiters.delete(requestId);
  resolve(value);
}

const pause = () => new Promise((resolve) => setTimeout(resolve, 15));

// Resolves once `file` exists.
function appeared(file) {
  return new Promise((resolve) => {
    const watcher = fs.watch(path.dirname(file), () => check());
    const check = () => {
      if (!fs.existsSync(file)) return;
      watcher.close();
      resolve();
    };
    check();
  });
}

function describeProject(output) {
  const data = output?.result?.data ?? output?.data;
  if (output?.ok && data && typeof data === 'object') {
    const name = data.projectName ?? data.projectPath ?? 'an unsaved project';
    return `The open project is ${name}.`;
  }
  const message = output?.error?.message ?? output?.result?.error?.message;
  return message ? `I could not read the project: ${message}` : 'I could not read the project.';
}

// The interface answers the turn's context within two seconds or not at all,
// so the turn goes on without it a little after that (tests that answer it
// themselves may wait longer).
const CONTEXT_WAIT_MS = Number(process.env.CORVI_STAND_IN_CONTEXT_WAIT_MS) || 2500;
const NO_CONTEXT = { ok: false, error: { code: 'TURN_CONTEXT_UNAVAILABLE' } };

async function callTool(session, turn, toolName, args, target) {
  const requestId = `${turn.runId}-${toolName}`;
  emit(session, 'tool.started', { toolCallId: requestId, toolName }, turn.runId);
  const invoke = { requestId, toolUseId: requestId, toolName, arguments: args };
  if (target) invoke.target = target;
  const answered = answerOf(requestId);
  if (toolName === 'corvi_hook_context') setTimeout(() => settle(requestId, NO_CONTEXT), CONTEXT_WAIT_MS);
  emit(session, 'tool.invoke', invoke, turn.runId);
  const output = await answered;
  if (output !== null) emit(session, 'tool.completed', { toolCallId: requestId, toolName, output }, turn.runId);
  return output;
}

// The host registers the turn with Corvi-Server and answers {ok}; the turn goes
// on either way, as the demo needs no credits.
async function registerTurn(session, turn) {
  const controlId = `${turn.runId}-billing`;
  const answered = answerOf(controlId);
  emit(session, 'host.control', { kind: 'billing.register', controlId, turnId: turn.runId }, turn.runId);
  const output = await answered;
  if (output !== null && output?.ok !== true) process.stderr.write(`stand-in sidecar: turn not registered: ${JSON.stringify(output)}\n`);
}

const LOOK_QUESTION = {
  id: 'look',
  question: 'Which look should the title take?',
  options: [{ label: 'Soft' }, { label: 'Bold' }, { label: 'Neon' }],
};

// Asks the user through the interface: the tool call first (its result says a
// question is open), then the question itself, answered by an "answer" line.
async function askUser(session, turn) {
  const requestId = `${turn.runId}-request_user_input`;
  const args = { title: LOOK_QUESTION.question, questions: [LOOK_QUESTION] };
  emit(session, 'tool.started', { toolCallId: requestId, toolName: 'request_user_input' }, turn.runId);
  const opened = answerOf(requestId);
  emit(session, 'tool.invoke', { requestId, toolUseId: requestId, toolName: 'request_user_input', arguments: args }, turn.runId);
  const output = await opened;
  if (output === null || output?.requestUserInput === undefined) return null;
  const answered = answerOf(requestId);
  emit(session, 'request_user_input', { requestId, ...args }, turn.runId);
  const reply = await answered;
  if (reply === null) return null;
  emit(session, 'tool.completed', { toolCallId: requestId, toolName: 'request_user_input', output: reply }, turn.runId);
  return reply.answer;
}

function complete(session, turn, line, messageId, text) {
  emit(session, 'assistant.message', { messageId, text }, turn.runId);
  emit(session, 'usage', { inputTokens: line.prompt.length, outputTokens: text.length }, turn.runId);
  turn.over = true;
  emit(session, 'turn.completed', { stopReason: 'end_turn', summary: text }, turn.runId);
  reportState(session, 'idle');
}

async function runTurn(session, line) {
  const turn = { runId: line.runId, over: false };
  session.turn = turn;
  reportState(session, 'running');
  emit(session, 'session.updated', { sdkSessionId: session.sdkSessionId }, turn.runId);
  if (session.toolExecution === 'host') {
    await registerTurn(session, turn);
    if (turn.over) return;
  }
  if (/^ask me\b/i.test(line.prompt.trim())) {
    const answer = await askUser(session, turn);
    if (!turn.over) complete(session, turn, line, `${turn.runId}-answer`, `You chose: ${answer ?? 'nothing'}.`);
    return;
  }
  const delivered = /^deliver (.+)$/i.exec(line.prompt.trim());
  if (delivered) {
    const output = await callTool(session, turn, 'deliver_files', { paths: [delivered[1].trim()] });
    if (!turn.over) complete(session, turn, line, `${turn.runId}-answer`, output?.ok ? 'Here is your file.' : 'The file could not be delivered.');
    return;
  }
  const gate = /^wait for ([\w.-]+)$/i.exec(line.prompt.trim());
  if (gate && process.env.CORVI_STAND_IN_GATES) {
    await appeared(path.join(process.env.CORVI_STAND_IN_GATES, gate[1]));
    if (turn.over) return;
  }
  const messageId = `${turn.runId}-answer`;
  const opening = `Let me look at your project before I answer "${line.prompt.trim()}".`;
  for (const word of opening.split(/(?<= )/)) {
    if (turn.over) return;
    emit(session, 'assistant.delta', { messageId, delta: word }, turn.runId);
    await pause();
  }

  const project = await callTool(session, turn, 'get_project_info', {},
    session.toolExecution === 'host' ? 'runtime' : undefined);
  if (turn.over) return;
  const context = await callTool(session, turn, 'corvi_hook_context', {});
  if (turn.over) return;

  const contextNote = context && context.ok !== false ? ' I have the turn context too.' : '';
  complete(session, turn, line, messageId, `${opening} ${describeProject(project)}${contextNote}`);
}

// Ends the session's turn: its waiting requests get no answer.
function endTurn(session) {
  const turn = session.turn;
  if (!turn || turn.over) return null;
  turn.over = true;
  for (const requestId of [...waiters.keys()]) {
    if (requestId.startsWith(`${turn.runId}-`)) settle(requestId, null);
  }
  return turn;
}

function handle(line) {
  const session = sessions.get(line.type === 'session.start' ? line.config?.sessionId : line.sessionId);
  switch (line.type) {
    case 'session.start': {
      const config = line.config ?? {};
      const resume = typeof config.resume === 'string' && config.resume ? config.resume : null;
      const started = {
        id: config.sessionId,
        generation: line.generation,
        toolExecution: config.toolExecution === 'host' ? 'host' : 'webview',
        sdkSessionId: resume ?? `stand-in-${config.sessionId}`,
        revision: 0,
        turn: null,
      };
      if (session) endTurn(session);
      sessions.set(started.id, started);
      record({ type: 'session.start', sessionId: started.id, resume });
      emit(started, 'session.ready', { sdkSessionId: started.sdkSessionId, toolExecution: started.toolExecution });
      reportState(started, 'idle');
      return;
    }
    case 'session.close':
      if (session) {
        endTurn(session);
        sessions.delete(session.id);
      }
      return;
    case 'turn.send':
      if (!session) {
        write({
          type: 'error', sessionId: line.sessionId, generation: line.generation, runId: line.runId,
          payload: { code: 'SESSION_NOT_STARTED', message: 'Start the session before sending a turn.' },
        });
        return;
      }
      endTurn(session);
      record({ type: 'turn.send', sessionId: session.id, runId: line.runId, prompt: line.prompt });
      runTurn(session, line).catch((error) => {
        emit(session, 'error', { code: 'STAND_IN_FAILED', message: String(error) }, line.runId);
      });
      return;
    case 'turn.cancel': {
      const turn = session && endTurn(session);
      if (turn) {
        emit(session, 'turn.completed', { stopReason: 'cancelled', summary: 'Stopped.' }, turn.runId);
        reportState(session, 'idle');
      }
      return;
    }
    case 'turn.inject':
      if (session) emit(session, 'input.injected', { messageId: line.messageId, text: line.prompt }, line.runId);
      return;
    case 'tool.result':
      settle(line.requestId, line.output ?? null);
      return;
    case 'answer':
      settle(line.requestId, { ok: true, answer: line.answer });
      return;
    case 'host.control.result':
      settle(line.controlId, line.output ?? null);
      return;
    case 'host.ping':
      write({ type: 'host.pong', payload: { pingId: line.pingId } });
      return;
    default:
      // session.prepare, session.select, session.state.ack: nothing to do here.
      return;
  }
}

const input = readline.createInterface({ input: process.stdin, crlfDelay: Infinity });
input.on('line', (text) => {
  let line;
  try {
    line = JSON.parse(text);
  } catch {
    process.stderr.write('stand-in sidecar: ignored a line that is not JSON\n');
    return;
  }
  handle(line);
});
// The desktop closes our input when it lets go of us.
input.on('close', () => process.exit(0));
process.stderr.write(`stand-in sidecar ready (runtime ${process.env.CORVI_HARNESS_RUNTIME ?? 'unknown'})\n`);

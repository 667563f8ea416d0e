// A scriptable stand-in for the harness sidecar in tests. It keeps a journal
// of what it receives and misbehaves on request.
//
// The script comes from the environment variable FAKE_SIDECAR as JSON:
//   journal: path        every received line is appended as {"bytes", "line"}
//                        ("line" only below 64 KiB); the first entry is
//                        {"argv", "cwd", "env"} with the CORVI_ variables
//   exitOnStart: code    exit at once with this code
//   onStart: [raw]       lines written to stdout at start
//   stderr: [text]       lines written to stderr at start
//   gate: path           a "!stream" that has written its last piece ends only
//                        once a file is at this path
//   pictures: path       the folder of the images "!turn NAME" generates
//
// "session.start" answers "session.ready". "turn.send" runs the turn its
// prompt names:
//   !emit [event]        writes each event; in its text "$SESSION", "$RUN" and
//                        "\"$GEN\"" become the session, the run and the generation
//   !raw [text]          writes each text as a line, with the same replacements
//   !big n               writes an "assistant.delta" line of exactly n bytes, line feed included
//   !flood n             writes n "assistant.delta" events in one go
//   !stream n rate [k [p]]  writes n "assistant.delta" events of one message
//                        (its id "$RUN-answer", as every turn's answer is a
//                        message of its own), rate a second (0: as fast as
//                        the pipe takes them), then "assistant.message" of
//                        their text and "turn.completed"; with k, after every
//                        k pieces also a progress report of one running tool
//                        call and of one subagent; with p, a blank line after
//                        every p pieces (paragraphs, as a model writes them;
//                        without, the answer is one paragraph); a
//                        "turn.cancel" of its session ends it with a
//                        cancelled "turn.completed"
//   !turn n [name]       a day's ordinary turn, streamed: the SDK session named
//                        ("session.updated"), an answer in Markdown (a list, a
//                        code block) in about 50 "assistant.delta" pieces that
//                        opens with "Turn n:", a finished "get_project_info"
//                        call, with a name a finished "generate_image" call
//                        of that file of the "pictures" folder (a 768×768
//                        PNG the fake draws there) and a finished
//                        "deliver_files" call handing it over, then the whole
//                        answer, its usage and "turn.completed"
//   !exit code           exits
//   !busy                spins for ever, reading nothing more
//   !deaf                answers one more ping, then reads on but answers none
//   !close-stdout        closes stdout and keeps running
//   !stop-reading        reads nothing more and keeps running
//   anything else        a client tool turn: "tool.invoke" of "$RUN-ui" without
//                        a target; its "tool.result" completes the turn
// "host.ping" answers "host.pong" with its "pingId" and is not journaled.
// The fake exits when its input ends.

import { appendFileSync, closeSync, existsSync, writeFileSync } from 'node:fs';
import readline from 'node:readline';
import { crc32, deflateSync } from 'node:zlib';

const script = process.env.FAKE_SIDECAR ? JSON.parse(process.env.FAKE_SIDECAR) : {};
const record = (entry) => script.journal && appendFileSync(script.journal, `${JSON.stringify(entry)}\n`);
const write = (text) => process.stdout.write(`${text}\n`);

const env = Object.fromEntries(Object.entries(process.env).filter(([name]) => name.startsWith('CORVI_')));
record({ argv: process.argv.slice(1), cwd: process.cwd(), env });
for (const line of script.stderr ?? []) process.stderr.write(`${line}\n`);
if (script.exitOnStart !== undefined) process.exit(script.exitOnStart);
for (const line of script.onStart ?? []) write(line);

const generations = new Map(); // session id -> generation of its last start
const waiting = new Map(); // request id -> { sessionId, runId }

const fill = (text, line) =>
  text
    .replaceAll('"$GEN"', String(generations.get(line.sessionId) ?? line.generation ?? 0))
    .replaceAll('$SESSION', line.sessionId)
    .replaceAll('$RUN', line.runId ?? '');

const event = (sessionId, type, payload, runId) => {
  const out = { type, sessionId, generation: generations.get(sessionId) ?? 0, payload };
  if (runId !== undefined) out.runId = runId;
  return JSON.stringify(out);
};

const streams = new Map(); // session id -> { cancelled } of its running stream

async function stream(line, count, rate, every, paragraph) {
  const own = { cancelled: false };
  streams.set(line.sessionId, own);
  const messageId = `${line.runId}-answer`;
  const text = (i) => (paragraph > 0 && (i + 1) % paragraph === 0 ? `piece ${i} \n\n` : `piece ${i} `);
  const piece = (i) => event(line.sessionId, 'assistant.delta', { delta: text(i), messageId }, line.runId);
  const callId = `${line.runId}-render`;
  const agent = { id: `${line.runId}-agent`, agentType: 'general', task: 'Look at the layers', startedAt: new Date().toISOString() };
  const progress = (i) => [
    event(line.sessionId, 'client_tool.progress', { requestId: callId, event: { type: 'tool.progress', callId, progress: i / count } }, line.runId),
    event(line.sessionId, 'subagent.progress', { ...agent, status: 'running', currentTool: `step ${i}` }, line.runId),
  ];
  if (every > 0) {
    write(event(line.sessionId, 'tool.started', { toolCallId: callId, toolName: 'render_preview' }, line.runId));
    write(event(line.sessionId, 'subagent.started', { ...agent, status: 'running' }, line.runId));
  }
  const started = Date.now();
  for (let i = 0; i < count && !own.cancelled; ) {
    if (rate > 0) {
      const wait = started + (i * 1000) / rate - Date.now();
      if (wait > 0) await new Promise((resolve) => setTimeout(resolve, wait));
    }
    // Whatever is due goes in one write; a full pipe is waited for.
    const due = rate > 0 ? Math.min(count, Math.floor(((Date.now() - started) * rate) / 1000) + 1) : Math.min(count, i + 1000);
    const lines = [];
    for (; i < due; ++i) {
      lines.push(piece(i));
      if (every > 0 && (i + 1) % every === 0) lines.push(...progress(i));
    }
    if (lines.length === 0) continue;
    if (!process.stdout.write(`${lines.join('\n')}\n`)) await new Promise((resolve) => process.stdout.once('drain', resolve));
    // A flood still lets the input be read between writes, so a cancel is heard.
    if (rate === 0) await new Promise((resolve) => setImmediate(resolve));
  }
  while (script.gate && !own.cancelled && !existsSync(script.gate)) await new Promise((resolve) => setTimeout(resolve, 20));
  if (streams.get(line.sessionId) === own) streams.delete(line.sessionId);
  if (own.cancelled) return write(event(line.sessionId, 'turn.completed', { stopReason: 'cancelled' }, line.runId));
  if (every > 0) {
    write(event(line.sessionId, 'tool.completed', { toolCallId: callId, toolName: 'render_preview', output: { ok: true } }, line.runId));
    write(event(line.sessionId, 'subagent.completed', { ...agent, status: 'completed', completedAt: new Date().toISOString() }, line.runId));
  }
  let answer = '';
  for (let i = 0; i < count; ++i) answer += text(i);
  write(event(line.sessionId, 'assistant.message', { text: answer, messageId }, line.runId));
  write(event(line.sessionId, 'turn.completed', { stopReason: 'end_turn' }, line.runId));
}

// The answer of "!turn": the turn's number and its run id make each text its own.
const ordinaryAnswer = (number, runId) =>
  [
    `Turn ${number}: here is the plan for run ${runId}.`,
    '',
    '1. **Title** fades in over half a second, then holds until the cut.',
    '2. **Lower third** slides from the left with an ease-out of 0.4 s.',
    '3. The `background` layer gets a slow push-in of 4 % over the shot.',
    '',
    '```js',
    "const title = app.project.activeItem.layer('Title');",
    "title.opacity.setValueAtTime(0, 0);",
    "title.opacity.setValueAtTime(0.5, 100);",
    '```',
    '',
    'Tell me if the timing should follow the music instead; I can key it to the beat markers.',
  ].join('\n');

// A 768×768 PNG of a gradient with grain, different for each seed.
function drawPicture(file, seed) {
  const side = 768;
  const rows = Buffer.alloc((side * 3 + 1) * side);
  let noise = seed * 2654435761;
  for (let y = 0, at = 0; y < side; ++y) {
    rows[at++] = 0;
    for (let x = 0; x < side; ++x) {
      noise = (noise * 1103515245 + 12345) >>> 0;
      const grain = (noise >>> 24) & 15;
      rows[at++] = (x / 3 + seed * 40 + grain) & 255;
      rows[at++] = (y / 3 + grain) & 255;
      rows[at++] = ((x + y) / 6 + 90 + grain) & 255;
    }
  }
  const chunk = (type, data) => {
    const length = Buffer.alloc(4);
    length.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type, 'latin1'), data]);
    const sum = Buffer.alloc(4);
    sum.writeUInt32BE(crc32(body));
    return Buffer.concat([length, body, sum]);
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(side, 0);
  header.writeUInt32BE(side, 4);
  header.set([8, 2, 0, 0, 0], 8);
  const signature = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  writeFileSync(file, Buffer.concat([signature, chunk('IHDR', header), chunk('IDAT', deflateSync(rows)), chunk('IEND', Buffer.alloc(0))]));
}

async function ordinaryTurn(line, number, picture) {
  const { sessionId, runId } = line;
  const send = (type, payload) => write(event(sessionId, type, payload, runId));
  send('session.updated', { sdkSessionId: `sdk-${sessionId}` });
  const text = ordinaryAnswer(number, runId);
  const messageId = `${runId}-answer`;
  const words = text.split(/(?<= )/);
  const half = Math.floor(words.length / 2);
  const streamWords = async (from, to) => {
    for (let i = from; i < to; i += 2) {
      send('assistant.delta', { messageId, delta: words.slice(i, Math.min(i + 2, to)).join('') });
      await new Promise((resolve) => setTimeout(resolve, 5));
    }
  };
  await streamWords(0, half);
  const call = (toolName, args, output) => {
    const toolCallId = `${runId}-${toolName}`;
    send('tool.started', { toolCallId, toolName, arguments: args });
    send('tool.completed', { toolCallId, toolName, arguments: args, output });
  };
  call('get_project_info', {}, {
    ok: true,
    data: { projectName: 'Title sequence.aep', compositions: [{ id: 1, name: 'Main', duration: 12, layers: 6 }] },
  });
  if (picture && script.pictures) {
    const file = `${script.pictures}/${picture}`;
    if (!existsSync(file)) drawPicture(file, Number(number) || 0);
    call('generate_image', { prompt: 'A soft gradient backdrop for the title', size: '768x768' }, {
      ok: true,
      data: { path: file, width: 768, height: 768, model: 'corvi-image', prompt: 'A soft gradient backdrop for the title' },
    });
    call('deliver_files', { paths: [file] }, { ok: true, data: { files: [{ path: file, kind: 'image' }] } });
  }
  await streamWords(half, words.length);
  send('assistant.message', { messageId, text });
  send('usage', { inputTokens: line.prompt.length, outputTokens: text.length });
  send('turn.completed', { stopReason: 'end_turn', summary: text });
}

function turn(line) {
  // The composer's prompt can end in blank lines.
  const [command, ...rest] = line.prompt.trimEnd().split(' ');
  const argument = rest.join(' ');
  switch (command) {
    case '!emit':
      for (const entry of JSON.parse(argument)) write(fill(JSON.stringify(entry), line));
      return;
    case '!raw':
      for (const text of JSON.parse(argument)) write(fill(text, line));
      return;
    case '!big': {
      const base = event(line.sessionId, 'assistant.delta', { delta: '' }, line.runId);
      const padding = Number(argument) - base.length - 1;
      write(event(line.sessionId, 'assistant.delta', { delta: 'x'.repeat(padding) }, line.runId));
      return;
    }
    case '!flood': {
      const lines = [];
      for (let i = 0; i < Number(argument); ++i)
        lines.push(event(line.sessionId, 'assistant.delta', { delta: `piece ${i} `, messageId: `${line.runId}-answer` }, line.runId));
      process.stdout.write(`${lines.join('\n')}\n`);
      return;
    }
    case '!stream': {
      // What the window adds to a prompt after its first line is no argument.
      const [count, rate, every = 0, paragraph = 0] = argument.split('\n')[0].trim().split(' ').map(Number);
      stream(line, count, rate, every, paragraph);
      return;
    }
    case '!turn': {
      const [number, picture] = argument.split(' ');
      ordinaryTurn(line, number, picture);
      return;
    }
    case '!exit':
      process.exit(Number(argument));
    case '!busy':
      for (;;);
    case '!deaf':
      deaf = 'after the next';
      return;
    case '!close-stdout':
      closeSync(1);
      setInterval(() => {}, 1000);
      return;
    case '!stop-reading':
      input.close();
      process.stdin.pause();
      setInterval(() => {}, 1000);
      return;
    default: {
      const requestId = `${line.runId}-ui`;
      waiting.set(requestId, { sessionId: line.sessionId, runId: line.runId });
      write(event(line.sessionId, 'assistant.delta', { delta: 'Working on it.' }, line.runId));
      write(event(line.sessionId, 'tool.invoke', { requestId, toolName: 'show_notice', arguments: {} }, line.runId));
    }
  }
}

let stopped = false;
let deaf = false;
const input = readline.createInterface({ input: process.stdin, crlfDelay: Infinity });
input.on('line', (text) => {
  if (stopped) return;
  const line = JSON.parse(text);
  if (line.type === 'host.ping') {
    if (deaf !== true) write(JSON.stringify({ type: 'host.pong', payload: { pingId: line.pingId } }));
    if (deaf) deaf = true;
    return;
  }
  record({ bytes: Buffer.byteLength(text), line: text.length < 65536 ? text : undefined });
  if (line.type === 'session.start') {
    generations.set(line.config.sessionId, line.generation);
    write(event(line.config.sessionId, 'session.ready', {}));
  } else if (line.type === 'turn.send') {
    if (line.prompt === '!stop-reading') stopped = true;
    turn(line);
  } else if (line.type === 'turn.cancel' && streams.has(line.sessionId)) {
    streams.get(line.sessionId).cancelled = true;
  } else if (line.type === 'tool.result' && waiting.has(line.requestId)) {
    const { sessionId, runId } = waiting.get(line.requestId);
    waiting.delete(line.requestId);
    write(event(sessionId, 'turn.completed', { stopReason: 'end_turn', output: line.output }, runId));
  }
});
input.on('close', () => {
  if (!stopped) process.exit(0);
});

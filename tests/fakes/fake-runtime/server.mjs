// A scriptable stand-in for the Corvi Runtime in tests: a real MCP server on
// the SDK, with a thin layer in front of it that records every line it
// receives and misbehaves on request.
//
// The script comes from the environment variable FAKE_RUNTIME as JSON:
//   startupStderr: [text]      lines written to stderr at start
//   exitOnStart: code          exit with this code right after the stderr lines
//   exitAfterMs: ms            exit with code 0 this long after "initialize"
//   silentMethods: [method]    requests never answered (nor passed to the SDK)
//   ignoreCancel: bool         "notifications/cancelled" is recorded, not obeyed
//   ignoreStdinClose: bool     keep running when stdin closes
//   tools: [tool]              the tool list (default: the built-in tools)
//   pageSize: n                tools per "tools/list" page
//   endlessPages: bool         every page holds all the tools and names a next page
//   failPage: n                page n (1-based) answers a JSON-RPC error
//   pages: [result]            raw "tools/list" results: the first request gets
//                              pages[0], cursor "p<i>" gets pages[i]
//   answers: {tool: result}    "tools/call" of that tool answers the result as it is
//   chatter: [line]            written raw to stdout before every "tools/call"
//                              answer: notifications, requests of our own
//
// Methods under "test/" never reach the SDK:
//   test/journal               answers {lines}: every line received so far
//   test/echo                  answers {params} (params as received, null kept)
//   test/reply {raw}           writes raw with every "$ID" replaced by the id
//   test/silent                never answered
//   test/emit {lines, stderr}  writes the lines raw to stdout (or stderr), then
//                              answers {} when it was a request
//   test/big {bytes}           writes a notification padded with blanks to exactly
//                              that many bytes (line feed included), then answers {}
//   test/stderr {count, length, prefix}
//                              writes count stderr lines of length characters
//   test/exit {code, signal}   exits, or kills itself with the signal
//   test/busy                  spins for ever, reading nothing more
//
// Tools: echo (answers its arguments and _meta in an envelope), sleep {ms}
// (answers after ms; writes "sleep started <id>" to stderr first), result
// {result} (answers the given tools/call result as it is), rpc_error {code,
// message, data}, exit {code}.

import { PassThrough } from 'node:stream';

const script = process.env.FAKE_RUNTIME ? JSON.parse(process.env.FAKE_RUNTIME) : {};

// Before the SDK loads, so these come as early as they can.
for (const line of script.startupStderr ?? []) process.stderr.write(`${line}\n`);
if (script.exitOnStart !== undefined) process.exit(script.exitOnStart);

const { Server } = await import('@modelcontextprotocol/sdk/server/index.js');
const { StdioServerTransport } = await import('@modelcontextprotocol/sdk/server/stdio.js');
const { CallToolRequestSchema, ListToolsRequestSchema, McpError } = await import('@modelcontextprotocol/sdk/types.js');

const journal = [];
const writeLine = (value) => process.stdout.write(`${typeof value === 'string' ? value : JSON.stringify(value)}\n`);
const answer = (id, result) => writeLine({ jsonrpc: '2.0', id, result });

const builtinTools = [
  { name: 'echo', description: 'Answers its arguments.', inputSchema: { type: 'object' } },
  { name: 'sleep', description: 'Answers after a delay.', inputSchema: { type: 'object' } },
  { name: 'result', description: 'Answers the result it is given.', inputSchema: { type: 'object' } },
  { name: 'rpc_error', description: 'Answers a JSON-RPC error.', inputSchema: { type: 'object' } },
  { name: 'exit', description: 'Ends the process.', inputSchema: { type: 'object' } },
];

const server = new Server({ name: 'fake-runtime', version: '9.8.7' }, { capabilities: { tools: {} } });

server.setRequestHandler(ListToolsRequestSchema, async (request) => {
  const tools = script.tools ?? builtinTools;
  const cursor = request.params?.cursor;
  const page = cursor === undefined ? 0 : Number(cursor.slice(1));
  if (script.pages) return script.pages[page];
  if (script.failPage === page + 1) throw new McpError(-32603, `page ${page + 1} failed`);
  if (script.endlessPages) return { tools, nextCursor: `p${page + 1}` };
  const size = script.pageSize ?? (tools.length || 1);
  const slice = tools.slice(page * size, (page + 1) * size);
  return (page + 1) * size < tools.length ? { tools: slice, nextCursor: `p${page + 1}` } : { tools: slice };
});

const envelope = (toolName, data) => {
  const value = { ok: true, toolName, summary: `${toolName} done`, data };
  return { structuredContent: value, content: [{ type: 'text', text: JSON.stringify(value) }] };
};

const sleep = (ms, signal) =>
  new Promise((resolve) => {
    const timer = setTimeout(resolve, ms);
    signal?.addEventListener('abort', () => {
      clearTimeout(timer);
      resolve();
    });
  });

server.setRequestHandler(CallToolRequestSchema, async (request, extra) => {
  const { name, arguments: args = {}, _meta } = request.params;
  for (const line of script.chatter ?? []) writeLine(line);
  if (script.answers?.[name] !== undefined) return script.answers[name];
  switch (name) {
    case 'echo':
      return envelope('echo', { arguments: args, meta: _meta ?? null });
    case 'sleep':
      process.stderr.write(`sleep started ${extra.requestId}\n`);
      await sleep(args.ms ?? 0, script.ignoreCancel ? undefined : extra.signal);
      return envelope('sleep', { sleptMs: args.ms ?? 0 });
    case 'result':
      return args.result;
    case 'rpc_error':
      throw new McpError(args.code, args.message, args.data);
    case 'exit':
      process.exit(args.code ?? 0);
      break;
    default:
      throw new McpError(-32602, `Unknown tool: ${name}`);
  }
});

// Handles one "test/" message; true when it was one.
function testMethod(message) {
  const { id, method, params } = message;
  const reply = (result) => id !== undefined && answer(id, result);
  switch (method) {
    case 'test/journal':
      reply({ lines: journal });
      return true;
    case 'test/echo':
      reply({ params: 'params' in message ? params : 'absent' });
      return true;
    case 'test/reply':
      writeLine(params.raw.replaceAll('$ID', JSON.stringify(id)));
      return true;
    case 'test/silent':
      return true;
    case 'test/busy':
      for (;;);
    case 'test/emit':
      for (const line of params.lines) (params.stderr ? process.stderr : process.stdout).write(`${line}\n`);
      reply({});
      return true;
    case 'test/big': {
      // Padded with blanks, which the reader strips after taking the whole line.
      const note = '{"jsonrpc":"2.0","method":"notifications/progress"}';
      writeLine(note + ' '.repeat(params.bytes - note.length - 1));
      reply({});
      return true;
    }
    case 'test/stderr':
      for (let i = 1; i <= params.count; i++) {
        const text = `${params.prefix ?? 'line'} ${i} `;
        process.stderr.write(`${text.padEnd(params.length ?? text.length, 'e')}\n`);
      }
      reply({});
      return true;
    case 'test/exit':
      if (params?.signal) process.kill(process.pid, params.signal);
      else process.exit(params?.code ?? 0);
      return true;
    default:
      return false;
  }
}

// Every line is recorded, "test/" methods and scripted misbehaviour are
// handled here, and the rest goes on to the SDK.
const toSdk = new PassThrough();
let pending = '';
process.stdin.on('data', (chunk) => {
  pending += chunk.toString('utf8');
  let end;
  while ((end = pending.indexOf('\n')) >= 0) {
    const line = pending.slice(0, end);
    pending = pending.slice(end + 1);
    journal.push(line);
    let message;
    try {
      message = JSON.parse(line);
    } catch {
      continue;
    }
    if (typeof message !== 'object' || message === null) continue;
    if (typeof message.method !== 'string') continue; // answers to our raw requests
    if (testMethod(message)) continue;
    if (message.id !== undefined && (script.silentMethods ?? []).includes(message.method)) continue;
    if (message.method === 'notifications/cancelled' && script.ignoreCancel) continue;
    if (message.method === 'initialize' && script.exitAfterMs !== undefined) {
      setTimeout(() => process.exit(0), script.exitAfterMs);
    }
    toSdk.write(`${line}\n`);
  }
});
process.stdin.on('end', () => {
  if (script.ignoreStdinClose) setInterval(() => {}, 1 << 30);
  else process.exit(0);
});

server.onerror = () => {};
await server.connect(new StdioServerTransport(toSdk, process.stdout));

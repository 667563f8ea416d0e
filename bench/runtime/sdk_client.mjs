// The peer of the runtime benchmark: the MCP SDK's own client calling the
// stand-in runtime, timed inside this process. It takes the SDK from the
// stand-in's node_modules, so both sides run the same SDK build.
//
//   node sdk_client.mjs <stand-in folder>
//
// Prints "ready" once the handshake is done, then answers commands read from
// stdin, one line each:
//   roundtrip N     N calls one after another; prints their times in ns as a JSON array
//   flight N K      N calls with K in flight; prints the total time in ns

import { createRequire } from 'node:module';
import path from 'node:path';
import readline from 'node:readline';

const standIn = path.resolve(process.argv[2]);
const require = createRequire(path.join(standIn, 'package.json'));
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = require('@modelcontextprotocol/sdk/client/stdio.js');

const client = new Client({ name: 'corvi-bench-peer', version: '0.10.0' });
await client.connect(
  new StdioClientTransport({
    command: process.execPath,
    args: [path.join(standIn, 'src/runtime/main.js')],
    cwd: standIn,
    stderr: 'ignore',
  }),
);

const call = () => client.callTool({ name: 'get_project_info', arguments: {} });

async function roundtrip(count) {
  const times = [];
  for (let i = 0; i < count; i++) {
    const start = process.hrtime.bigint();
    await call();
    times.push(Number(process.hrtime.bigint() - start));
  }
  return times;
}

async function flight(count, width) {
  let left = count;
  const worker = async () => {
    while (left > 0) {
      left -= 1;
      await call();
    }
  };
  const start = process.hrtime.bigint();
  await Promise.all(Array.from({ length: width }, worker));
  return Number(process.hrtime.bigint() - start);
}

process.stdout.write('ready\n');
for await (const line of readline.createInterface({ input: process.stdin })) {
  const [command, n, k] = line.trim().split(/\s+/);
  const result = command === 'roundtrip' ? await roundtrip(Number(n)) : await flight(Number(n), Number(k));
  process.stdout.write(`${JSON.stringify(result)}\n`);
}
await client.close();

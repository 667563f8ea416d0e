// The peer of the server-sent-events benchmark: eventsource-parser fed the
// same bytes in the same chunks, through TextDecoder as a browser would.
// Usage: node sse_peer.mjs stream|single|single2
// Prints one JSON line: {"ns", "events", "peakRssKiB"}.
import { createParser } from 'eventsource-parser';
import { makeSingle, makeStream } from './sse_input.mjs';

const cases = {
  stream: () => [makeStream(100 * 1024 * 1024), 16 * 1024],
  single: () => [makeSingle(8 * 1024 * 1024), 1460],
};
const [input, chunk] = cases[process.argv[2]]();
const before = process.resourceUsage().maxRSS;

let events = 0;
const parser = createParser({ onEvent: (event) => { events += 1; } });
const decoder = new TextDecoder();
const start = process.hrtime.bigint();
for (let at = 0; at < input.length; at += chunk) {
  parser.feed(decoder.decode(input.subarray(at, at + chunk), { stream: true }));
}
parser.feed(decoder.decode());
parser.reset({ consume: true });
const ns = Number(process.hrtime.bigint() - start);
const peakRssKiB = process.resourceUsage().maxRSS - before;
console.log(JSON.stringify({ ns, events, peakRssKiB }));

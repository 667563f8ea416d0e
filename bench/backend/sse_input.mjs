// The benchmark's input, byte for byte the same as sse_bench.cpp builds.
const encoder = new TextEncoder();

// Delta events of a streamed reply, cut off at `bytes`.
export function makeStream(bytes) {
  const out = new Uint8Array(bytes);
  let at = 0;
  for (let sequence = 0; at < bytes; sequence++) {
    const block = encoder.encode(
      `event: response.output_text.delta\ndata: {"delta":"Corvi streams a reply \u2014 \u6d41\u5f0f\u56de\u590d ${sequence}",` +
        `"sequence":${sequence},"type":"response.output_text.delta"}\n\n`);
    out.set(block.subarray(0, Math.min(block.length, bytes - at)), at);
    at += block.length;
  }
  return out;
}

// One event whose data line holds `bytes` letters.
export function makeSingle(bytes) {
  return encoder.encode(`data: "${'x'.repeat(bytes)}"\n\n`);
}

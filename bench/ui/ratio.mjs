// Median time of a case over rounds, and the "ours/peer" line every interface
// benchmark prints.
export function medianMs(rounds, run, repeat) {
  const samples = [];
  for (let round = 0; round < rounds; round += 1) {
    const start = process.hrtime.bigint();
    for (let n = 0; n < repeat; n += 1) run();
    samples.push(Number(process.hrtime.bigint() - start) / 1e6 / repeat);
  }
  samples.sort((a, b) => a - b);
  return samples[Math.floor(samples.length / 2)];
}

export function report(name, ours, peer) {
  console.log(`${name}: ours/peer = ${(ours / peer).toFixed(2)} (ours ${ours.toFixed(3)} ms, peer ${peer.toFixed(3)} ms)`);
}

// Three-way merge of a long memory note (what every memory sync pass runs on
// a note changed on both sides). Cases, each "ours" against a "peer" measured
// in the same run:
//   - the line merge against the last synced base (order and repeated lines
//     kept) on a 5,000-line note with edits on both sides, against a
//     set-based merge that keeps each distinct line once;
//   - the same merge at 5,000 lines against 500 lines (how it grows).
// Prints "<case>: ours/peer = X.XX (ours …, peer …)".
//
//   node bench/ui/memoryMerge.mjs [rounds]
import { loadUiModule } from './loadModule.mjs';
import { medianMs, report } from './ratio.mjs';

const rounds = Number(process.argv[2] ?? 7);
const { mergeLines, splitLines } = await loadUiModule('src/stores/lineMerge.ts');

// Distinct lines once each, local before remote; base lines removed on either side dropped.
function setMerge(base, local, remote) {
  const [b, l, r] = [base, local, remote].map((text) => splitLines(text));
  const inBase = new Set(b);
  const inLocal = new Set(l);
  const inRemote = new Set(r);
  const seen = new Set();
  const kept = [];
  for (const line of [...l, ...r]) {
    if (seen.has(line)) continue;
    seen.add(line);
    if (!inBase.has(line) || (inLocal.has(line) && inRemote.has(line))) kept.push(line);
  }
  return kept.join('\n');
}

// A note of `count` lines, a local copy with every 50th line edited and a
// remote copy with lines appended and every 70th line removed.
function note(count) {
  const base = Array.from({ length: count }, (_, n) => (n % 10 === 0 ? '' : `- note ${n}: keep the comp names short`));
  const local = base.map((line, n) => (n % 50 === 25 ? `${line} (edited)` : line));
  const remote = [...base.filter((_, n) => n % 70 !== 35), ...Array.from({ length: 20 }, (_, n) => `- added ${n}`)];
  return [base, local, remote].map((lines) => lines.join('\n'));
}

const time = (run, repeat) => medianMs(rounds, run, repeat);

const large = note(5000);
const small = note(500);
report('three-way merge vs set merge, 5,000 lines', time(() => mergeLines(...large), 5), time(() => setMerge(...large), 5));
report('three-way merge, 5,000 lines vs 500 lines', time(() => mergeLines(...large), 5), time(() => mergeLines(...small), 5));

// Three-way merge of texts by lines against the last synced base. Order and
// repeated lines (blank ones too) survive; where both sides changed the same
// region, both versions are kept, local first, with the lines they share
// written once.

export function splitLines(text: string): string[] {
  return text === '' ? [] : text.replace(/\r\n/g, '\n').split('\n');
}

// Beyond this many table cells a region without unique anchors is treated as
// wholly changed rather than paying quadratic time and memory for it.
const MAX_TABLE_CELLS = 1_000_000;

// Longest common subsequence of a[a0..a1) and b[b0..b1) by table; pairs in order.
function tableMatches(a: readonly string[], b: readonly string[], a0: number, a1: number, b0: number, b1: number) {
  const n = a1 - a0;
  const m = b1 - b0;
  const pairs: [number, number][] = [];
  if (n === 0 || m === 0 || (n + 1) * (m + 1) > MAX_TABLE_CELLS) return pairs;
  const width = m + 1;
  const lengths = new Uint32Array((n + 1) * width);
  const cell = (i: number, j: number) => lengths[i * width + j] ?? 0;
  for (let i = n - 1; i >= 0; i -= 1) {
    for (let j = m - 1; j >= 0; j -= 1) {
      lengths[i * width + j] = a[a0 + i] === b[b0 + j] ? cell(i + 1, j + 1) + 1 : Math.max(cell(i + 1, j), cell(i, j + 1));
    }
  }
  let i = 0;
  let j = 0;
  while (i < n && j < m) {
    if (a[a0 + i] === b[b0 + j]) {
      pairs.push([a0 + i, b0 + j]);
      i += 1;
      j += 1;
    } else if (cell(i + 1, j) >= cell(i, j + 1)) i += 1;
    else j += 1;
  }
  return pairs;
}

// Lines that occur once in each range, paired, keeping the longest run whose
// order agrees on both sides (patience anchors).
function uniqueAnchors(a: readonly string[], b: readonly string[], a0: number, a1: number, b0: number, b1: number) {
  const count = (lines: readonly string[], from: number, to: number) => {
    const seen = new Map<string, number>();
    for (let index = from; index < to; index += 1) {
      const line = lines[index] as string;
      seen.set(line, seen.has(line) ? -1 : index);
    }
    return seen;
  };
  const inA = count(a, a0, a1);
  const inB = count(b, b0, b1);
  const candidates: [number, number][] = [];
  for (const [line, ai] of inA) {
    const bi = inB.get(line);
    if (ai >= 0 && bi !== undefined && bi >= 0) candidates.push([ai, bi]);
  }
  candidates.sort((x, y) => x[0] - y[0]);
  // Longest increasing run of b positions (patience sorting).
  const tails: number[] = [];
  const previous: number[] = [];
  for (let index = 0; index < candidates.length; index += 1) {
    const bi = (candidates[index] as [number, number])[1];
    let low = 0;
    let high = tails.length;
    while (low < high) {
      const mid = (low + high) >> 1;
      if ((candidates[tails[mid] as number] as [number, number])[1] < bi) low = mid + 1;
      else high = mid;
    }
    previous[index] = low > 0 ? (tails[low - 1] as number) : -1;
    tails[low] = index;
  }
  const anchors: [number, number][] = [];
  for (let index = tails.at(-1) ?? -1; index >= 0; index = previous[index] as number)
    anchors.push(candidates[index] as [number, number]);
  return anchors.reverse();
}

// Pairs of equal lines (index in `a`, index in `b`) of a common subsequence,
// in order: common ends first, then unique lines as anchors, then a table for
// what lies between them.
function commonLines(a: readonly string[], b: readonly string[]): [number, number][] {
  const pairs: [number, number][] = [];
  const match = (a0: number, a1: number, b0: number, b1: number): void => {
    const head: [number, number][] = [];
    while (a0 < a1 && b0 < b1 && a[a0] === b[b0]) head.push([a0++, b0++]);
    const tail: [number, number][] = [];
    while (a1 > a0 && b1 > b0 && a[a1 - 1] === b[b1 - 1]) tail.push([--a1, --b1]);
    pairs.push(...head);
    if (a0 < a1 && b0 < b1) {
      const anchors = uniqueAnchors(a, b, a0, a1, b0, b1);
      if (anchors.length === 0) pairs.push(...tableMatches(a, b, a0, a1, b0, b1));
      else {
        let [ai, bi] = [a0, b0];
        for (const [ax, bx] of anchors) {
          match(ai, ax, bi, bx);
          pairs.push([ax, bx]);
          [ai, bi] = [ax + 1, bx + 1];
        }
        match(ai, a1, bi, b1);
      }
    }
    pairs.push(...tail.reverse());
  };
  match(0, a.length, 0, b.length);
  return pairs;
}

const sameLines = (a: readonly string[], b: readonly string[]) =>
  a.length === b.length && a.every((line, index) => line === b[index]);

// Both sides changed one region: shared lines once, and between them the
// local lines before the remote ones.
function keepBoth(local: readonly string[], remote: readonly string[]): string[] {
  const out: string[] = [];
  let l = 0;
  let r = 0;
  for (const [li, ri] of [...commonLines(local, remote), [local.length, remote.length] as [number, number]]) {
    out.push(...local.slice(l, li), ...remote.slice(r, ri));
    if (li < local.length) out.push(local[li] as string);
    l = li + 1;
    r = ri + 1;
  }
  return out;
}

function resolve(base: readonly string[], local: readonly string[], remote: readonly string[]): string[] {
  if (sameLines(local, base)) return [...remote];
  if (sameLines(remote, base) || sameLines(local, remote)) return [...local];
  return keepBoth(local, remote);
}

export function mergeLines(base: string | null | undefined, local: string, remote: string): string {
  const baseLines = splitLines(base ?? '');
  const localLines = splitLines(local);
  const remoteLines = splitLines(remote);
  // Where each base line stands on either side, -1 where that side changed it.
  const positions = (lines: readonly string[]) => {
    const at = new Int32Array(baseLines.length + 1).fill(-1);
    for (const [base, side] of commonLines(baseLines, lines)) at[base] = side;
    at[baseLines.length] = lines.length;
    return at;
  };
  const inLocal = positions(localLines);
  const inRemote = positions(remoteLines);
  const out: string[] = [];
  let b = 0;
  let l = 0;
  let r = 0;
  // Base lines both sides kept unchanged anchor the regions between them.
  for (let index = 0; index <= baseLines.length; index += 1) {
    const li = inLocal[index]!;
    const ri = inRemote[index]!;
    if (li < 0 || ri < 0) continue;
    // Between two neighbouring anchors there is nothing to resolve.
    if (index > b || li > l || ri > r) out.push(...resolve(baseLines.slice(b, index), localLines.slice(l, li), remoteLines.slice(r, ri)));
    if (index < baseLines.length) out.push(baseLines[index] as string);
    b = index + 1;
    l = li + 1;
    r = ri + 1;
  }
  return out.join('\n');
}

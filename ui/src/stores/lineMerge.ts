// Three-way merge of texts by lines against the last synced base. Order and
// repeated lines (blank ones too) survive; where both sides changed the same
// region, both versions are kept, local first, with the lines they share
// written once.

export function splitLines(text: string): string[] {
  return text === '' ? [] : text.replace(/\r\n/g, '\n').split('\n');
}

// Beyond this many table cells a region is treated as wholly changed rather
// than paying quadratic time and memory for it.
const MAX_TABLE_CELLS = 4_000_000;

// Pairs of equal lines (index in `a`, index in `b`) of a longest common
// subsequence, in order.
function commonLines(a: readonly string[], b: readonly string[]): [number, number][] {
  let start = 0;
  while (start < a.length && start < b.length && a[start] === b[start]) start += 1;
  let endA = a.length;
  let endB = b.length;
  while (endA > start && endB > start && a[endA - 1] === b[endB - 1]) {
    endA -= 1;
    endB -= 1;
  }
  const pairs: [number, number][] = [];
  for (let index = 0; index < start; index += 1) pairs.push([index, index]);
  const n = endA - start;
  const m = endB - start;
  if (n > 0 && m > 0 && (n + 1) * (m + 1) <= MAX_TABLE_CELLS) {
    // lengths[i][j]: common length of a[start+i..endA) and b[start+j..endB).
    const width = m + 1;
    const lengths = new Uint32Array((n + 1) * width);
    const cell = (i: number, j: number) => lengths[i * width + j] ?? 0;
    for (let i = n - 1; i >= 0; i -= 1) {
      for (let j = m - 1; j >= 0; j -= 1) {
        lengths[i * width + j] =
          a[start + i] === b[start + j]
            ? cell(i + 1, j + 1) + 1
            : Math.max(cell(i + 1, j), cell(i, j + 1));
      }
    }
    let i = 0;
    let j = 0;
    while (i < n && j < m) {
      if (a[start + i] === b[start + j]) {
        pairs.push([start + i, start + j]);
        i += 1;
        j += 1;
      } else if (cell(i + 1, j) >= cell(i, j + 1)) i += 1;
      else j += 1;
    }
  }
  for (let index = 0; index < a.length - endA; index += 1) pairs.push([endA + index, endB + index]);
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
  const inLocal = new Map(commonLines(baseLines, localLines));
  const inRemote = new Map(commonLines(baseLines, remoteLines));
  const out: string[] = [];
  let b = 0;
  let l = 0;
  let r = 0;
  // Base lines both sides kept unchanged anchor the regions between them.
  for (let index = 0; index <= baseLines.length; index += 1) {
    const li = index === baseLines.length ? localLines.length : inLocal.get(index);
    const ri = index === baseLines.length ? remoteLines.length : inRemote.get(index);
    if (li === undefined || ri === undefined) continue;
    out.push(...resolve(baseLines.slice(b, index), localLines.slice(l, li), remoteLines.slice(r, ri)));
    if (index < baseLines.length) out.push(baseLines[index] as string);
    b = index + 1;
    l = li + 1;
    r = ri + 1;
  }
  return out.join('\n');
}

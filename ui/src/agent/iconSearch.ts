// Finds icons of the Lucide set by English keywords, forgiving partial names
// and small typos: every query word is matched against the hyphen-separated
// parts of each icon and alias name. Each word is compared with each distinct
// part once, and the whole set ranked without a comparison sort, so a query
// costs a few times a plain filter of the names.
import type { IconCollection } from '../foundation/icons';

export const ICON_PREFIX = 'lucide:';

export interface IconMatch {
  name: string;
  matches: boolean;
  score: number;
}

interface IndexedName {
  name: string;
  prefixed: string;
}

interface Index {
  names: IndexedName[];
  // Every distinct hyphen-separated part: most recur across many names
  // ("arrow", "circle"), so a query word is compared with each only once.
  parts: string[];
  // The parts of name n: partIds[partStarts[n]] up to partIds[partStarts[n + 1]].
  partStarts: Uint32Array;
  partIds: Uint32Array;
}

const indexes = new WeakMap<IconCollection, Index>();
const collator = new Intl.Collator('en');

function indexOf(collection: IconCollection): Index {
  let index = indexes.get(collection);
  if (!index) {
    // In name order once, so a stable sort by score keeps ties by name.
    const names = [...Object.keys(collection.icons), ...Object.keys(collection.aliases ?? {})].sort(collator.compare);
    const positions = new Map<string, number>();
    const partAt = (part: string) => {
      let at = positions.get(part);
      if (at === undefined) {
        at = positions.size;
        positions.set(part, at);
      }
      return at;
    };
    const partsOf = names.map((name) => name.split('-').map(partAt));
    const partStarts = new Uint32Array(names.length + 1);
    partsOf.forEach((parts, at) => (partStarts[at + 1] = partStarts[at]! + parts.length));
    index = {
      names: names.map((name) => ({ name, prefixed: ICON_PREFIX + name })),
      parts: [...positions.keys()],
      partStarts,
      partIds: Uint32Array.from(partsOf.flat()),
    };
    indexes.set(collection, index);
  }
  return index;
}

const withoutPrefix = (query: string) => {
  const lower = query.toLowerCase();
  return lower.startsWith(ICON_PREFIX) ? lower.slice(ICON_PREFIX.length) : lower;
};

export function queryTokens(query: string): string[] {
  return withoutPrefix(query)
    .split(/[^a-z0-9]+/)
    .filter((token) => token !== '');
}

// The edit distance by the table, one row of it reused: for words too long
// for the bit masks below.
let row = new Uint16Array(64);

export function editDistance(a: string, b: string): number {
  if (a === b) return 0;
  if (a.length === 0) return b.length;
  if (b.length === 0) return a.length;
  if (row.length <= b.length) row = new Uint16Array(b.length * 2);
  for (let j = 0; j <= b.length; j += 1) row[j] = j;
  for (let i = 1; i <= a.length; i += 1) {
    let diagonal = row[0]!;
    row[0] = i;
    const code = a.charCodeAt(i - 1);
    for (let j = 1; j <= b.length; j += 1) {
      const above = row[j]!;
      const substitute = diagonal + (code === b.charCodeAt(j - 1) ? 0 : 1);
      row[j] = Math.min(substitute, above + 1, row[j - 1]! + 1);
      diagonal = above;
    }
  }
  return row[b.length]!;
}

// A word's edit distance to many parts, a column of the table at a time as
// bits (Myers): the word's positions of each letter as a mask, set up once.
// Words longer than a mask holds take the table row by row.
const MASK_BITS = 31;
function distanceTo(token: string): (part: string) => number {
  if (token.length === 0 || token.length > MASK_BITS) return (part) => editDistance(part, token);
  const positions = new Int32Array(128);
  for (let i = 0; i < token.length; i += 1) positions[token.charCodeAt(i)]! |= 1 << i;
  const last = 1 << (token.length - 1);
  return (part) => {
    let plus = -1;
    let minus = 0;
    let distance = token.length;
    for (let j = 0; j < part.length; j += 1) {
      const code = part.charCodeAt(j);
      const equal = code < 128 ? positions[code]! : 0;
      const vertical = equal | minus;
      const horizontal = ((((equal & plus) + plus) ^ plus) | equal) | 0;
      let horizontalPlus = minus | ~(horizontal | plus);
      let horizontalMinus = plus & horizontal;
      if (horizontalPlus & last) distance += 1;
      else if (horizontalMinus & last) distance -= 1;
      horizontalPlus = (horizontalPlus << 1) | 1;
      horizontalMinus <<= 1;
      plus = horizontalMinus | ~(vertical | horizontalPlus);
      minus = horizontalPlus & vertical;
    }
    return distance;
  };
}

// What matching `token` against one part costs: nothing for the part itself,
// a quarter inside it, else one more than the edit distance.
function partCost(token: string, part: string, distance: (part: string) => number): number {
  if (part === token) return 0;
  if (part.includes(token)) return 0.25;
  return 1 + distance(part);
}

const tokenLimit = (token: string) => 1 + Math.max(1, Math.floor(token.length / 3));

// Every icon and alias name, best first, each marked whether all query
// words matched it. A query without words matches nothing.
export function searchIcons(collection: IconCollection, query: string): IconMatch[] {
  const tokens = queryTokens(query);
  const queryLength = withoutPrefix(query).length;
  const index = indexOf(collection);
  const count = index.names.length;
  const scores = new Float64Array(count);
  for (let at = 0; at < count; at += 1) scores[at] = Math.abs(index.names[at]!.name.length - queryLength) / 1000;
  const matched = new Uint8Array(count).fill(tokens.length > 0 ? 1 : 0);
  // Each word's cost against each distinct part, then a name's cost is that
  // of its cheapest part.
  const costs = new Float64Array(index.parts.length);
  for (const token of tokens) {
    const distance = distanceTo(token);
    for (let part = 0; part < costs.length; part += 1) costs[part] = partCost(token, index.parts[part]!, distance);
    const limit = tokenLimit(token);
    for (let at = 0; at < count; at += 1) {
      let best = Infinity;
      for (let part = index.partStarts[at]!; part < index.partStarts[at + 1]!; part += 1) best = Math.min(best, costs[index.partIds[part]!]!);
      if (best > limit) matched[at] = 0;
      scores[at]! += best;
    }
  }
  return byScore(index.names, scores, matched);
}

// The names ordered by score, ties in name order. Scores take few distinct
// values (whole costs, quarters and a length term), so each name is dealt in
// name order into its score's bucket: a comparison sort of the whole set
// costs more than the search itself.
function byScore(names: readonly IndexedName[], scores: Float64Array, matched: Uint8Array): IconMatch[] {
  const sorted = scores.slice().sort();
  let kinds = 0;
  for (let at = 0; at < sorted.length; at += 1) if (at === 0 || sorted[at] !== sorted[kinds - 1]) sorted[kinds++] = sorted[at]!;
  const ranks = new Uint32Array(scores.length);
  const starts = new Uint32Array(kinds + 1);
  for (let at = 0; at < scores.length; at += 1) {
    const score = scores[at]!;
    let low = 0;
    let high = kinds - 1;
    while (low < high) {
      const middle = (low + high) >> 1;
      if (sorted[middle]! < score) low = middle + 1;
      else high = middle;
    }
    ranks[at] = low;
    starts[low + 1]! += 1;
  }
  for (let rank = 1; rank <= kinds; rank += 1) starts[rank]! += starts[rank - 1]!;
  const ranked = new Array<IconMatch>(scores.length);
  for (let at = 0; at < scores.length; at += 1) {
    ranked[starts[ranks[at]!]!++] = { name: names[at]!.prefixed, matches: matched[at] === 1, score: scores[at]! };
  }
  return ranked;
}

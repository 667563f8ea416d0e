// Finds icons of the Lucide set by English keywords, forgiving partial names
// and small typos: every query word is matched against the hyphen-separated
// parts of each icon and alias name.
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
  // Positions in the index's list of distinct parts.
  parts: number[];
}

interface Index {
  names: IndexedName[];
  // Every distinct hyphen-separated part: most recur across many names
  // ("arrow", "circle"), so a query word is compared with each only once.
  parts: string[];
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
    index = {
      names: names.map((name) => ({ name, prefixed: ICON_PREFIX + name, parts: name.split('-').map(partAt) })),
      parts: [...positions.keys()],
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

// One row of the edit-distance table, reused: the search runs thousands of
// comparisons per query.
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

// What matching `token` against one part costs: nothing for the part itself,
// a quarter inside it, else one more than the edit distance.
function partCost(token: string, part: string): number {
  if (part === token) return 0;
  if (part.includes(token)) return 0.25;
  return 1 + editDistance(part, token);
}

// The cheapest part of a name for `token`; each part's cost is worked out
// once per query (`costs`, NaN until then), and a part whose length
// difference alone already costs more than the best so far is skipped.
function tokenCost(token: string, parts: readonly number[], names: readonly string[], costs: Float64Array): number {
  let best = Infinity;
  for (const at of parts) {
    let cost = costs[at]!;
    if (Number.isNaN(cost)) {
      const part = names[at]!;
      if (part !== token && !part.includes(token) && 1 + Math.abs(part.length - token.length) >= best) continue;
      cost = partCost(token, part);
      costs[at] = cost;
    }
    if (cost === 0) return 0;
    if (cost < best) best = cost;
  }
  return best;
}

const tokenLimit = (token: string) => 1 + Math.max(1, Math.floor(token.length / 3));

// Every icon and alias name, best first, each marked whether all query
// words matched it. A query without words matches nothing.
export function searchIcons(collection: IconCollection, query: string): IconMatch[] {
  const tokens = queryTokens(query);
  const queryLength = withoutPrefix(query).length;
  const limits = tokens.map(tokenLimit);
  const index = indexOf(collection);
  const costs = tokens.map(() => new Float64Array(index.parts.length).fill(Number.NaN));
  const ranked = index.names.map(({ name, prefixed, parts }) => {
    let score = Math.abs(name.length - queryLength) / 1000;
    let matches = tokens.length > 0;
    for (let at = 0; at < tokens.length; at += 1) {
      const cost = tokenCost(tokens[at]!, parts, index.parts, costs[at]!);
      if (cost > limits[at]!) matches = false;
      score += cost;
    }
    return { name: prefixed, matches, score };
  });
  return ranked.sort((a, b) => a.score - b.score);
}

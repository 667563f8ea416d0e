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
  parts: string[];
}

const indexes = new WeakMap<IconCollection, IndexedName[]>();
const collator = new Intl.Collator('en');

function indexOf(collection: IconCollection): IndexedName[] {
  let index = indexes.get(collection);
  if (!index) {
    // In name order once, so a stable sort by score keeps ties by name.
    const names = [...Object.keys(collection.icons), ...Object.keys(collection.aliases ?? {})].sort(collator.compare);
    index = names.map((name) => ({ name, prefixed: ICON_PREFIX + name, parts: name.split('-') }));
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

function tokenCost(token: string, parts: string[]): number {
  let best = Infinity;
  for (const part of parts) {
    if (part === token) return 0;
    if (part.includes(token)) best = 0.25;
    // The length difference bounds the distance from below.
    else if (1 + Math.abs(part.length - token.length) < best) best = Math.min(best, 1 + editDistance(part, token));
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
  const ranked = indexOf(collection).map(({ name, prefixed, parts }) => {
    let score = Math.abs(name.length - queryLength) / 1000;
    let matches = tokens.length > 0;
    for (let at = 0; at < tokens.length; at += 1) {
      const cost = tokenCost(tokens[at]!, parts);
      if (cost > limits[at]!) matches = false;
      score += cost;
    }
    return { name: prefixed, matches, score };
  });
  return ranked.sort((a, b) => a.score - b.score);
}

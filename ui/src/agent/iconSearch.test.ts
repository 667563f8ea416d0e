import { beforeAll, describe, expect, it } from 'vitest';
import { type IconCollection, loadIconCollection } from '../foundation/icons';
import { type IconMatch, queryTokens, searchIcons } from './iconSearch';

let icons: IconCollection;
beforeAll(async () => {
  icons = await loadIconCollection();
});

// The ranking by its definition, with nothing shared or skipped: per word the
// cheapest part of each name (0 for the part itself, a quarter inside it, else
// one more than the edit distance by the full table), plus a thousandth per
// letter of length difference; stable by score over the names in order.
function plainDistance(a: string, b: string): number {
  const table = Array.from({ length: a.length + 1 }, (_, i) => Array.from({ length: b.length + 1 }, (_, j) => (i === 0 ? j : j === 0 ? i : 0)));
  for (let i = 1; i <= a.length; i += 1) {
    for (let j = 1; j <= b.length; j += 1) {
      table[i]![j] = Math.min(table[i - 1]![j - 1]! + (a[i - 1] === b[j - 1] ? 0 : 1), table[i - 1]![j]! + 1, table[i]![j - 1]! + 1);
    }
  }
  return table[a.length]![b.length]!;
}

function plainRanking(query: string): IconMatch[] {
  const tokens = queryTokens(query);
  const lower = query.toLowerCase();
  const queryLength = (lower.startsWith('lucide:') ? lower.slice(7) : lower).length;
  const names = [...Object.keys(icons.icons), ...Object.keys(icons.aliases ?? {})].sort(new Intl.Collator('en').compare);
  return names
    .map((name) => {
      let score = Math.abs(name.length - queryLength) / 1000;
      let matches = tokens.length > 0;
      for (const token of tokens) {
        const cost = Math.min(
          ...name.split('-').map((part) => (part === token ? 0 : part.includes(token) ? 0.25 : 1 + plainDistance(part, token))),
        );
        if (cost > 1 + Math.max(1, Math.floor(token.length / 3))) matches = false;
        score += cost;
      }
      return { name: `lucide:${name}`, matches, score };
    })
    .sort((a, b) => a.score - b.score);
}

describe('icon search ranking', () => {
  it.each([
    'scan',
    'scam',
    'text align',
    'arrow left',
    'x',
    'lucide:play',
    'eraser',
    'function',
    'qqqqqqqq',
    'rotate cw',
    'circle circle check',
    'chevrons-up-down',
    'a1 2 b3',
    'calendarcheck',
    'mississippi',
    'abcdefghijklmnopqrstuvwxyzabcdefghij',
    '',
    ' _-: ',
  ])('%j ranks every name as its definition does', (query) => {
    expect(searchIcons(icons, query)).toEqual(plainRanking(query));
  });

});

import { describe, expect, it } from 'vitest';
import type { UsageTotals } from '../conversation/eventLists';
import { codePointsAfter, fenceSafeCut, indexAfterCodePoints, markdownBlocks, markdownBlocksAfter, paragraphCuts } from './reveal';
import { usageLabel } from './usage';
import { storyboardMessage, userSegments } from './userText';
import type { ReferenceRead } from './chips';

describe('the fence-safe reveal', () => {
  const answer = 'Here:\n```js\nconst a = 1;\nconst b = 2;\n```\nDone';
  const shownAt = (cut: number, streaming: boolean, text = answer) => text.slice(0, fenceSafeCut(text, cut, streaming));
  it.each([
    ['prose may stop mid-line', 3, true, answer, 'Her'],
    ['a half fence line waits at its start', 8, true, answer, 'Here:\n'],
    ['a code line waits until it is whole', 14, true, answer, 'Here:\n```js\n'],
    ['whole code lines show', 25, true, answer, 'Here:\n```js\nconst a = 1;\n'],
    ['a lone backquote line waits', 8, true, 'Here:\n`', 'Here:\n'],
    ['after the fence closes prose flows again', answer.length - 2, true, answer, answer.slice(0, -2)],
    ['a fence streamed in halves stays hidden until its line feed', 12, true, 'Here:\n```js', 'Here:\n'],
    ['after the end the last line shows without a line feed', 12, false, 'Here:\n```js', 'Here:\n```js'],
  ])('%s', (_name, cut, streaming, text, shown) => expect(shownAt(cut, streaming, text)).toBe(shown));

  it('counts code points, not UTF-16 units', () => {
    expect(indexAfterCodePoints('a😀b', 2)).toBe(3);
    expect(indexAfterCodePoints('a😀b', 3, { count: 2, index: 3 })).toBe(4);
  });

  it('splits finished blocks but keeps texts with footnotes whole', () => {
    expect(markdownBlocks('One\n\n```\na\n\nb\n```\n\nTwo\n  more')).toEqual(['One\n\n', '```\na\n\nb\n```\n\n', 'Two\n  more']);
    expect(markdownBlocks('A[^1]\n\n[^1]: note')).toEqual(['A[^1]\n\n[^1]: note']);
  });

  it('splits and counts a growing text as it would the whole, looking only at what was added', () => {
    const text = 'One 😀\n\n```\na\n\nb\n```\n\nTwo\n  more\n\n- a\n- b\n\nThree A[^1]\n\n[^1]: note\n\nFour';
    let blocks: string[] = [];
    let counted = codePointsAfter('');
    for (let end = 1; end <= text.length; end += 1) {
      const shown = text.slice(0, end);
      blocks = markdownBlocksAfter(shown, blocks);
      expect(blocks).toEqual(markdownBlocks(shown));
      counted = codePointsAfter(shown, counted);
      expect(counted.count).toBe([...shown].length);
    }
  });
});

describe('the pieces of a growing paragraph', () => {
  const words = (count: number) => Array.from({ length: count }, (_, index) => `word${index}`).join(' ');
  const piecesOf = (text: string, cuts: number[]) => [0, ...cuts].map((from, index) => text.slice(from, cuts[index] ?? text.length));

  it('cuts after a space into pieces of at most the size, the same cuts as the text grows', () => {
    const text = words(2000);
    const cuts = paragraphCuts(text, [], 1000)!;
    const pieces = piecesOf(text, cuts);
    expect(pieces.join('')).toBe(text);
    expect(pieces.length).toBeGreaterThan(10);
    for (const piece of pieces.slice(0, -1)) {
      expect(piece.length).toBeLessThanOrEqual(1000);
      expect(piece.endsWith(' ')).toBe(true);
    }
    const shorter = paragraphCuts(text.slice(0, 9000), [], 1000)!;
    expect(cuts.slice(0, shorter.length)).toEqual(shorter);
    expect(paragraphCuts(text, shorter, 1000)).toEqual(cuts);
    // A list begun after the cuts makes it no paragraph.
    expect(paragraphCuts(`${text}\n- an item`, cuts, 1000)).toBeUndefined();
    expect(paragraphCuts(`${text}\nmore`, cuts, 1000)).toBeDefined();
  });

  it('leaves a code span, emphasis or link label whole where it can', () => {
    const text = `${'a '.repeat(380)}\`${'b '.repeat(100)}\` **${'c '.repeat(100)}** [${'d '.repeat(200)}](x) e`;
    const pieces = piecesOf(text, paragraphCuts(text, [], 1000)!);
    for (const piece of pieces) {
      expect(piece.split('`').length % 2).toBe(1);
      expect(piece.split('**').length % 2).toBe(1);
      expect(piece.split('[').length).toBe(piece.split(']').length);
    }
  });

  it.each([
    ['a list', `- ${words(400)}\n- more`],
    ['a heading underline', `${words(400)}\n---`],
    ['a fence', `${words(400)}\n\`\`\`\ncode`],
    ['a quote', `> ${words(400)}`],
    ['a table', `| a | b |\n|---|---|\n| ${words(400)} |`],
    ['indented code', `    ${words(400)}`],
    ['text after a blank line', `${words(400)}\n\n  more`],
  ])('keeps %s whole', (_name, text) => expect(paragraphCuts(text, [], 1000)).toBeUndefined());
});

describe('user text with chips', () => {
  const read = (id: string, displayText: string, extra: Partial<ReferenceRead['ref']> = {}): ReferenceRead => ({
    ref: { id, ...extra },
    ok: true,
    ids: { comp: 1 },
    label: id,
    displayText,
  });
  const kinds = (segments: ReturnType<typeof userSegments>) =>
    segments.map((segment) =>
      segment.kind === 'reference' ? `ref:${segment.read.ref.id}` : segment.kind === 'text' ? segment.text : `${segment.kind}:${JSON.stringify(segment)}`,
    );

  it('binds repeated display texts in order; a third use binds to the first again', () => {
    const token = '@[Comp](Main)';
    const refs = [read('a', token), read('b', token), read('live:c', 'unused'), read('d', 'never named')];
    expect(kinds(userSegments(`${token} ${token} ${token}`, refs))).toEqual(['ref:a', ' ', 'ref:b', ' ', 'ref:a', 'ref:d']);
  });

  it('reads Skill and comp/layer tokens and leaves implicit references to the text', () => {
    const segments = userSegments('/[Skill](Kinetic Type) on @[Comp](Main (v2\\))/[Layer](A\\\\B)', [
      read('x', '@[Comp](Main (v2\\))/[Layer](A\\\\B)', { implicit: true }),
    ]);
    expect(segments.slice(0, 3)).toEqual([
      { kind: 'skill', name: 'Kinetic Type' },
      { kind: 'text', text: ' on ' },
      { kind: 'ae', target: { compName: 'Main (v2)', layerName: 'A\\B' } },
    ]);
  });

  it.each([
    ['Confirm storyboard', { kind: 'confirmed' }],
    ['Confirm storyboard\nbuild-plan: {}', { kind: 'confirmed' }],
    ['Revise storyboard: Make it red. Do not build.\nbuild-plan: x', { kind: 'revision', feedback: 'Make it red' }],
    ['Confirm storyboards now', undefined],
  ])('storyboard answer %j', (text, expected) => expect(storyboardMessage(text)).toEqual(expected));
});

describe('usage labels', () => {
  const usage = (extra: Partial<UsageTotals>): UsageTotals => ({
    credits: 0,
    chargedCredits: 0,
    inputTokens: 1200,
    outputTokens: 300,
    reasoningTokens: 0,
    cachedInputTokens: 100,
    cacheCreationInputTokens: 0,
    models: ['corvi-lite'],
    ...extra,
  });
  it.each([
    ['shadow shows the estimate though nothing was charged', { billingMode: 'shadow' as const, credits: 1500 }, '≈1,500 Credits (not charged)'],
    ['a billing turn shows the plain charge', { billingTurnId: 't', chargedCredits: 12, credits: 20 }, '-12'],
    ['a billing turn with nothing charged has no label', { billingTurnId: 't', credits: 20 }, undefined],
    ['charged credits', { chargedCredits: 7, credits: 9 }, '−7 Credits'],
    ['credits when nothing was charged', { credits: 9 }, '−9 Credits'],
    ['nothing', {}, undefined],
  ])('%s', (_name, extra, label) => expect(usageLabel(usage(extra), 'en')?.label).toBe(label));

  it('says the tokens and the models in the tooltip', () => {
    expect(usageLabel(usage({ credits: 1 }), 'en')?.title).toBe(
      'Tokens: 1,200 in (0 cache write, 100 cache read), 300 out, 0 reasoning · Corvi-Lite',
    );
  });
});

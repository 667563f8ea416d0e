import { describe, expect, it } from 'vitest';
import { timeReferencePending } from './composerRules';

describe('a pending "@t" time query', () => {
  it.each([
    ['@t', [], true],
    ['move @t now', [], true],
    ['move @t', [], true],
    ['move@t', [], false],
    ['move @tomorrow', [], false],
    // A chip's text is not typed text, whatever its name holds.
    ['move @[Comp](a @t b)', ['@[Comp](a @t b)'], false],
    ['move @[Comp](a @t b) @t', ['@[Comp](a @t b)'], true],
  ])('"%s" with chips %j: %s', (draft, chips, pending) => expect(timeReferencePending(draft, chips)).toBe(pending));
});

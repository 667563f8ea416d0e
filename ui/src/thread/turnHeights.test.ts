import { describe, expect, it } from 'vitest';
import { FIRST_ESTIMATE, TurnHeights } from './turnHeights';

describe('TurnHeights', () => {
  it('estimates a turn once, at the mean of the turns measured before, each counted at its latest size', () => {
    const heights = new TurnHeights();
    expect(heights.estimate('old')).toBe(FIRST_ESTIMATE);
    heights.measure('a', 100);
    // A streamed answer grows and is measured at every step.
    for (const size of [120, 300, 600, 900]) heights.measure('streaming', size);
    expect(heights.estimate('old')).toBe(FIRST_ESTIMATE);
    expect(heights.estimate('new')).toBe(500);
    heights.measure('b', 200);
    expect(heights.estimate('new')).toBe(500);
    expect(heights.estimate('newer')).toBe(400);
  });
});

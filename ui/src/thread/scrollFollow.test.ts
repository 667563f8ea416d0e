import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { JUMP_DELAY_MS, ScrollFollow } from './scrollFollow';

// A scroll area 700 px high whose bottom target is its scroll height minus 748.
function area(scrollHeight: number) {
  return { scrollHeight, clientHeight: 700, scrollTop: scrollHeight - 748 } as HTMLElement & { scrollHeight: number };
}

describe('ScrollFollow', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    vi.stubGlobal('getComputedStyle', () => ({ getPropertyValue: () => '' }));
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });

  it.each([
    // The event of the follow's own jump arrives after a new turn grew the content.
    { name: 'its own jump', move: (element: HTMLElement) => element.scrollTop, following: true },
    { name: 'the user scrolling up', move: (element: HTMLElement) => element.scrollTop - 120, following: false },
  ])('after a scroll event from $name, following is $following', ({ move, following }) => {
    const element = area(10_000);
    const shown: boolean[] = [];
    const follow = new ScrollFollow(() => element, (value) => shown.push(value));
    element.scrollHeight += 20;
    follow.decide();
    vi.advanceTimersByTime(JUMP_DELAY_MS);
    expect(element.scrollTop).toBe(9272);
    element.scrollTop = move(element);
    element.scrollHeight += 113;
    follow.scrolled();
    follow.decide();
    vi.advanceTimersByTime(JUMP_DELAY_MS);
    expect(follow.following).toBe(following);
    expect(element.scrollTop).toBe(following ? 9385 : 9152);
    expect(shown.at(-1)).toBe(!following);
  });
});

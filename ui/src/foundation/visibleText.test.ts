import { describe, expect, it } from 'vitest';
import { visibleName } from './visibleText';

describe('visibleName', () => {
  it.each([
    ['report\u202Efdp.mp4', 'report<U+202E>fdp.mp4'],
    ['a\u2066b\u2069.png', 'a<U+2066>b<U+2069>.png'],
    ['\u200Bhidden\u200E\u061C.txt', '<U+200B>hidden<U+200E><U+061C>.txt'],
    ['line\nbreak\t.txt', 'line<U+000A>break<U+0009>.txt'],
    ['/Users/me/Clips/中文 clip.mov', '/Users/me/Clips/中文 clip.mov'],
    ['family 👨\u200D👩\u200D👧.png', 'family 👨\u200D👩\u200D👧.png'],
  ])('%j → %j', (name, shown) => expect(visibleName(name)).toBe(shown));
});

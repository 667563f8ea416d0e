import { describe, expect, it } from 'vitest';
import { memoryLines, removeLine, replaceLine } from './memoryLines';

describe('memory lines', () => {
  it.each([
    ['front matter', '---\nname: x\n---\nkept', ['kept']],
    ['a lone rule is not front matter past the first line', 'a\n---\nb', ['a', 'b']],
    ['fences, closed by at least as many of the same mark', '```js\ncode\n~~~\n```\nafter\n````\nin\n```\nstill in\n````\nout', ['after', 'out']],
    ['headings and rules', '# Title\n###### Deep\n#not heading\n***\n___\n-----', ['#not heading']],
    ['images, html and link definitions', '![cat](c.png)\n<div>\n[ref]: http://x\n[ref] text', ['[ref] text']],
    ['a line that only links another note', '- [Other](other.md)\n[Part](notes/part.MD#top)\n[site](https://x.org)', ['site']],
    ['markers, bold, links and backquotes', '- **Prefers** `ffmpeg` over [tools](https://t)\n3) __dark__ theme\n  + nested', ['Prefers ffmpeg over tools', 'dark theme', 'nested']],
    ['empty and blank lines', '\n   \n\r\nx', ['x']],
  ])('%s', (_, content, texts) => {
    expect(memoryLines(content).map((line) => line.text)).toEqual(texts);
  });

  it.each([
    ['CRLF', '# M\r\n  - **old** `x`\r\nnext\r\n', '# M\r\n  - new text\r\nnext\r\n'],
    ['LF', '1. old\nnext', '1. new text\nnext'],
    ['no ending', 'first\n* old', 'first\n* new text'],
  ])('writes an edit back with its marker and %s ending', (_, content, expected) => {
    const line = memoryLines(content).find((entry) => entry.text !== 'next' && entry.text !== 'first');
    expect(line).toBeDefined();
    if (!line) return;
    expect(replaceLine(content, line, 'new text')).toBe(expected);
  });

  it('opens the editor on the raw text without indentation and marker', () => {
    expect(memoryLines('  - **old** `x`\n')[0]?.body).toBe('**old** `x`');
  });

  it('deletes exactly one line', () => {
    const content = 'a\r\nb\r\nc';
    const [, b] = memoryLines(content);
    expect(b && removeLine(content, b)).toBe('a\r\nc');
  });
});

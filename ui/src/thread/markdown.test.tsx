// @vitest-environment jsdom
import { cleanup, render } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { aeReferenceUrl, parseAeReferenceUrl, tokensToLinks, unescapeName } from './aeTokens';
import { CodeBlock } from './CodeBlock';
import { MarkdownView } from './Markdown';
import { findPaths, isLocalPath } from './paths';
import { safeUrl } from './urls';

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

describe('inline tokens', () => {
  it.each([
    ['Main (v2\\)', 'Main (v2)'],
    ['a\\\\b', 'a\\b'],
    ['plain', 'plain'],
    ['keeps \\x', 'keeps \\x'],
  ])('unescapes %s', (raw, name) => expect(unescapeName(raw)).toBe(name));

  it('turns a comp and layer token into one AE reference link that decodes to both names', () => {
    const markdown = tokensToLinks('See @[Comp](Main (v2\\))/[Layer](Back\\\\slash [1]) now');
    const url = /\(<(corvi-ae-ref:[^>]+)>\)/.exec(markdown)?.[1];
    expect(markdown).toMatch(/^See \[Main \\\(v2\\\) \/ Back\\\\slash 1\]\(</);
    expect(parseAeReferenceUrl(url!)).toEqual({ compName: 'Main (v2)', layerName: 'Back\\slash [1]' });
    expect(parseAeReferenceUrl('corvi-ae-ref:%7B%7D')).toBeUndefined();
    expect(parseAeReferenceUrl('corvi-ae-ref:%7Bbroken')).toBeUndefined();
  });
});

describe('paths in text', () => {
  const paths = (text: string) => findPaths(text).map((found) => found.path);
  it.each([
    ['Saved to /Users/me/out.mov.', ['/Users/me/out.mov']],
    ['(see /tmp/a.txt), then', ['/tmp/a.txt']],
    ['//x is a comment', []],
    ['https://example.com/a/b.png', []],
    ['a lone / is not a path', []],
    ['Open C:\\Users\\Me\\My Projects\\shot one.aep now', ['C:\\Users\\Me\\My Projects\\shot one.aep']],
    ['archive /tmp/pack.tar.gz here', ['/tmp/pack.tar.gz']],
    ['folder /var/log and more', ['/var/log']],
    ['share \\\\server\\clips\\a.mp4', ['\\\\server\\clips\\a.mp4']],
    ['文件在 /Users/me/图.png。', ['/Users/me/图.png']],
  ])('%s', (text, expected) => expect(paths(text)).toEqual(expected));

  // A scan that goes back over the line would take hours on these 1 MB lines
  // and a linear one well under a second, so the limit only ends a hung scan
  // and holds on a busy machine.
  it('scans a 1 MB line without blanks in linear time', { timeout: 60_000 }, () => {
    const lines = ['/a'.repeat(500_000), '/'.repeat(1_000_000), `/${'a.b'.repeat(330_000)}`, '/x /y '.repeat(170_000)];
    for (const line of lines) findPaths(line);
  });

  it.each([
    ['/Users/me', true],
    ['//server', false],
    ['C:/x', true],
    ['c:\\x', true],
    ['\\\\host\\share', true],
    ['/a\nb', false],
    ['relative/x', false],
  ])('isLocalPath(%j) is %s', (text, expected) => expect(isLocalPath(text)).toBe(expected));
});

describe('the URL rule', () => {
  it.each([
    ['javascript:alert(1)', ''],
    ['JavaScript:alert(1)', ''],
    ['data:text/html,<b>x</b>', ''],
    ['vbscript:x', ''],
    ['C:/x', 'C:/x'],
    ['/Users/me/a.png', '/Users/me/a.png'],
    [aeReferenceUrl({ compName: 'Main' }), aeReferenceUrl({ compName: 'Main' })],
    ['docs/readme.md', 'docs/readme.md'],
    ['#fn-1', '#fn-1'],
    ['a/b:c', 'a/b:c'],
    ['https://example.com/x.png', 'https://example.com/x.png'],
    ['MAILTO:me@example.com', 'MAILTO:me@example.com'],
  ])('%s → %j', (url, expected) => expect(safeUrl(url)).toBe(expected));
});

describe('the Markdown view', () => {
  const view = (text: string) => render(<MarkdownView text={text} />).getByTestId('markdown');

  it.each([
    ['<b>bold</b> text', '<b>bold</b>'],
    ['<script>alert(1)</script>', '<script>alert(1)</script>'],
    ['<img src=x onerror="alert(1)">', '<img src=x onerror="alert(1)">'],
  ])('shows raw HTML %s as text', (source, shown) => {
    const element = view(source);
    expect(element.textContent).toContain(shown);
    expect(element.querySelector('script, b, img')).toBeNull();
  });

  it('loads only inline images; a remote image is a link with its alt text', () => {
    const element = view('![leak](https://host/?d=secret) ![local](/Users/me/a.png) ![dot](data:image/png;base64,AAAA)');
    const images = [...element.querySelectorAll('img')].map((image) => image.getAttribute('src'));
    expect(images).toEqual(['data:image/png;base64,AAAA']);
    const link = element.querySelector('a')!;
    expect([link.textContent, link.getAttribute('href'), link.getAttribute('rel')]).toEqual(['leak', 'https://host/?d=secret', 'noreferrer']);
    expect(element.querySelector('[data-testid="path-link"]')?.textContent).toBe('a.png');
  });

  it('empties a link with a scheme outside the allowed list and links paths in text but not in code', () => {
    const element = view('[x](javascript:alert(1)) see /tmp/out.mov. and `code /tmp/no.txt`');
    expect(element.querySelector('a')?.getAttribute('href') ?? '').toBe('');
    expect([...element.querySelectorAll('[data-testid="path-link"]')].map((link) => link.textContent)).toEqual(['out.mov']);
  });

  it('draws comp tokens as AE chips, task lists as icons, and resolves footnotes across blocks', () => {
    const element = view('Use @[Comp](Main)\n\n- [x] done\n- [ ] open\n\nNote[^1]\n\n[^1]: The footnote.');
    expect(element.querySelector('[data-testid="ae-reference-chip"]')?.textContent).toContain('Main');
    expect([...element.querySelectorAll('.material-symbol')].map((icon) => icon.textContent)).toEqual(
      expect.arrayContaining(['check_box', 'check_box_outline_blank']),
    );
    expect(element.querySelector('input')).toBeNull();
    expect(element.querySelector('a[href^="#"]')?.getAttribute('target')).toBeNull();
    expect(element.textContent).toContain('The footnote.');
  });
});

describe('the code block', () => {
  const lines = (count: number) => Array.from({ length: count }, (_, index) => `line ${index + 1}`).join('\n');
  it.each([
    [12, 12, false],
    [13, 12, true],
  ])('%i lines show %i and a toggle: %s', (count, shown, toggle) => {
    const { container, queryByText } = render(<CodeBlock code={lines(count)} />);
    expect(container.querySelectorAll('[aria-hidden="true"] > div')).toHaveLength(shown);
    expect(!!queryByText('Expand all')).toBe(toggle);
  });

  it('counts added and removed lines of a diff without its file headers', () => {
    const diff = ['--- a/x', '+++ b/x', '@@ -1 +1 @@', '-old', '+new', '+more'].join('\n');
    const { container } = render(<CodeBlock code={diff} language="diff" />);
    expect(container.textContent).toContain('+2 −1');
  });

  it.each([
    ['ts', 'const a = 1;', true],
    ['aeexpression', 'wiggle(2, 20)', true],
    ['zsh', 'echo hi', true],
    ['json5', '{"a": 1}', true],
    ['python', 'def f(): pass', false],
  ])('highlights %s: %s', (language, code, highlighted) => {
    const { container } = render(<CodeBlock code={code} language={language} />);
    expect(!!container.querySelector('code [class^="hljs-"]')).toBe(highlighted);
    expect(container.querySelector('code')?.textContent).toBe(code);
  });
});

describe('a streaming text whose last block parses slowly', () => {
  it('shows that block plain while it grows, a new block parsed, and the finished text parsed once', () => {
    // Every parse seems to take 20 ms, more than a frame allows a growing block.
    let clock = 0;
    vi.spyOn(performance, 'now').mockImplementation(() => (clock += 20));
    const strong = (container: HTMLElement) => container.querySelectorAll('strong').length;
    const { container, rerender } = render(<MarkdownView text="One **a**" streaming />);
    expect(strong(container)).toBe(1);
    rerender(<MarkdownView text="One **a** and **b**" streaming />);
    expect(strong(container)).toBe(0);
    expect(container.querySelector('[data-testid=markdown-plain]')?.textContent).toBe('One **a** and **b**');
    rerender(<MarkdownView text={'One **a** and **b**\n\nTwo **c**'} streaming />);
    expect(strong(container)).toBe(3);
    rerender(<MarkdownView text={'One **a** and **b**\n\nTwo **c**'} />);
    expect(strong(container)).toBe(3);
    expect(container.querySelector('[data-testid=markdown-plain]')).toBeNull();
  });
});

describe('a long paragraph that streams', () => {
  const words = (from: number, to: number) => Array.from({ length: to - from }, (_, index) => `word${from + index} `).join('');

  it('keeps the nodes of its finished pieces while the rest grows, and shows one paragraph once finished', () => {
    // Every parse reads as instant: what is shown here must not hang on
    // how loaded the machine is (a parse past its budget shows as plain text).
    vi.spyOn(performance, 'now').mockReturnValue(0);
    const { container, rerender } = render(<MarkdownView text={words(0, 3000)} streaming />);
    const pieces = () => [...container.querySelectorAll('.corvi-prose-piece')];
    const first = pieces();
    expect(first.length).toBeGreaterThan(3);
    rerender(<MarkdownView text={words(0, 3500)} streaming />);
    const grown = pieces();
    expect(grown.slice(0, first.length)).toEqual(first);
    expect(grown.length).toBeGreaterThan(first.length);
    const shown = container.textContent!.replace(/\s+/g, '');
    expect(shown).toBe(words(0, 3500).replace(/\s+/g, ''));
    rerender(<MarkdownView text={words(0, 3500)} />);
    expect(pieces()).toEqual([]);
    expect(container.querySelectorAll('p')).toHaveLength(1);
  });

  it('shows plain text past the bound in pieces cut after a space, no word split', () => {
    const text = words(0, 30_000);
    const { container } = render(<MarkdownView text={text} />);
    const pieces = [...container.querySelectorAll('[data-testid=markdown-plain] > div')].map((piece) => piece.textContent!);
    expect(pieces.length).toBeGreaterThan(1);
    expect(pieces.join('')).toBe(text);
    for (const piece of pieces.slice(0, -1)) expect(piece.endsWith(' ')).toBe(true);
  });
});

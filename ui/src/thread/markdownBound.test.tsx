// @vitest-environment jsdom
import { cleanup, render } from '@testing-library/react';
import type { Nodes } from 'mdast';
import { fromMarkdown } from 'mdast-util-from-markdown';
import { gfmFromMarkdown } from 'mdast-util-gfm';
import { gfm } from 'micromark-extension-gfm';
import { afterEach, describe, expect, it } from 'vitest';
import { MarkdownView } from './Markdown';
import { boundMarkdown, type MarkdownLimits } from './markdownBound';

afterEach(cleanup);

const table = (columns: number, rows: number, cell: (row: number, column: number) => string) =>
  [
    `| ${Array.from({ length: columns }, (_, column) => `h${column}`).join(' | ')} |`,
    `|${'---|'.repeat(columns)}`,
    ...Array.from({ length: rows }, (_, row) => `| ${Array.from({ length: columns }, (_, column) => cell(row, column)).join(' | ')} |`),
  ].join('\n');

// The shapes of the attack run: emphasis, link labels, strike, nesting,
// quotes and a wide table.
const hostile: [string, string][] = [
  ['*a', '*a'.repeat(50_000)],
  ['link labels', `${'['.repeat(50_000)}x${']'.repeat(50_000)}`],
  ['strike', `${'~a'.repeat(100_000)}${'~~b'.repeat(50_000)}`],
  ['nested lists', Array.from({ length: 1000 }, (_, level) => `${'  '.repeat(level)}- a`).join('\n')],
  ['>', '>'.repeat(10_000)],
  ['table', table(3000, 150, () => 'b')],
];

// What a model writes in a long answer.
const code = Array.from({ length: 3000 }, (_, line) => `    values[${line}] = *pointer_${line} ** 2  # [${line}] ~x_${line}`).join('\n');
const ordinary: [string, string][] = [
  ['a 128 KB code block', `Here it is:\n\n\`\`\`python\n${code.slice(0, 128 * 1024)}\n\`\`\`\n\nRun it with **care**.`],
  ['a code block in a numbered step', `1. Run:\n   \`\`\`c\n${'   *p = a[i] * b[j]; /* [x] */\n'.repeat(2000)}   \`\`\`\n2. Then **check** it.`],
  ['a table of 400 rows', table(8, 400, (row, column) => (column === 0 ? `**${row}**` : column === 1 ? `[r${row}](https://example.com/${row})` : `~~old~~ _v${column}_`))],
  ['a list of 300 bold items', Array.from({ length: 300 }, (_, item) => `- **Item ${item}**: see [docs](https://example.com/${item}) and \`code_${item}\``).join('\n')],
  ['nested lists and quotes', '> Note\n>\n> - a\n>   - b\n>     - c\n>       - d **deep**\n\n1. one\n   - two\n     1. three\n        - four'],
  ['a long mixed answer', Array.from({ length: 200 }, (_, part) => `## Part ${part}\n\nSome *emphasis*, **bold** and a [link](https://example.com).\n\n\`\`\`js\nconst x_${part} = [1, 2] * 3;\n\`\`\``).join('\n\n')],
];

describe('the Markdown bound', () => {
  it.each(hostile)('shows %s as plain text and parses only a little of it as Markdown', (_, text) => {
    const segments = boundMarkdown(text);
    expect(segments.map((segment) => segment.text).join('')).toBe(text);
    const markdown = segments.filter((segment) => segment.markdown).reduce((sum, segment) => sum + segment.text.length, 0);
    expect(markdown).toBeLessThan(1000);
    const { getByTestId } = render(<MarkdownView text={text} />);
    expect(getByTestId('markdown').textContent!.length).toBeGreaterThan(text.length / 2);
  });

  it.each(ordinary)('keeps %s whole as Markdown', (_, text) => {
    expect(boundMarkdown(text)).toEqual([{ markdown: true, text }]);
  });

  it('renders a hostile block as plain text between Markdown blocks, and the rest past the answer limit as plain', () => {
    const text = `**before**\n\n${'*a'.repeat(2000)}\n\n**after**`;
    const { getByTestId } = render(<MarkdownView text={text} />);
    const view = getByTestId('markdown');
    expect([...view.querySelectorAll('strong')].map((strong) => strong.textContent)).toEqual(['before', 'after']);
    expect(view.querySelector('[data-testid="markdown-plain"]')!.textContent).toBe(`${'*a'.repeat(2000)}\n\n`);

    const long = `${'word '.repeat(60_000)}\n\n**tail**`;
    expect(boundMarkdown(long).map((segment) => segment.markdown)).toEqual([false]);
  });

  // The parser is the judge: every segment the bound lets through is parsed,
  // and its paragraphs, headings and cells must hold no more marks, its
  // containers nest no deeper and its tables hold no more cells than the
  // limits allow. Small limits and texts of the hostile pieces (fences,
  // HTML blocks, tables, quotes, lists, laziness) make every rule matter.
  it('lets through only what the parser finds within the limits', { timeout: 120_000 }, () => {
    const limits: MarkdownLimits = { answerChars: 3000, chunkChars: 600, paragraphMarks: 10, depth: 4, linePipes: 6, chunkPipes: 24 };
    const pieces = ['*a', '_b', '**', '~~c', '~', '[', ']', '](x)', '[^1]', 'word ', ' ', ' ', '\n', '\n', '\n', '\n\n', '> ', '>', '- ', '* ', '+ ', '1. ', '2) ', '  ', '   ', '    ', '\t', '# ', '```', '~~~', '```js\n', '`', '``', '<div>', '<!--', '-->', '<pre>', '</pre>', '<x>', '| ', '|', '|---|', '| --- | --- |', '\\', '===', '---', '[a]: /x\n', 'http://x.y/z_', '\n|a|b|\n|-|-|\n', '\n```\n', '\n    ', '\n  ', '\n> ', '\n  ```\n', '\n   ~~~', '\n| *a | _b |', '\n|*a*a*a', '10. ', '\n\t```', '\n- ```'];
    let seed = 0x5eed;
    const random = () => {
      seed = (seed * 1103515245 + 12345) & 0x7fffffff;
      return seed / 0x80000000;
    };
    const marks = (text: string) => text.replace(/[^*_~[\]]/g, '').length;
    const failures: string[] = [];
    for (let round = 0; round < 1500 && failures.length < 3; round += 1) {
      const length = 20 + Math.floor(random() * 400);
      let text = '';
      for (let piece = 0; piece < length; piece += 1) text += pieces[Math.floor(random() * pieces.length)];
      const segments = boundMarkdown(text, limits);
      if (segments.map((segment) => segment.text).join('') !== text) failures.push(`lost text: ${JSON.stringify(text)}`);
      for (const segment of segments.filter((each) => each.markdown)) {
        const tree = fromMarkdown(segment.text, { extensions: [gfm()], mdastExtensions: [gfmFromMarkdown()] });
        const stack: { node: Nodes; depth: number }[] = [{ node: tree, depth: 0 }];
        while (stack.length > 0) {
          const { node, depth } = stack.pop()!;
          const source = segment.text.slice(node.position?.start.offset ?? 0, node.position?.end.offset ?? 0);
          const problem =
            (['paragraph', 'heading', 'tableCell'].includes(node.type) && marks(source) > limits.paragraphMarks && 'marks') ||
            (depth > limits.depth && 'depth') ||
            (node.type === 'table' && node.children.reduce((sum, row) => sum + row.children.length, 0) > limits.chunkPipes + node.children.length && 'cells');
          if (problem) {
            failures.push(`${problem} in ${JSON.stringify(segment.text)} of ${JSON.stringify(text)}`);
            break;
          }
          const nested = depth + (node.type === 'blockquote' || node.type === 'listItem' ? 1 : 0);
          if ('children' in node) for (const child of node.children) stack.push({ node: child as Nodes, depth: nested });
        }
      }
    }
    expect(failures).toEqual([]);
  });

});

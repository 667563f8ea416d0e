// How much of a text the Markdown view parses as Markdown. The parser's
// cost grows with the square of the emphasis, strike and bracket marks in
// one paragraph, with the square of the nesting depth on a line, and the
// page's memory with the cells of a table; a model can be made to write
// any of these. One pass over the lines, without parsing, cuts the text at
// blank lines into chunks and gives each the counts the parser's cost
// follows; a chunk past a limit, and whatever lies past the answer's limit,
// is shown as plain text.
//
// The counts never fall below what the parser will meet: a paragraph is
// only taken to end where the parser must end it (a blank line, a heading,
// a bullet, a table row), and fenced code and table rows are told apart
// only where no other reading of the lines exists; anything less certain is
// counted as one paragraph.
//
// The limits, from measurements of the parser with the tables extension in
// Node on this project's build machine under a load of 15-40 on 15 cores
// (an idle machine is about ten times faster):
// - 1,000 marks in one paragraph ("*a_" repeated, the worst shape) cost
//   about 0.2 s, 4,000 about 2.4 s and 16,000 about 37 s; a long answer's
//   paragraph, list or table row carries a few dozen;
// - 10,000 ">" on one line cost 1.4 s and overflowed the stack when drawn,
//   100 cost 23 ms; answers nest lists four or five deep;
// - a table of 450,000 cells took the page to 6.7 GB; the longest tables
//   a model writes have a few hundred rows of up to a dozen columns;
// - plain text parses at about 7 ms per KB under that load, and a model's
//   longest answer is about 128 KB (32,000 tokens).
export interface MarkdownLimits {
  // Characters rendered as Markdown in one answer; the rest is plain.
  answerChars: number;
  // Characters of one chunk outside fenced code.
  chunkChars: number;
  // Emphasis, strike and bracket marks ("*_~[]") in one paragraph.
  paragraphMarks: number;
  // Block quotes and list items opened on one line.
  depth: number;
  // Table cell separators on one line, and in one chunk.
  linePipes: number;
  chunkPipes: number;
}

export const MARKDOWN_LIMITS: MarkdownLimits = {
  answerChars: 256 * 1024,
  chunkChars: 64 * 1024,
  paragraphMarks: 1000,
  depth: 32,
  linePipes: 128,
  chunkPipes: 20_000,
};

export interface MarkdownSegment {
  markdown: boolean;
  text: string;
}

interface Fence {
  mark: string;
  length: number;
  indent: number;
}

const FENCE = /^(`{3,}|~{3,})(.*)$/;
const BULLET = /^(?:[-*+]|1[.)])[ \t]+\S/;
const HEADING = /^#{1,6}(?:[ \t]|$)/;
// HTML blocks that run on past blank lines: inside them no line means
// anything, so once one may have begun, fences and tables are not trusted.
const LONG_HTML = /^<(?:!--|\?|![A-Za-z]|!\[CDATA\[|(?:script|pre|style|textarea)(?:[\s>]|$))/i;
const CONTAINER_MARKS = /^(?:[ \t]*(?:>|(?:[-*+]|\d{1,9}[.)])(?=[ \t])))*[ \t]*/;
const DELIMITER_ROW = /^\|?[ \t]*:?-+:?[ \t]*(?:\|[ \t]*:?-+:?[ \t]*)*\|?[ \t]*$/;

// Leading columns (a tab runs to the next multiple of four) and the rest.
function indentation(line: string): { indent: number; rest: string } {
  let indent = 0;
  let at = 0;
  for (; at < line.length; at += 1) {
    const char = line[at];
    if (char === ' ') indent += 1;
    else if (char === '\t') indent += 4 - (indent % 4);
    else break;
  }
  return { indent, rest: line.slice(at) };
}

function count(line: string): { marks: number; pipes: number } {
  let marks = 0;
  let pipes = 0;
  for (let at = 0; at < line.length; at += 1) {
    const code = line.charCodeAt(at);
    // * _ ~ [ ]
    if (code === 42 || code === 95 || code === 126 || code === 91 || code === 93) marks += 1;
    else if (code === 124) pipes += 1;
  }
  return { marks, pipes };
}

// Containers a line opens: block quote marks and list markers in front of
// its text, and for a line that opens any, two columns of its indentation
// for each enclosing list item.
function depthOf(indent: number, rest: string): number {
  let markers = 0;
  let at = 0;
  const markerAt = /(?:>|(?:[-*+]|\d{1,9}[.)])(?=[ \t]))[ \t]*/y;
  for (;;) {
    markerAt.lastIndex = at;
    const found = markerAt.exec(rest);
    if (!found) break;
    markers += 1;
    at = markerAt.lastIndex;
  }
  return markers === 0 ? 0 : markers + Math.floor(indent / 2);
}

// Table cells of a row: split at unescaped pipes, less the outer ones.
function cellCount(row: string): number {
  const trimmed = row.trim();
  let cells = 1;
  for (let at = 0; at < trimmed.length; at += 1) {
    if (trimmed[at] === '\\') at += 1;
    else if (trimmed[at] === '|') cells += 1;
  }
  if (trimmed.startsWith('|')) cells -= 1;
  if (trimmed.length > 1 && trimmed.endsWith('|') && !trimmed.endsWith('\\|')) cells -= 1;
  return cells;
}

function closesFence(rest: string, fence: Fence): boolean {
  const bare = rest.replace(/^[ \t>]*/, '').trimEnd();
  return bare.length >= fence.length && bare === fence.mark.repeat(bare.length);
}

class Chunk {
  start = 0;
  chars = 0;
  marks = 0;
  maxMarks = 0;
  pipes = 0;
  maxLinePipes = 0;
  maxDepth = 0;
  lines = 0;

  endParagraph() {
    this.maxMarks = Math.max(this.maxMarks, this.marks);
    this.marks = 0;
  }

  within(limits: MarkdownLimits): boolean {
    this.endParagraph();
    return (
      this.chars <= limits.chunkChars &&
      this.maxMarks <= limits.paragraphMarks &&
      this.maxDepth <= limits.depth &&
      this.maxLinePipes <= limits.linePipes &&
      this.pipes <= limits.chunkPipes
    );
  }
}

// Chunks of `text` cut at blank lines outside fenced code, each with
// whether it lies within the limits.
function chunks(text: string, limits: MarkdownLimits): { end: number; within: boolean }[] {
  const found: { end: number; within: boolean }[] = [];
  let chunk = new Chunk();
  let fence: Fence | undefined;
  let trusted = true;
  let htmlInParagraph = false;
  let table = false;
  // The chunk's first line, while it is the line just before.
  let header: string | undefined;
  let start = 0;
  while (start < text.length) {
    const newline = text.indexOf('\n', start);
    const end = newline < 0 ? text.length : newline + 1;
    const line = text.slice(start, newline < 0 ? text.length : newline);
    start = end;
    const { indent, rest } = indentation(line);
    const blank = rest.trim() === '';
    if (fence) {
      // Fenced code inside a list item ends with the item, at any line
      // indented less than its fence; outside one it runs on. Which one it
      // was is not known here, so no fence is trusted from then on.
      if (!blank && indent < fence.indent) {
        fence = undefined;
        trusted = false;
      } else {
        if (indent <= 3 && closesFence(rest, fence)) fence = undefined;
        continue;
      }
    }
    if (blank) {
      found.push({ end, within: chunk.within(limits) });
      chunk = new Chunk();
      chunk.start = end;
      htmlInParagraph = false;
      table = false;
      header = undefined;
      continue;
    }
    const previous = header;
    header = undefined;
    chunk.chars += line.length + 1;
    chunk.lines += 1;
    const { marks, pipes } = count(line);
    chunk.pipes += pipes;
    chunk.maxLinePipes = Math.max(chunk.maxLinePipes, pipes);
    const depth = depthOf(indent, rest);
    chunk.maxDepth = Math.max(chunk.maxDepth, depth);
    const top = indent <= 3;
    const opener = top ? FENCE.exec(rest) : null;
    const opens = opener && !(opener[1]![0] === '`' && opener[2]!.includes('`')) ? opener : null;
    // After a line of HTML a fence may or may not open; either way the
    // lines after it are counted as text from then on.
    if (opens && htmlInParagraph) trusted = false;
    if (opens && trusted) {
      chunk.endParagraph();
      table = false;
      fence = { mark: opens[1]![0]!, length: opens[1]!.length, indent };
      continue;
    }
    // HTML, at any depth: a block of it takes in the lines after it.
    const bare = rest.replace(CONTAINER_MARKS, '');
    if (bare.startsWith('<')) {
      htmlInParagraph = true;
      if (LONG_HTML.test(bare)) trusted = false;
    }
    if (table && top && rest.startsWith('|')) {
      // A row of a table: its cells are parsed each on its own.
      chunk.endParagraph();
      chunk.marks = marks;
      chunk.endParagraph();
      continue;
    }
    table = false;
    if (trusted && previous !== undefined && top && rest.includes('|') && DELIMITER_ROW.test(rest) && cellCount(previous) === cellCount(rest)) {
      table = true;
      chunk.endParagraph();
      continue;
    }
    // Only a line that begins with a pipe and holds some text can be
    // nothing but a table's header.
    if (chunk.lines === 1 && trusted && top && rest.startsWith('|') && /[^|\s]/.test(rest)) header = rest;
    if (top && (HEADING.test(rest) || BULLET.test(rest))) chunk.endParagraph();
    chunk.marks += marks;
    if (top && HEADING.test(rest)) chunk.endParagraph();
  }
  if (chunk.start < text.length) found.push({ end: text.length, within: chunk.within(limits) });
  return found;
}

// `text` as consecutive segments, Markdown or plain; joined, they give the
// text back.
export function boundMarkdown(text: string, limits: MarkdownLimits = MARKDOWN_LIMITS): MarkdownSegment[] {
  const segments: MarkdownSegment[] = [];
  const push = (markdown: boolean, from: number, to: number) => {
    const last = segments[segments.length - 1];
    if (last && last.markdown === markdown) last.text += text.slice(from, to);
    else segments.push({ markdown, text: text.slice(from, to) });
  };
  // Past the answer's limit nothing is looked at.
  const scanned = Math.min(text.length, limits.answerChars);
  let from = 0;
  for (const { end, within } of chunks(text.slice(0, scanned), limits)) {
    // A chunk the answer's limit cuts through is plain.
    push(within && (end < scanned || end === text.length), from, end);
    from = end;
  }
  if (from < text.length) push(false, from, text.length);
  return segments;
}

// The streamed reveal of an answer: how far to reveal, and where to cut the
// revealed text so a fenced code block never shows half a line.

const FENCE_OPEN = /^[ \t]*(?:>[ \t]*)*(?:(?:[-*+]|\d+[.)])[ \t]+)?(`{3,}|~{3,})/;
const FENCE_PART = /^[ \t]*(`{1,2}|~{1,2})[ \t]*$/;

function closesFence(line: string, fence: string): boolean {
  const bare = line.replace(/^[ \t]*(?:>[ \t]*)*/, '').trim();
  return bare.length >= fence.length && bare === fence[0]!.repeat(bare.length);
}

// The index at which to stop showing `text` when `cut` characters are due:
// fence lines and lines inside a fence show whole, and while the reply
// streams only once their line feed has arrived.
export function fenceSafeCut(text: string, cut: number, streaming: boolean): number {
  let fence: string | undefined;
  let start = 0;
  while (start < cut) {
    const newline = text.indexOf('\n', start);
    const end = newline < 0 ? text.length : newline;
    const line = text.slice(start, end);
    const opens = fence === undefined ? FENCE_OPEN.exec(line)?.[1] : undefined;
    const guarded = fence !== undefined || opens !== undefined || FENCE_PART.test(line);
    if (guarded && (cut < end || (streaming && newline < 0))) return start;
    if (fence !== undefined) {
      if (closesFence(line, fence)) fence = undefined;
    } else if (opens) fence = opens;
    if (newline < 0) return cut;
    start = end + 1;
  }
  return cut;
}

// Reveal speed in code points a second: the backlog catches up in about 0.8 s.
export const revealSpeed = (target: number, revealed: number) => Math.max(50, (target - revealed) / 0.8);

// The string index after `count` code points, walking on from a known
// (count, index) pair so a growing reveal costs only what it adds.
export function indexAfterCodePoints(
  text: string,
  count: number,
  from: { count: number; index: number } = { count: 0, index: 0 },
): number {
  let { count: seen, index } = from.count <= count ? from : { count: 0, index: 0 };
  while (seen < count && index < text.length) {
    const code = text.charCodeAt(index);
    index += code >= 0xd800 && code <= 0xdbff && index + 1 < text.length ? 2 : 1;
    seen += 1;
  }
  return index;
}

export function codePointCount(text: string): number {
  let count = 0;
  for (const _ of text) count += 1;
  return count;
}

// `end`, or one unit less where a cut there would split a surrogate pair.
export function pairSafeEnd(text: string, end: number): number {
  const code = text.charCodeAt(end - 1);
  return code >= 0xd800 && code <= 0xdbff ? end - 1 : end;
}

export interface CodePoints {
  // The code points of the text.
  count: number;
  // Its first `length` units, which end no surrogate pair half way, hold
  // `whole` code points.
  length: number;
  whole: number;
}

// The code points of `text` given those of an earlier text it starts with
// (`known`, as this returns it), counting only what was added.
export function codePointsAfter(text: string, known: CodePoints = { count: 0, length: 0, whole: 0 }): CodePoints {
  // A last unit that opens a surrogate pair is counted again with what follows it.
  const length = pairSafeEnd(text, text.length);
  const from = known.length <= length ? known : { length: 0, whole: 0 };
  const whole = from.whole + codePointCount(text.slice(from.length, length));
  return { count: whole + text.length - length, length, whole };
}

// Top-level blocks of a Markdown text, split at blank lines outside fenced
// code where the next line starts a new block; finished blocks can then be
// rendered once. Texts with footnotes or link definitions stay whole so that
// references resolve.
const DEFINITION = /^[ \t]{0,3}\[[^\]\n]+\]:/m;

export function markdownBlocks(text: string): string[] {
  if (DEFINITION.test(text)) return [text];
  const blocks: string[] = [];
  let fence: string | undefined;
  let blockStart = 0;
  let start = 0;
  let blank = false;
  while (start <= text.length) {
    const newline = text.indexOf('\n', start);
    const end = newline < 0 ? text.length : newline;
    const line = text.slice(start, end);
    if (fence !== undefined) {
      if (closesFence(line, fence)) fence = undefined;
    } else {
      if (blank && line.trim() !== '' && !/^[ \t]/.test(line) && start > blockStart) {
        blocks.push(text.slice(blockStart, start));
        blockStart = start;
      }
      fence = FENCE_OPEN.exec(line)?.[1];
      blank = line.trim() === '';
    }
    if (newline < 0) break;
    start = end + 1;
  }
  if (blockStart < text.length || blocks.length === 0) blocks.push(text.slice(blockStart));
  return blocks;
}

// The blocks of `text` given `previous`, the blocks of an earlier text it
// starts with: only the last of them and what follows are looked at again.
export function markdownBlocksAfter(text: string, previous: readonly string[]): string[] {
  if (previous.length < 2) return markdownBlocks(text);
  const kept = previous.slice(0, -1);
  const rest = text.slice(kept.reduce((length, block) => length + block.length, 0));
  return DEFINITION.test(rest) ? [text] : [...kept, ...markdownBlocks(rest)];
}

// Lines that may open or end a block other than a paragraph (a heading, a
// quote, a list item, a fence, a table row, HTML, a rule or an underline);
// erring towards "maybe" only keeps a block whole.
const BLOCK_LINE = /[ \t]*(?:[#>`~|<=*+_-]|\d+[.)])/y;
const BLANK_LINE = /[ \t]*(?:\n|$)/y;
const INDENTED_CODE = /^(?: {4}|\t)/;

// Whether a line from the one at `from` on may not belong to a paragraph:
// one that may open another block, or text after a blank line.
function leavesParagraph(block: string, from: number): boolean {
  let blank = false;
  for (let at = from; ; ) {
    BLOCK_LINE.lastIndex = at;
    BLANK_LINE.lastIndex = at;
    const empty = BLANK_LINE.test(block);
    if (BLOCK_LINE.test(block) || (blank && !empty)) return true;
    blank = empty;
    const newline = block.indexOf('\n', at);
    if (newline < 0) return false;
    at = newline + 1;
  }
}

// Where to cut a growing paragraph into pieces of about `size` characters,
// so that the finished pieces are laid out once and only the rest grows on
// each frame. A cut falls after a space, where no code span, emphasis mark
// or link bracket is left open if the piece has such a place, so the pieces
// parse as the paragraph does; a cut depends only on the text before it, so
// the cuts of a shorter text stay those of the longer. `known` are the cuts
// of an earlier text this one starts with. Undefined for a block that may
// not be one paragraph: cut, it would mean something else.
export function paragraphCuts(block: string, known: readonly number[] = [], size = 4096): number[] | undefined {
  if (INDENTED_CODE.test(block)) return undefined;
  const last = known[known.length - 1] ?? 0;
  // The lines from the one before the last cut on; those before were looked at.
  const line = block.lastIndexOf('\n', last - 1);
  if (leavesParagraph(block, line < 1 ? 0 : block.lastIndexOf('\n', line - 1) + 1)) return undefined;
  const cuts = [...known];
  let start = last;
  while (block.length - start > size) {
    let space = -1;
    let balanced = -1;
    let ticks = 0;
    let marks = 0;
    let brackets = 0;
    for (let at = start; at < start + size; at += 1) {
      const code = block.charCodeAt(at);
      // A run of backquotes or of one emphasis mark opens or closes one span.
      const run = code === block.charCodeAt(at - 1);
      if (code === 96) ticks += run ? 0 : 1;
      else if (code === 42 || code === 95 || code === 126) marks += run ? 0 : 1;
      else if (code === 91) brackets += 1;
      else if (code === 93) brackets -= 1;
      else if (code === 32 || code === 9 || code === 10) {
        space = at + 1;
        if (ticks % 2 === 0 && marks % 2 === 0 && brackets === 0) balanced = at + 1;
      }
    }
    const cut = pairSafeEnd(block, balanced > start + size / 2 ? balanced : space > start ? space : start + size);
    cuts.push(cut);
    start = cut;
  }
  return cuts;
}

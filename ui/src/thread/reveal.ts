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

// Top-level blocks of a Markdown text, split at blank lines outside fenced
// code where the next line starts a new block; finished blocks can then be
// rendered once. Texts with footnotes or link definitions stay whole so that
// references resolve.
export function markdownBlocks(text: string): string[] {
  if (/^[ \t]{0,3}\[[^\]\n]+\]:/m.test(text)) return [text];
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

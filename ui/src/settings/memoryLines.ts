// The entries of an account memory file as the Memory page lists them: one
// per line of prose, with the Markdown that is structure rather than a
// remembered fact left out, and the way back from an edited entry to the file.

export interface MemoryLine {
  // Index of the line in the file.
  index: number;
  // What the list shows: the line without its marker and inline markup.
  text: string;
  // What the editor starts from: the line without indentation, marker and ending.
  body: string;
  // Indentation and list marker, written back in front of an edited text.
  prefix: string;
  // "\r\n", "\n" or "" (the last line).
  ending: string;
}

interface RawLine {
  body: string;
  ending: string;
}

export function splitKeepingEndings(content: string): RawLine[] {
  const lines: RawLine[] = [];
  for (const piece of content.match(/[^\n]*\n|[^\n]+$/g) ?? []) {
    const ending = piece.endsWith('\r\n') ? '\r\n' : piece.endsWith('\n') ? '\n' : '';
    lines.push({ body: piece.slice(0, piece.length - ending.length), ending });
  }
  return lines;
}

const HEADING = /^#{1,6}\s/;
const RULE = /^(?:-{3,}|\*{3,}|_{3,})$/;
const LINK_DEFINITION = /^\[[^\]]+\]:/;
const LIST_MARKER = /^(\s*)(?:[-*+] |\d+[.)] )/;
const MARKDOWN_LINK_ONLY = /^\[[^\]]*\]\([^)\s]*\.md(?:#[^)\s]*)?\)$/i;

function plainText(markdown: string): string {
  return markdown
    .replace(/!?\[([^\]]*)\]\([^)]*\)/g, '$1')
    .replace(/\*\*|__/g, '')
    .replace(/`([^`]*)`/g, '$1')
    .trim();
}

export function memoryLines(content: string): MemoryLine[] {
  const lines = splitKeepingEndings(content);
  const entries: MemoryLine[] = [];
  let index = 0;
  if (lines[0]?.body.trim() === '---') {
    index = 1;
    while (index < lines.length && lines[index]?.body.trim() !== '---') index += 1;
    index += 1;
  }
  let fence: { char: string; length: number } | undefined;
  for (; index < lines.length; index += 1) {
    const { body, ending } = lines[index] ?? { body: '', ending: '' };
    const trimmed = body.trim();
    const fenceMark = /^(?:`{3,}|~{3,})/.exec(body.trimStart())?.[0];
    if (fence) {
      if (fenceMark?.startsWith(fence.char) && fenceMark.length >= fence.length) fence = undefined;
      continue;
    }
    if (fenceMark) {
      fence = { char: fenceMark.charAt(0), length: fenceMark.length };
      continue;
    }
    if (!trimmed || HEADING.test(trimmed) || RULE.test(trimmed) || LINK_DEFINITION.test(trimmed)) continue;
    if (trimmed.startsWith('![') || trimmed.startsWith('<')) continue;
    const marker = LIST_MARKER.exec(body);
    const prefix = marker ? marker[0] : (/^\s*/.exec(body)?.[0] ?? '');
    const rest = body.slice(prefix.length);
    if (MARKDOWN_LINK_ONLY.test(rest.trim())) continue;
    const text = plainText(rest);
    if (text) entries.push({ index, text, body: rest, prefix, ending });
  }
  return entries;
}

// The file with one entry's line rewritten to `text`, keeping its
// indentation, list marker and line ending.
export function replaceLine(content: string, entry: MemoryLine, text: string): string {
  const lines = splitKeepingEndings(content);
  lines[entry.index] = { body: entry.prefix + text, ending: entry.ending };
  return lines.map((line) => line.body + line.ending).join('');
}

// The file without one entry's line.
export function removeLine(content: string, entry: MemoryLine): string {
  return splitKeepingEndings(content)
    .filter((_, index) => index !== entry.index)
    .map((line) => line.body + line.ending)
    .join('');
}

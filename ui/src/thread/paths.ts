// Local paths in text: what counts as one, and finding them in running text
// in one pass (texts of any length are scanned in linear time).

const CONTROL = /[\r\n\0]/;

export function isLocalPath(text: string): boolean {
  if (CONTROL.test(text)) return false;
  return /^(\/(?!\/)|[a-z]:[/\\]|\\\\[^\\/\s]+\\)/i.test(text);
}

// Characters no path in running text crosses.
const HARD_STOP = /[\n\r<>"'`，。；！？）】]/;
const WHITE = /\s/;
const TRAILING = /[.,;!?)\]]/;
const EXTENSION_CHAR = /[a-z0-9]/i;
const BEFORE_START = /[\w:/\\]/;

function startLength(text: string, at: number): number {
  const c = text[at];
  if (c === '/') return text[at + 1] === '/' ? 0 : 1;
  if (c === '\\') {
    const server = /^\\\\[^\\/\s]+\\/.exec(text.slice(at, at + 260));
    return server ? server[0].length : 0;
  }
  return /[a-z]/i.test(c ?? '') && text[at + 1] === ':' && (text[at + 2] === '/' || text[at + 2] === '\\') ? 3 : 0;
}

export interface FoundPath {
  start: number;
  end: number;
  path: string;
}

// Where file names ("name.ext", 1 to 10 letters or digits) end: the dot and
// the index past the extension, for extensions followed only by sentence
// punctuation before a blank, a stop or the end. One forward pass.
function fileNameEnds(text: string): { dot: number; end: number }[] {
  const ends: { dot: number; end: number }[] = [];
  for (let dot = text.indexOf('.'); dot >= 0; dot = text.indexOf('.', dot + 1)) {
    let run = dot + 1;
    while (run < text.length && run - dot <= 11 && EXTENSION_CHAR.test(text[run]!)) run += 1;
    const length = run - dot - 1;
    if (length < 1 || length > 10) continue;
    let tail = run;
    while (tail < text.length && TRAILING.test(text[tail]!)) tail += 1;
    if (tail === text.length || WHITE.test(text[tail]!) || HARD_STOP.test(text[tail]!)) ends.push({ dot, end: run });
  }
  return ends;
}

// A path runs to the first file name after its start, which may lie past
// blanks in folder names but never past a line break, "<", ">", quotes, a
// backquote or full-width punctuation; without one it runs to the first
// blank. Trailing sentence punctuation never belongs to it.
export function findPaths(text: string): FoundPath[] {
  const found: FoundPath[] = [];
  let ends: { dot: number; end: number }[] | undefined;
  let next = 0;
  let hardStop = -1;
  let at = 0;
  while (at < text.length) {
    const length = startLength(text, at);
    if (length === 0 || (at > 0 && BEFORE_START.test(text[at - 1]!)) || (length === 1 && WHITE.test(text[at + 1] ?? ' '))) {
      at += 1;
      continue;
    }
    ends ??= fileNameEnds(text);
    if (hardStop < at) {
      hardStop = at;
      while (hardStop < text.length && !HARD_STOP.test(text[hardStop]!)) hardStop += 1;
    }
    while (next < ends.length && ends[next]!.dot <= at) next += 1;
    const named = ends[next];
    let end: number;
    if (named && named.end <= hardStop) end = named.end;
    else {
      end = at + length;
      while (end < text.length && !WHITE.test(text[end]!) && !HARD_STOP.test(text[end]!)) end += 1;
    }
    while (end > at + length && TRAILING.test(text[end - 1]!)) end -= 1;
    if (end - at >= 2) {
      found.push({ start: at, end, path: text.slice(at, end) });
      at = end;
    } else at += 1;
  }
  return found;
}

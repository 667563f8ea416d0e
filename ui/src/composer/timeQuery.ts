// "@t" time expressions: finding one before the caret and reading it at a
// comp's frame rate ("36f", "1:12", "2.5s", "1:12-2:00").

// Stands for an atom in the text before the caret.
export const ATOM_CHARACTER = '\uFFFC';

// "@t" at the paragraph start or after a blank, then optionally a blank and
// anything but line feeds and atoms, up to the caret.
const OPEN_QUERY = /(?:^|[ \t])(@t(?:[ \t][^\n\uFFFC]*)?)$/;

// The open query ("@t …") the text before the caret ends with, if any.
export function openTimeQuery(textBefore: string): string | undefined {
  return OPEN_QUERY.exec(textBefore)?.[1];
}

export const isBareTimeQuery = (query: string) => query.trim() === '@t';

export interface TimeRange {
  start: number;
  end: number;
}

const FRAMES = /^(\d+)f$/;
const MINUTES = /^(\d+):([0-5]\d(?:\.\d+)?)$/;
const SECONDS = /^(\d+(?:\.\d+)?)s?$/;

function partSeconds(part: string, frameRate: number): number | undefined {
  const frames = FRAMES.exec(part);
  if (frames) return Number(frames[1]) / frameRate;
  const minutes = MINUTES.exec(part);
  if (minutes) return Number(minutes[1]) * 60 + Number(minutes[2]);
  const seconds = SECONDS.exec(part);
  return seconds ? Number(seconds[1]) : undefined;
}

// The range a query names at `frameRate`; undefined when it names none.
export function parseTimeQuery(query: string, frameRate: number | undefined): TimeRange | undefined {
  if (frameRate === undefined || !Number.isFinite(frameRate) || frameRate <= 0) return undefined;
  const body = query.trim().replace(/^@t\s*/, '');
  const parts = body.split(/\s*-\s*/);
  if (parts.length > 2) return undefined;
  const [start, end = start] = parts.map((part) => partSeconds(part, frameRate));
  if (start === undefined || end === undefined || !Number.isFinite(start) || !Number.isFinite(end) || start > end) return undefined;
  return { start, end };
}

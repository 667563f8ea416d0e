// What a code block shows: its lines, the collapsed preview, and the counts
// of a diff.
export const PREVIEW_LINES = 12;

export const isDiffLanguage = (language: string | undefined) => /^(diff|patch)$/i.test(language ?? '');

export function diffCounts(lines: readonly string[]): { added: number; removed: number } {
  let added = 0;
  let removed = 0;
  for (const line of lines) {
    if (line.startsWith('+') && !line.startsWith('+++')) added += 1;
    else if (line.startsWith('-') && !line.startsWith('---')) removed += 1;
  }
  return { added, removed };
}

export function shownLines(lines: readonly string[], previewLines: number | null, expanded: boolean): readonly string[] {
  return expanded || previewLines === null ? lines : lines.slice(0, previewLines);
}

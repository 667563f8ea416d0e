// File names and paths as the page shows them: invisible format characters
// (bidi overrides, embeddings and isolates, marks, zero-width spaces) and
// control characters are written out as "<U+202E>", so that
// "report\u202Efdp.mp4" reads "report<U+202E>fdp.mp4" and never "report4pm.pdf".
// The zero-width joiner stays: it only joins emoji and scripts' letters.
const HIDDEN = /[\p{Cf}\p{Cc}]/gu;

export function visibleName(text: string): string {
  return text.replace(HIDDEN, (char) =>
    char === '\u200d' ? char : `<U+${char.codePointAt(0)!.toString(16).toUpperCase().padStart(4, '0')}>`,
  );
}

// The draft text and the editor's document describe the same thing: lines of
// text in which reference and Skill display texts stand for chips. This
// module turns a draft into lines of runs; the editor builds its nodes from
// them.
import type { AeReference, SkillToken } from '../stores/composerDraft';

export type DraftRun =
  | { kind: 'text'; text: string }
  | { kind: 'reference'; reference: AeReference }
  | { kind: 'skill'; skill: SkillToken };

type Token = { kind: 'reference'; reference: AeReference; displayText: string } | { kind: 'skill'; skill: SkillToken; displayText: string };

const runOf = (token: Token): DraftRun =>
  token.kind === 'reference' ? { kind: 'reference', reference: token.reference } : { kind: 'skill', skill: token.skill };

// Each line becomes runs. At each position the first unused token whose
// display text starts there (longest display texts first) becomes a chip;
// failing that any token that fits (a display text typed more often than its
// tokens reuses one); otherwise text runs to the next place a display text
// starts.
export function draftToLines(draft: string, references: readonly AeReference[], skills: readonly SkillToken[]): DraftRun[][] {
  const tokens: Token[] = [
    ...references.map((reference): Token => ({ kind: 'reference', reference, displayText: reference.displayText })),
    ...skills.map((skill): Token => ({ kind: 'skill', skill, displayText: skill.displayText })),
  ]
    .filter((token) => token.displayText !== '')
    .sort((a, b) => b.displayText.length - a.displayText.length);
  const used = new Set<Token>();
  return draft.split('\n').map((line) => {
    const runs: DraftRun[] = [];
    if (tokens.length === 0) return line ? [{ kind: 'text', text: line }] : [];
    // Where each display text next starts at or after the scan position.
    const next = new Map<string, number>();
    const nextStart = (displayText: string, from: number) => {
      const known = next.get(displayText);
      if (known !== undefined && (known >= from || known === -1)) return known;
      const found = line.indexOf(displayText, from);
      next.set(displayText, found);
      return found;
    };
    let at = 0;
    while (at < line.length) {
      const fits = (token: Token) => nextStart(token.displayText, at) === at;
      const token = tokens.find((item) => !used.has(item) && fits(item)) ?? tokens.find(fits);
      if (token) {
        used.add(token);
        runs.push(runOf(token));
        at += token.displayText.length;
        continue;
      }
      const starts = tokens.map((item) => nextStart(item.displayText, at)).filter((found) => found > at);
      const end = starts.length > 0 ? Math.min(...starts) : line.length;
      runs.push({ kind: 'text', text: line.slice(at, end) });
      at = end;
    }
    return runs;
  });
}

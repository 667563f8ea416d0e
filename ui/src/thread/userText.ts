// A user message's text cut into what the bubble draws: plain text, paths of
// videos the prompt names, resolved references bound to their tokens, Skill
// tokens and comp or layer tokens.
import type { MessageAttachment } from '../conversation/model';
import { type AeTarget, aeTargetOf, COMP_LAYER_SOURCE, SKILL_SOURCE, unescapeName } from './aeTokens';
import type { ReferenceRead } from './chips';

export type UserSegment =
  | { kind: 'text'; text: string }
  | { kind: 'path'; path: string }
  | { kind: 'reference'; read: ReferenceRead }
  | { kind: 'skill'; name: string }
  | { kind: 'ae'; target: AeTarget };

const escapeRegExp = (value: string) => value.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

function mentionedPath(attachment: MessageAttachment): string | undefined {
  const mentioned = attachment.mentionedInPrompt as unknown;
  if (typeof mentioned === 'string') return mentioned || undefined;
  return mentioned === true ? attachment.localPath : undefined;
}

export function userSegments(
  text: string,
  references: readonly ReferenceRead[],
  attachments: readonly MessageAttachment[] = [],
): UserSegment[] {
  const paths = new Set(attachments.map(mentionedPath).filter((path): path is string => !!path));
  const displayTexts = references
    .filter((read) => read.ref?.implicit !== true && !!read.displayText)
    .map((read) => read.displayText!);
  const literals = [...new Set([...paths, ...displayTexts])].sort((a, b) => b.length - a.length).map(escapeRegExp);
  const pattern = new RegExp([...literals, SKILL_SOURCE, COMP_LAYER_SOURCE].join('|'), 'g');
  const used = new Set<ReferenceRead>();
  const segments: UserSegment[] = [];
  let last = 0;
  const skillPattern = new RegExp(`^${SKILL_SOURCE}$`);
  const aePattern = new RegExp(`^${COMP_LAYER_SOURCE}$`);
  for (const match of text.matchAll(pattern)) {
    const whole = match[0];
    if (whole === '') continue;
    if (match.index > last) segments.push({ kind: 'text', text: text.slice(last, match.index) });
    last = match.index + whole.length;
    if (paths.has(whole)) {
      segments.push({ kind: 'path', path: whole });
      continue;
    }
    const candidates = references.filter((read) => read.ref?.implicit !== true && read.displayText === whole);
    const read = candidates.find((candidate) => !used.has(candidate)) ?? candidates[0];
    if (read) {
      used.add(read);
      segments.push({ kind: 'reference', read });
      continue;
    }
    const skill = skillPattern.exec(whole);
    if (skill) {
      segments.push({ kind: 'skill', name: unescapeName(skill[1] ?? '') });
      continue;
    }
    const ae = aePattern.exec(whole);
    segments.push(ae ? { kind: 'ae', target: aeTargetOf(ae) } : { kind: 'text', text: whole });
  }
  if (last < text.length) segments.push({ kind: 'text', text: text.slice(last) });
  for (const read of references) {
    if (!used.has(read) && !String(read.ref?.id ?? '').startsWith('live:')) segments.push({ kind: 'reference', read });
  }
  return segments;
}

// "Confirm storyboard" and "Revise storyboard: …" answers read as short notes.
export function storyboardMessage(text: string): { kind: 'confirmed' } | { kind: 'revision'; feedback: string } | undefined {
  if (/^Confirm storyboard(\s+build-plan:[\s\S]*)?$/.test(text)) return { kind: 'confirmed' };
  const revision = /^Revise storyboard: ([\s\S]*?)\. Do not build\.\s+build-plan:[\s\S]*$/.exec(text);
  return revision ? { kind: 'revision', feedback: revision[1]! } : undefined;
}

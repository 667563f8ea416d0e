import { describe, expect, it } from 'vitest';
import type { SkillToken } from '../composerDraft';
import { skillPromptText, STEER_REFERENCE_NOTE, steeredMessageText } from './promptText';

const skill = (name: string, displayName = name): SkillToken => ({
  id: `skill:${name}:1`,
  name,
  displayName,
  displayText: `/[Skill](${displayName})`,
});

describe('prompt text', () => {
  it.each<[string, string, SkillToken[], string]>([
    ['a chip between two words', 'make /[Skill](Stylebook) collage ', [skill('corvi-stylebook', 'Stylebook')], '/corvi:corvi-stylebook\nmake  collage'],
    ['a plugin Skill keeps its own prefix, repeats once', '/[Skill](A) /[Skill](A)', [skill('kit:a', 'A'), skill('kit:a', 'A')], '/kit:a'],
    ['no Skills: the draft as it is', ' as typed ', [], ' as typed '],
  ])('%s', (_name, draft, skills, prompt) => {
    expect(skillPromptText(draft, skills)).toBe(prompt);
  });

  it('a steered message carries the selection text of its references', () => {
    expect(steeredMessageText('go', [], 'Selection: []')).toBe(`go\n\nSelection: []\n${STEER_REFERENCE_NOTE}`);
    expect(steeredMessageText('go', [])).toBe('go');
  });
});

// The Skills that ship with the application are shown by localised names and
// summaries; the composer and the Skills page share this table.
import { t } from '../foundation/locale';

export const BUNDLED_SKILL_KEYS: Readonly<Record<string, string>> = {
  'corvi-dock': 'dock',
  'corvi-learn': 'learn',
  'corvi-skill-creator': 'creator',
  'corvi-director': 'director',
  'corvi-stylebook': 'stylebook',
  'corvi-storyboard': 'storyboard',
  'corvi-js': 'js',
  'corvi-generate-asset': 'asset',
  'velmor-text-null': 'null',
};

// A bundled Skill's localised name and summary; nothing for any other Skill.
export function bundledSkillTexts(skill: { name: string; source: string }): { name: string; summary: string } | undefined {
  const key = skill.source === 'bundled' ? BUNDLED_SKILL_KEYS[skill.name] : undefined;
  if (!key) return undefined;
  return { name: t(`settings.skills.builtin.${key}.name`), summary: t(`settings.skills.builtin.${key}.summary`) };
}

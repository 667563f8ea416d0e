// The slash menu's facts: when a "/" before the caret opens it, which Skills
// and plugin commands it offers, and how a query ranks them.
import { isObject, text } from '../conversation/values';
import { isDesktopHost } from '../foundation/commands';
import { pluginDetails, pluginList } from '../foundation/native';
import type { ComposerSkill } from '../stores/workspaceState';
import { bundledSkillTexts } from './bundledSkills';

export const SLASH_MENU_ROWS = 8;
export const PLUGIN_CATEGORY = '插件指令';
export const PLUGIN_FAILURE = '插件指令暂时无法读取，请重新打开菜单。';

// "/" at the paragraph start or after a blank, then up to 40 characters that
// are not blanks, "/" or atoms, up to the caret.
const OPEN_SLASH = /(?:^|\s)\/([^\s/\uFFFC]{0,40})$/;

// The query after an open "/" and the "/"'s offset in the text before the caret.
export function openSlashQuery(textBefore: string): { query: string; slashAt: number } | undefined {
  const found = OPEN_SLASH.exec(textBefore);
  if (!found) return undefined;
  const query = found[1]!;
  return { query, slashAt: textBefore.length - query.length - 1 };
}

export interface SlashEntry {
  key: string;
  name: string;
  displayName: string;
  description: string;
  category: string;
  cover?: string | null;
  // A Skill is inserted as a chip, a plugin command as its text.
  skill?: ComposerSkill;
  commandText?: string;
}

// Bundled Skills by their localised names and summaries.
export function localisedSkills(skills: readonly ComposerSkill[]): ComposerSkill[] {
  return skills.map((skill) => {
    const bundled = bundledSkillTexts(skill);
    return bundled ? { ...skill, displayName: bundled.name, description: bundled.summary } : skill;
  });
}

export const skillEntry = (skill: ComposerSkill): SlashEntry => ({
  key: `skill:${skill.name}`,
  name: skill.name,
  displayName: skill.displayName,
  description: skill.description,
  category: skill.category,
  cover: skill.cover,
  skill,
});

// 0 when the name starts with the query, 1 when it contains it, 2 when the
// description or category does; others drop out. Ties keep their order.
export function rankEntries<T extends Pick<SlashEntry, 'name' | 'displayName' | 'description' | 'category'>>(
  entries: readonly T[],
  query: string,
): T[] {
  const wanted = query.trim().toLowerCase();
  if (!wanted) return [...entries];
  const ranked: { entry: T; rank: number }[] = [];
  for (const entry of entries) {
    const names = [entry.displayName.toLowerCase(), entry.name.toLowerCase()];
    const rank = names.some((name) => name.startsWith(wanted))
      ? 0
      : names.some((name) => name.includes(wanted))
        ? 1
        : `${entry.description} ${entry.category}`.toLowerCase().includes(wanted)
          ? 2
          : -1;
    if (rank >= 0) ranked.push({ entry, rank });
  }
  return ranked.sort((a, b) => a.rank - b.rank).map((item) => item.entry);
}

export interface PluginCommands {
  entries: SlashEntry[];
  failed: boolean;
}

// Every command of every enabled plugin; a plugin whose details fail is left
// out and the listing reports the failure.
export async function loadPluginCommands(): Promise<PluginCommands> {
  if (!isDesktopHost()) return { entries: [], failed: false };
  let plugins: unknown;
  try {
    plugins = await pluginList();
  } catch {
    return { entries: [], failed: true };
  }
  const enabled = (Array.isArray(plugins) ? plugins : []).filter(
    (plugin): plugin is Record<string, unknown> => isObject(plugin) && typeof plugin.name === 'string' && plugin.enabled !== false,
  );
  const details = await Promise.all(
    enabled.map((plugin) =>
      pluginDetails(plugin.name as string).then(
        (answer) => ({ plugin: plugin.name as string, answer }),
        () => undefined,
      ),
    ),
  );
  const entries: SlashEntry[] = [];
  for (const found of details) {
    if (!found) continue;
    const commands = isObject(found.answer) && Array.isArray(found.answer.commands) ? found.answer.commands : [];
    for (const command of commands) {
      const commandName = isObject(command) ? text(command.name) : undefined;
      if (!isObject(command) || !commandName) continue;
      const name = `${found.plugin}:${commandName}`;
      entries.push({
        key: `plugin:${name}`,
        name,
        displayName: text(command.displayName) ?? name,
        description: typeof command.description === 'string' ? command.description : '',
        category: PLUGIN_CATEGORY,
        commandText: `/${name}`,
      });
    }
  }
  return { entries, failed: details.includes(undefined) };
}

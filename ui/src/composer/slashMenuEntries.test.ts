// @vitest-environment jsdom
import { afterEach, describe, expect, it } from 'vitest';
import { createFakeHost } from '../fake-bridge/fakeHost';
import { APP_COMMANDS, removeFakeBridge } from '../test/fakeBridge';
import type { ComposerSkill } from '../stores/workspaceState';
import { loadPluginCommands, localisedSkills, openSlashQuery, PLUGIN_CATEGORY, rankEntries, skillEntry } from './slashMenuEntries';

afterEach(removeFakeBridge);

const skill = (name: string, displayName: string, description = '', category = '', source = 'local'): ComposerSkill => ({
  name,
  source,
  displayName,
  description,
  category,
  cover: null,
});

describe('slash menu', () => {
  it.each([
    ['/', ''],
    ['say /st', 'st'],
    ['line\n/ab', 'ab'],
    ['\uFFFC /x', 'x'],
    ['a/b', undefined],
    ['/a/b', undefined],
    ['/ab ', undefined],
    [`/${'x'.repeat(41)}`, undefined],
    ['/a\uFFFC', undefined],
  ])('before the caret "%s" the query is %s', (before, query) => {
    expect(openSlashQuery(before)?.query).toBe(query);
  });

  it('puts the "/" where it stands before the caret', () => {
    expect(openSlashQuery('say /st')).toEqual({ query: 'st', slashAt: 4 });
  });

  it('ranks name starts, then contains, then description and category; keeps order within a rank', () => {
    const entries = [
      skill('motion-blur', 'Blur', 'soft glow'),
      skill('glow-pack', 'Glow pack'),
      skill('after-glow', 'After glow'),
      skill('type', 'Type', '', 'glow'),
      skill('other', 'Other'),
    ].map(skillEntry);
    expect(rankEntries(entries, ' GLOW ').map((entry) => entry.name)).toEqual(['glow-pack', 'after-glow', 'motion-blur', 'type']);
    expect(rankEntries(entries, '')).toHaveLength(5);
  });

  it('shows the Skills that ship with the application by their localised names', () => {
    const [bundled, local] = localisedSkills([skill('corvi-stylebook', 'corvi-stylebook', '', '', 'bundled'), skill('corvi-stylebook', 'Mine')]);
    expect([bundled!.displayName, bundled!.description, local!.displayName]).toEqual(['Stylebook', 'Recipes for collage and 3D styles.', 'Mine']);
  });

  it('lists the commands of enabled plugins and reports one whose details fail', async () => {
    const host = createFakeHost(APP_COMMANDS);
    window.__CORVI_BRIDGE__ = host.bridge;
    host.handle('plugin_list', () => [{ name: 'kit', enabled: true }, { name: 'broken', enabled: true }, { name: 'off', enabled: false }]);
    host.handle('plugin_details', (args) => {
      if (args.name === 'broken') throw 'Plugin is not installed';
      return { commands: [{ name: 'bounce', displayName: 'Bounce', description: 'Add a bounce' }] };
    });
    const { entries, failed } = await loadPluginCommands();
    expect(failed).toBe(true);
    expect(entries).toEqual([
      { key: 'plugin:kit:bounce', name: 'kit:bounce', displayName: 'Bounce', description: 'Add a bounce', category: PLUGIN_CATEGORY, commandText: '/kit:bounce' },
    ]);
    expect(host.calls.filter((call) => call.command === 'plugin_details').map((call) => call.args.name)).toEqual(['kit', 'broken']);
  });
});

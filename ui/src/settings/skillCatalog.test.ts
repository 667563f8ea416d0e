// @vitest-environment jsdom
import { describe, expect, it } from 'vitest';
import { useLocaleStore } from '../foundation/locale';
import {
  chooseVersion,
  compareVersions,
  filterCatalogue,
  filterInstalled,
  type HubVersion,
  previewImages,
  readHubSkill,
  readLocalSkill,
  readVersions,
  sizeText,
  updateOffered,
} from './skillCatalog';

const local = (fields: Record<string, unknown>) => readLocalSkill({ id: 'a', name: 'a', source: 'vadudoze', ...fields });
const hub = (fields: Record<string, unknown>) => readHubSkill({ id: 'a', ...fields });

describe('versions', () => {
  it.each([
    ['1.2', 'v1.10.0', true],
    ['1.10', '1.10.0', false],
    ['V2.0.0-beta', '2', false],
    ['', '0.0.1', true],
    ['1.2.x', '1.2.1', true],
    ['3', '', false],
  ])('%s against %s offers an update: %s', (mine, latest, offered) => {
    expect(updateOffered(local({ version: mine }), hub({ latestVersion: latest }))).toBe(offered);
  });

  it('compares piece by piece with missing pieces as 0', () => {
    expect([compareVersions('1.0.0', '1'), compareVersions('1.0.1', '1'), compareVersions('0.9', '1.0')]).toEqual([0, 1, -1]);
  });

  it.each([
    ['the wanted compatible version', [['1.0', true], ['2.0', true]], '2.0', '2.0'],
    ['the first compatible one when the wanted one is not', [['2.0', false], ['1.5', true], ['1.0', true]], '2.0', '1.5'],
    ['the first listed when none is compatible', [['2.0', false], ['1.0', false]], '2.0', '2.0'],
  ])('installs %s', (_, listed, wanted, chosen) => {
    const versions: HubVersion[] = readVersions({
      data: (listed as [string, boolean][]).map(([version, compatible]) => ({ version, compatible })),
    });
    expect(chooseVersion(versions, wanted as string)?.version).toBe(chosen);
  });
});

describe('previews and sizes', () => {
  it('tells GIFs by type, by address and by the animated flag', () => {
    expect(
      previewImages({
        previewImages: [
          'https://x/a.GIF?v=2',
          { url: 'https://x/b', mimeType: 'image/gif' },
          { dataUrl: 'data:image/png;base64,AA', type: 'png', animated: true },
          { url: 'https://x/c.png' },
          '  ',
          { url: '' },
        ],
      }).map((image) => [image.mimeType, image.animated]),
    ).toEqual([
      ['image/gif', true],
      ['image/gif', true],
      ['image/*', true],
      ['image/*', false],
    ]);
  });

  it.each([
    [0, undefined],
    [undefined, undefined],
    [512, '512 B'],
    [1024, '1 KB'],
    [1536 * 1024, '1.5 MB'],
    [1024 * 1024 - 1, '1024 KB'],
  ])('%s bytes read as %s', (bytes, shown) => {
    expect(sizeText(bytes)).toBe(shown);
  });
});

describe('shipped Skill names', () => {
  it.each([
    ['en', 'corvi-js', 'bundled', 'Expressions & Scripts'],
    ['zh-CN', 'corvi-js', 'bundled', '表达式与脚本'],
    ['en', 'corvi-other', 'bundled', 'Own name'],
    ['en', 'corvi-js', 'local', 'Own name'],
  ])('%s: %s from %s shows %s', (language, name, source, shown) => {
    useLocaleStore.getState().setPreference(language as 'en' | 'zh-CN');
    expect(readLocalSkill({ id: name, name, source, displayName: 'Own name' }).displayName).toBe(shown);
  });
});

describe('filters', () => {
  const skills = [
    local({ id: 's1', name: 'grader', enabled: true, toolCount: 3, domains: ['colour'] }),
    local({ id: 's2', name: 'titles', enabled: false, requiredTools: ['run_script'], category: 'Text' }),
  ];
  const toolCountText = (count: number) => `${count} tools`;
  it.each([
    ['', false, ['s1', 's2']],
    ['', true, ['s1']],
    ['COLOUR', false, ['s1']],
    ['3 tools', false, ['s1']],
    ['run_', false, ['s2']],
    ['  text ', false, ['s2']],
    ['titles', true, []],
  ])('installed: "%s", enabled only %s', (search, enabledOnly, ids) => {
    expect(filterInstalled(skills, { search, enabledOnly, toolCountText }).map((skill) => skill.id)).toEqual(ids);
  });

  const catalogue = [
    hub({ id: 's1', title: 'Grader', tags: ['look'], category: 'colour', author: 'Ada' }),
    hub({ id: 'h2', slug: 'kinetic', category: 'text', minCorviVersion: '0.12' }),
  ];
  it.each([
    ['', 'all', false, ['s1', 'h2']],
    ['', 'text', false, ['h2']],
    ['look', 'all', false, ['s1']],
    ['ada', 'all', false, ['s1']],
    ['0.12', 'all', false, ['h2']],
    ['', 'all', true, ['s1']],
  ])('catalogue: "%s" in %s, enabled only %s', (search, category, enabledOnly, ids) => {
    expect(filterCatalogue(catalogue, { search, category, enabledOnly, local: skills }).map((skill) => skill.id)).toEqual(ids);
  });
});

import { describe, expect, it } from 'vitest';
import { envChanges, readMarketplace, serverCommandLine, softwareIcon } from './pluginMarketplace';

const manifest = (plugins: unknown[], extra: Record<string, unknown> = {}) => ({
  name: 'corvi-market',
  owner: { name: 'Corvi' },
  corvi: { repository: 'https://git.example.org/corvi/plugins.git' },
  plugins,
  ...extra,
});
const entry = (name: string, fields: Record<string, unknown> = {}) => ({ name, source: './plugins/x', ...fields });
const SHA = 'a'.repeat(40);

describe('the marketplace manifest', () => {
  it.each([
    ['no owner', { name: 'm', plugins: [] }],
    ['a name with ".."', { name: 'a..b', owner: { name: 'o' }, plugins: [] }],
    ['a name starting with "-"', { name: '-m', owner: { name: 'o' }, plugins: [] }],
    ['plugins not a list', { name: 'm', owner: { name: 'o' }, plugins: {} }],
    ['text that is not JSON', '{'],
  ])('refuses %s', (_, answer) => {
    expect(() => readMarketplace(answer)).toThrow('Invalid marketplace manifest');
  });

  it('reads the JSON text form', () => {
    expect(readMarketplace(JSON.stringify(manifest([entry('ok')]))).entries.map((item) => item.name)).toEqual(['ok']);
  });

  it.each([
    ['named "corvi"', entry('corvi')],
    ['with an upper-case letter', entry('Grader')],
    ['repeating a name', entry('good')],
    ['with a 39-digit sha', entry('sha39', { source: { source: 'github', repo: 'o/r', sha: 'a'.repeat(39) } })],
    ['with a plain HTTP icon', entry('icon', { corvi: { iconUrl: 'http://x.org/i.png' } })],
    ['git-subdir owner/name without a path', entry('subdir', { source: { source: 'git-subdir', url: 'o/r' } })],
    ['a ref starting with "-"', entry('ref', { source: { source: 'github', repo: 'o/r', ref: '-x' } })],
    ['a ref with a blank', entry('ref2', { source: { source: 'github', repo: 'o/r', ref: 'a b' } })],
    ['a path with ".."', entry('dots', { source: '../up' })],
    ['an absolute path', entry('abs', { source: { source: 'github', repo: 'o/r', path: '/etc' } })],
    ['an unknown source kind', entry('kind', { source: { source: 'npm' } })],
    ['a repository with a password', entry('pw', { source: { source: 'url', url: 'https://u:p@x.org/r.git' } })],
    ['a plain HTTP repository', entry('http', { source: { source: 'url', url: 'http://x.org/r.git' } })],
    ['a GitHub repository "../x"', entry('gh', { source: { source: 'github', repo: '../x' } })],
  ])('skips an entry %s and keeps the others', (_, bad) => {
    const read = readMarketplace(manifest([entry('good'), bad, entry('after')]));
    expect(read.entries.map((item) => item.name)).toEqual(['good', 'after']);
    expect(read.rejected).toBe(1);
  });

  it.each([
    [
      'git-subdir owner/name with a path',
      { source: 'git-subdir', url: 'corvi-labs/tools', path: './plugins/grade', ref: 'main', sha: SHA },
      { source: 'https://github.com/corvi-labs/tools.git', pluginPath: 'plugins/grade', gitRef: 'main', gitSha: SHA },
    ],
    ['git-subdir with an address', { source: 'git-subdir', url: 'git@git.example.org:a/b.git', path: 'p' }, { source: 'git@git.example.org:a/b.git', pluginPath: 'p' }],
    ['github', { source: 'github', repo: 'o/r' }, { source: 'https://github.com/o/r.git' }],
    ['url over ssh', { source: 'url', url: 'ssh://git@x.org/r.git' }, { source: 'ssh://git@x.org/r.git' }],
  ])('installs %s from the right address and path', (_, source, install) => {
    const [read] = readMarketplace(manifest([entry('p', { source })])).entries;
    expect(read?.install).toEqual({ ...install, expectedName: 'p' });
  });

  it.each([
    ['.', {}, undefined],
    ['./tools/a', { metadata: { pluginRoot: 'root' } }, 'tools/a'],
    ['tools/a', { metadata: { pluginRoot: 'root' } }, 'root/tools/a'],
    ['tools/a', {}, 'tools/a'],
  ])('a text source "%s" is a path in the manifest repository', (source, extra, path) => {
    const [read] = readMarketplace(manifest([entry('p', { source })], extra)).entries;
    expect(read?.install).toEqual({
      source: 'https://git.example.org/corvi/plugins.git',
      expectedName: 'p',
      ...(path ? { pluginPath: path } : {}),
    });
  });

  it('takes presentation from the corvi object, at most three prompts', () => {
    const [read] = readMarketplace(
      manifest([
        entry('p', {
          displayName: 'Entry name',
          description: 'Does things',
          author: { name: 'Ada' },
          corvi: { displayName: ' Shown ', prompts: ['a', ' ', 'b', 'c', 'd'], hot: true, isNew: 'yes', iconUrl: 'https://x.org/i.svg' },
        }),
      ]),
    ).entries;
    expect(read).toMatchObject({ displayName: 'Shown', author: 'Ada', prompts: ['a', 'b', 'c'], hot: true, isNew: false, iconUrl: 'https://x.org/i.svg' });
  });
});

describe('software connections', () => {
  it.each([
    [{ command: 'C:\\Programs\\Blender.EXE' }, 'blender'],
    [{ software: 'Adobe After Effects' }, 'adobeaftereffects'],
    [{ name: 'cinema-4d' }, 'cinema4d'],
    [{ name: 'my-server', command: 'node' }, undefined],
  ])('%j shows icon %s', (server, icon) => {
    expect(softwareIcon(server)).toBe(icon);
  });

  it('writes arguments with blanks as JSON strings, and the URL without a command', () => {
    expect(serverCommandLine({ command: 'npx', args: ['-y', 'my server'] })).toBe('npx -y "my server"');
    expect(serverCommandLine({ url: 'https://x.org/mcp' })).toBe('https://x.org/mcp');
  });

  it('sends each edited value once in edit order, null for an emptied one', () => {
    expect(envChanges([['TOKEN', 'a'], ['HOST', 'h'], ['TOKEN', '']])).toEqual([
      { key: 'TOKEN', value: null },
      { key: 'HOST', value: 'h' },
    ]);
  });
});

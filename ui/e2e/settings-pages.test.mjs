// The Skills, plugin, Memory and Archive pages of the settings dialog in Chromium against the
// fake host with fixture data: both languages and both themes as screenshots
// (kept in test-results) with axe-core, and the pages' controls by keyboard.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { describe, it } from 'node:test';
import { fakeHostSuite, requireBuild, results, seriousViolations } from './browser.mjs';
import { hostCalls, openSettingsHarness } from './settingsHarnessPage.mjs';

requireBuild();
const suite = fakeHostSuite();

// The fixture: an account memory file, a profile, project notes and two
// archived conversations; writes change the fixture as the host would.
function fixtureAnswers() {
  const host = window.__fakeHost;
  const memory = {
    'memory/notes.md':
      '---\nkind: notes\n---\n# Style\n- Prefers **warm** colour grades\n- Renders with `h264` at 24 fps\n- [Older notes](older.md)\n',
  };
  host.handle('get_ae_cep_extension_status', () => ({ installed: true, installedHealthy: true, installedVersion: '1.3.0', bundledVersion: '1.3.0' }));
  host.handle('backend_get_app_config', () => ({ features: {} }));
  host.handle('craft_candidate_count', () => 12);
  host.handle('read_user_profile', () => ({ text: 'Motion designer, mostly title sequences.' }));
  host.handle('write_user_profile', (args) => ({ text: args.text }));
  host.handle('memory_sync_snapshot', () => null);
  host.handle('dock_mirror_reconcile', () => null);
  host.handle('list_account_memory', () => Object.keys(memory));
  host.handle('read_account_memory', (args) => memory[args.name]);
  host.handle('write_account_memory', (args) => {
    memory[args.name] = args.content;
    return null;
  });
  host.handle('remember_memory', (args) => {
    memory['memory/notes.md'] += `- ${args.text}\n`;
    return { ok: true };
  });
  host.handle('read_settings_project_memory', () => ({
    projectRoot: '/home/ada/shots',
    projectPath: '/home/ada/shots/launch.aep',
    projectName: 'launch',
    text: 'Brand blue is #1b4dff.',
  }));
  const archived = [
    { id: 'c1', title: 'Logo sting', status: 'archived', projectName: 'launch', updatedAt: '2026-03-04T10:00:00Z' },
    { id: 'c2', title: '', status: 'archived', aepDisplayName: 'promo.aep', createdAt: '2026-02-11T09:00:00Z' },
  ];
  host.handle('backend_list_conversations', () => ({ data: archived }));
  const skills = [
    { id: 'corvi-js', name: 'corvi-js', displayName: 'corvi-js', source: 'bundled', enabled: true, version: '1.0.0', category: 'scripting', toolCount: 2 },
    { id: 'grader', name: 'grader', displayName: 'Grader', source: 'vadudoze', enabled: false, version: '1.2', summary: 'Grades footage to a look.' },
  ];
  host.handle('list_local_skills', () => ({ skills }));
  host.handle('list_trashed_skills', () => ({ skills: [{ id: 'old', displayName: 'Old sting', deletedAt: '2026-01-02T03:04:05Z' }] }));
  host.handle('set_local_skill_enabled', (args) => {
    const skill = skills.find((entry) => entry.id === args.request.skillId);
    skill.enabled = args.request.enabled;
    return { ok: true };
  });
  host.handle('backend_sync_vadudoze', () => ({}));
  host.handle('backend_get_vadudoze_catalog', () => ({
    skills: [
      { id: 'grader', slug: 'grader', title: 'Grader', description: 'Grades footage.', latestVersion: '1.10.0', category: 'colour' },
      { id: 'kinetic', slug: 'kinetic', title: 'Kinetic type', description: 'Animated type.', latestVersion: '2.0.0', category: 'text', author: 'Corvi' },
    ],
    categories: [
      { id: 'colour', title: 'Colour', count: 1 },
      { id: 'text', title: 'Text', count: 1 },
    ],
  }));
  const frame = (fill) =>
    `data:image/svg+xml,${encodeURIComponent(`<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 9"><rect width="16" height="9" fill="${fill}"/></svg>`)}`;
  host.handle('backend_get_vadudoze_skill', (args) => ({
    id: args.skillId,
    title: 'Kinetic type',
    description: 'Animated type.',
    latestVersion: '2.0.0',
    channel: 'alpha',
    category: 'text',
    tags: ['typography', 'titles'],
    updatedAt: '2026-02-01T00:00:00Z',
    previewImages: [frame('#3355ff'), { url: frame('#ff8844'), mimeType: 'image/gif' }],
    schema: {
      useWhen: ['Animating titles word by word', 'Kinetic captions'],
      execution: { preferredTool: 'ae_run_script' },
      preview: { examples: ['Make the title bounce in'] },
    },
  }));
  host.handle('backend_vadudoze_versions', () => ({ data: [{ version: '2.0.0', compatible: true, archiveBytes: 3 * 1024 * 1024, uploadedAt: '2026-02-01T00:00:00Z' }] }));
  host.handle('backend_get_vadudoze_manifest', () => ({ displayName: 'Kinetic type' }));
  let plugin = { name: 'blender-bridge', displayName: 'Blender bridge', description: 'Drives Blender.', enabled: true, sourceKind: 'git', env: {} };
  host.handle('plugin_list', () => [plugin]);
  host.handle('plugin_details', () => ({
    displayName: 'Blender bridge',
    prompts: ['Model a cube', 'Render the scene'],
    skills: [{ name: 'mesh', displayName: 'Mesh', description: 'Builds meshes' }],
    servers: [{ name: 'blender', software: 'Blender', command: 'blender-mcp', args: ['--port', '9000'], requiredEnv: ['TOKEN'] }],
    hooks: [{ actions: [{ command: 'notify.sh' }] }],
  }));
  host.handle('plugin_trust_set', (args) => {
    plugin = { ...plugin, ...('hooks' in args ? { hooksEnabled: args.hooks } : { mcpConfirmed: args.mcp }) };
    return plugin;
  });
  host.handle('backend_get_plugin_marketplace', () => ({
    name: 'corvi-market',
    owner: { name: 'Corvi' },
    plugins: [
      { name: 'blender-bridge', description: 'Drives Blender.', source: { source: 'github', repo: 'corvi/blender' }, corvi: { hot: true, iconUrl: 'https://market.corvi.test/icons/blender.svg' } },
      { name: 'Bad-Name', source: { source: 'github', repo: 'corvi/bad' } },
      { name: 'figma-sync', description: 'Syncs frames.', source: { source: 'github', repo: 'corvi/figma' }, corvi: { isNew: true } },
    ],
  }));
  host.handle('backend_patch_conversation', (args) => ({ ...archived.find((entry) => entry.id === args.request.id), status: 'active' }));
}

const openSettings = ({ language = 'en', colorScheme = 'dark' } = {}) =>
  openSettingsHarness(suite, {
    language,
    colorScheme,
    harness: { signedIn: true, aeConnection: 'connected' },
    answers: fixtureAnswers,
    // The marketplace icon is served here; nothing leaves the machine.
    prepare: (page) =>
      page.route('https://market.corvi.test/**', (route) =>
        route.fulfill({ contentType: 'image/svg+xml', body: '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><rect width="24" height="24" rx="6" fill="#e07020"/></svg>' }),
      ),
  });

const TEXTS = {
  en: { memory: 'Memories', archive: 'Archived 2', profile: 'Motion designer, mostly title sequences.', details: 'View kinetic details', hub: 'VadudOze', popular: 'Popular' },
  'zh-CN': { memory: '记忆', archive: '已归档 2', profile: 'Motion designer, mostly title sequences.', details: '查看 kinetic 详情', hub: 'VadudOze', popular: '热门' },
};

const calls = hostCalls;

describe('skills, plugin, memory and archive settings pages', () => {
  for (const language of ['en', 'zh-CN']) {
    for (const colorScheme of ['dark', 'light']) {
      it(`shows Skills, Plugins, Memory and Archive in ${language}, ${colorScheme}, without serious violations`, async () => {
        const { page, problems, close } = await openSettings({ language, colorScheme });
        const texts = TEXTS[language];
        try {
          await page.getByTestId('settings-tab-skills').click();
          await page.getByText('corvi-js', { exact: true }).waitFor();
          await page.screenshot({ path: join(results, `settings-skills-${language}-${colorScheme}.png`) });
          assert.deepEqual(await seriousViolations(page), []);
          await page.getByTestId('settings-skills-view-hub').click();
          await page.getByText('kinetic', { exact: true }).waitFor();
          await page.screenshot({ path: join(results, `settings-skills-hub-${language}-${colorScheme}.png`) });
          assert.deepEqual(await seriousViolations(page), []);
          await page.getByRole('button', { name: texts.details }).click();
          await page.getByTestId('settings-skill-version').waitFor();
          await page.screenshot({ path: join(results, `settings-skill-details-${language}-${colorScheme}.png`) });
          assert.deepEqual(await seriousViolations(page), []);
          await page.keyboard.press('Escape');
          await page.getByTestId('settings-skill-details').waitFor({ state: 'detached' });
          await page.getByTestId('settings-tab-plugins').click();
          await page.getByRole('region', { name: texts.popular }).waitFor();
          await page.screenshot({ path: join(results, `settings-plugins-${language}-${colorScheme}.png`) });
          assert.deepEqual(await seriousViolations(page), []);
          await page.getByRole('region', { name: texts.popular }).getByRole('button').click();
          await page.getByTestId('plugin-software').waitFor();
          await page.screenshot({ path: join(results, `settings-plugin-details-${language}-${colorScheme}.png`), fullPage: true });
          assert.deepEqual(await seriousViolations(page), []);
          await page.getByRole('switch').click();
          await page.getByTestId('plugin-trust').waitFor();
          await page.screenshot({ path: join(results, `settings-plugin-trust-${language}-${colorScheme}.png`) });
          assert.deepEqual(await seriousViolations(page), []);
          await page.keyboard.press('Escape');
          await page.getByTestId('plugin-trust').waitFor({ state: 'detached' });
          await page.getByTestId('settings-tab-memory').click();
          await page.getByRole('list', { name: texts.memory, exact: true }).waitFor();
          await page.getByText(texts.profile).waitFor();
          await page.getByText('Brand blue is #1b4dff.').waitFor();
          assert.equal(await page.getByTestId('settings-memory-list').getByRole('listitem').count(), 2);
          await page.screenshot({ path: join(results, `settings-memory-${language}-${colorScheme}.png`), fullPage: true });
          assert.deepEqual(await seriousViolations(page), []);
          await page.getByTestId('settings-tab-archive').click();
          await page.getByText(texts.archive).waitFor();
          await page.screenshot({ path: join(results, `settings-archive-${language}-${colorScheme}.png`) });
          assert.deepEqual(await seriousViolations(page), []);
          assert.deepEqual(problems, []);
        } finally {
          await close();
        }
      });
    }
  }

  it('edits, deletes and adds memories by keyboard; Escape in a confirmation gives the focus back and keeps the dialog', async () => {
    const { page, problems, close } = await openSettings();
    try {
      await page.getByTestId('settings-tab-memory').click();
      const list = page.getByTestId('settings-memory-list');
      await list.waitFor();
      // Edit the first entry: the editor holds the raw text; Enter saves it back in place.
      await list.getByRole('button', { name: 'Edit' }).first().focus();
      await page.keyboard.press('Enter');
      const field = page.getByRole('textbox', { name: 'Memory', exact: true });
      assert.equal(await field.inputValue(), 'Prefers **warm** colour grades');
      await field.fill('Prefers cool colour grades');
      await page.keyboard.press('Enter');
      await list.getByText('Prefers cool colour grades', { exact: true }).waitFor();
      const [write] = await calls(page, 'write_account_memory');
      assert.match(write.content, /\n- Prefers cool colour grades\n- Renders/);
      // The delete trigger shows on focus; Escape closes its question and the focus goes back.
      const remove = page.getByRole('button', { name: 'Delete: Renders with h264 at 24 fps' });
      await remove.focus();
      assert.equal(await remove.evaluate((node) => getComputedStyle(node.parentElement).opacity), '1');
      await page.keyboard.press('Enter');
      await page.getByRole('group', { name: 'Are you sure?' }).waitFor();
      await page.keyboard.press('Escape');
      await remove.waitFor();
      await page.waitForFunction((node) => node === document.activeElement, await remove.elementHandle());
      assert.equal(await page.getByTestId('settings-dialog').isVisible(), true);
      await page.keyboard.press('Enter');
      await page.keyboard.press('Enter');
      await remove.waitFor({ state: 'detached' });
      // Add a memory: it goes through the agent's remember command and shows after the reload.
      await page.getByTestId('settings-memory-add').focus();
      await page.keyboard.press('Enter');
      await page.keyboard.type('Likes hard cuts');
      await page.keyboard.press('Enter');
      await list.getByText('Likes hard cuts', { exact: true }).waitFor();
      assert.deepEqual(await calls(page, 'remember_memory'), [
        { accountId: 'user-7', text: 'Likes hard cuts', scope: 'account', replaces: null },
      ]);
      assert.deepEqual(problems, []);
    } finally {
      await close();
    }
  });

  it('turns a Skill on and empties the trash by keyboard, with Escape giving the focus back', async () => {
    const { page, problems, close } = await openSettings();
    try {
      await page.getByTestId('settings-tab-skills').click();
      const toggle = page.getByRole('switch', { name: 'Enable grader' });
      await toggle.focus();
      await page.keyboard.press('Space');
      await page.getByRole('switch', { name: 'Disable grader' }).waitFor();
      await page.getByRole('button', { name: 'View', exact: true }).focus();
      await page.keyboard.press('Enter');
      const empty = page.getByTestId('settings-skills-empty-trash');
      await empty.focus();
      await page.keyboard.press('Enter');
      await page.getByRole('group', { name: 'Permanently delete every Skill in the trash?' }).waitFor();
      await page.keyboard.press('Escape');
      await empty.waitFor();
      await page.waitForFunction((node) => node === document.activeElement, await empty.elementHandle());
      assert.equal(await page.getByTestId('settings-dialog').isVisible(), true);
      assert.deepEqual((await calls(page, 'set_local_skill_enabled')).map((args) => args.request), [
        { skillId: 'grader', enabled: true, version: '1.2', source: 'vadudoze' },
      ]);
      assert.deepEqual(await calls(page, 'empty_skill_trash'), []);
      assert.deepEqual(problems, []);
    } finally {
      await close();
    }
  });

  it('moves between plugin tabs by arrow keys and closes a menu on Escape with the focus back on its button', async () => {
    const { page, problems, close } = await openSettings();
    try {
      await page.getByTestId('settings-tab-plugins').click();
      const market = page.getByRole('tab', { name: 'Market' });
      await market.focus();
      await page.keyboard.press('ArrowRight');
      await page.getByRole('tab', { name: 'Installed 1', selected: true }).waitFor();
      await page.getByRole('button', { name: 'Manage Blender bridge' }).waitFor();
      await page.keyboard.press('Home');
      await page.getByRole('tab', { name: 'Market', selected: true }).waitFor();
      const more = page.getByRole('button', { name: 'More plugin actions' });
      await more.focus();
      await page.keyboard.press('Enter');
      await page.getByRole('menuitem', { name: 'Refresh plugins' }).waitFor();
      await page.keyboard.press('Escape');
      await page.getByRole('menuitem', { name: 'Refresh plugins' }).waitFor({ state: 'detached' });
      await page.waitForFunction(() => document.activeElement?.getAttribute('aria-label') === 'More plugin actions');
      assert.equal(await page.getByTestId('settings-dialog').isVisible(), true);
      assert.deepEqual(problems, []);
    } finally {
      await close();
    }
  });

  it('restores an archived conversation from the keyboard', async () => {
    const { page, problems, close } = await openSettings();
    try {
      await page.getByTestId('settings-tab-archive').click();
      await page.getByText('Archived 2').waitFor();
      const restore = page.getByRole('button', { name: 'Restore: Logo sting' });
      await restore.focus();
      await page.keyboard.press('Enter');
      await page.getByText('Archived 1').waitFor();
      assert.deepEqual((await calls(page, 'backend_patch_conversation')).map((args) => args.request), [{ id: 'c1', status: 'active' }]);
      await page.getByRole('button', { name: 'Restore: Untitled conversation' }).waitFor();
      assert.deepEqual(problems, []);
    } finally {
      await close();
    }
  });
});

// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import type { FakeHost } from '../fake-bridge/fakeHost';
import { useLocaleStore } from '../foundation/locale';
import { useWorkspaceStore } from '../stores/workspace';
import { initialMembers } from '../stores/workspaceState';
import { removeFakeBridge } from '../test/fakeBridge';
import { callsOf, signedInHost } from '../test/signedIn';
import { PluginsPage } from './PluginsPage';

let host: FakeHost;
let record: Record<string, unknown>;

const details = {
  displayName: 'Blender bridge',
  prompts: ['Model a cube'],
  skills: [{ name: 'mesh', displayName: 'Mesh', description: 'Builds meshes' }],
  servers: [{ name: 'blender', software: 'Blender', command: 'blender-mcp', args: ['--port', '9000'], requiredEnv: ['TOKEN', 'HOST'] }],
  hooks: [{ actions: [{ command: 'notify.sh' }] }],
};

beforeEach(() => {
  host = signedInHost();
  record = { name: 'blender-bridge', displayName: 'Blender bridge', enabled: true, sourceKind: 'git', env: { TOKEN: true } };
  host.handle('plugin_list', () => [record]);
  host.handle('plugin_details', () => details);
  host.handle('backend_get_plugin_marketplace', () => ({
    name: 'corvi-market',
    owner: { name: 'Corvi' },
    plugins: [
      { name: 'blender-bridge', source: { source: 'github', repo: 'corvi/blender' }, corvi: { iconUrl: 'https://cdn.example.org/blender.png' } },
      { name: 'figma-sync', description: 'Syncs frames', source: { source: 'git-subdir', url: 'corvi/tools', path: 'figma' }, corvi: { hot: true } },
      { name: 'corvi', source: { source: 'github', repo: 'corvi/x' } },
    ],
  }));
  for (const command of ['plugin_trust_set', 'plugin_env_set', 'plugin_set_enabled', 'plugin_update'])
    host.handle(command, (args) => {
      if ('mcp' in args) record = { ...record, mcpConfirmed: args.mcp };
      if ('hooks' in args) record = { ...record, hooksEnabled: args.hooks };
      return record;
    });
  useWorkspaceStore.setState({ ...initialMembers(), isSettingsOpen: true });
  useLocaleStore.getState().setPreference('en');
});
afterEach(() => {
  cleanup();
  removeFakeBridge();
});

const openInstalled = async () => {
  render(<PluginsPage />);
  fireEvent.mouseDown(await screen.findByRole('tab', { name: 'Installed 1' }));
  fireEvent.click(await screen.findByRole('button', { name: 'Manage Blender bridge' }));
  await screen.findByRole('heading', { name: 'Blender bridge' });
};

describe('the plugin page', () => {
  it('lists valid marketplace entries without session tokens, and installs one through the trust dialog', async () => {
    host.handle('plugin_install', () => ({ name: 'figma-sync', displayName: 'Figma sync', enabled: true }));
    render(<PluginsPage />);
    const popular = await screen.findByRole('region', { name: 'Popular' });
    expect(within(popular).getAllByRole('listitem')).toHaveLength(1);
    const all = screen.getByRole('region', { name: 'All plugins' });
    expect(within(all).getAllByRole('listitem').map((item) => item.textContent)).toEqual([
      expect.stringContaining('Installed'),
      expect.stringContaining('Install'),
    ]);
    const config = callsOf(host, 'backend_get_plugin_marketplace')[0]?.args.config as Record<string, unknown>;
    expect(Object.keys(config).sort()).toEqual(['baseUrl', 'installationId', 'modelId']);
    fireEvent.click(within(popular).getByRole('button'));
    fireEvent.click(await screen.findByRole('button', { name: 'Install plugin' }));
    const trust = await screen.findByTestId('plugin-trust');
    expect(callsOf(host, 'plugin_install')[0]?.args).toEqual({
      source: 'https://github.com/corvi/tools.git',
      location: { source: 'https://github.com/corvi/tools.git', expectedName: 'figma-sync', pluginPath: 'figma' },
    });
    expect(within(trust).getByText('blender-mcp --port 9000')).toBeTruthy();
    expect(within(trust).getByText('Required: TOKEN, HOST')).toBeTruthy();
    expect(callsOf(host, 'plugin_trust_set')).toHaveLength(0);
    fireEvent.click(within(trust).getByRole('button', { name: 'Allow connection' }));
    await waitFor(() => expect(screen.queryByTestId('plugin-trust')).toBeNull());
    expect(callsOf(host, 'plugin_trust_set')[0]?.args).toEqual({ name: 'figma-sync', mcp: true });
  });

  it('counts the skipped marketplace entries and shows an entry\'s icon in its row and in the installed plugin\'s header', async () => {
    await openInstalled();
    const header = screen.getByTestId('plugin-details-header');
    expect(within(header).getByTestId('plugin-market-icon').getAttribute('src')).toBe('https://cdn.example.org/blender.png');
    fireEvent.error(within(header).getByTestId('plugin-market-icon'));
    expect(within(header).queryByTestId('plugin-market-icon')).toBeNull();
    cleanup();
    render(<PluginsPage />);
    expect((await screen.findByTestId('plugin-market-rejected')).textContent).toBe('Invalid marketplace entries skipped: 1');
    const rows = within(screen.getByRole('region', { name: 'All plugins' })).getAllByRole('listitem');
    expect(rows.map((row) => within(row).queryByTestId('plugin-market-icon')?.getAttribute('src') ?? null)).toEqual([
      'https://cdn.example.org/blender.png',
      null,
    ]);
  });

  it('sends nothing for hooks before "Enable" in the trust dialog', async () => {
    await openInstalled();
    fireEvent.click(screen.getByRole('switch', { name: 'Enable hooks' }));
    const trust = await screen.findByTestId('plugin-trust');
    expect(within(trust).getByRole('heading', { name: 'Confirm automatic actions' })).toBeTruthy();
    fireEvent.click(within(trust).getByRole('button', { name: 'Not now' }));
    await waitFor(() => expect(screen.queryByTestId('plugin-trust')).toBeNull());
    expect(callsOf(host, 'plugin_trust_set')).toHaveLength(0);
    fireEvent.click(screen.getByRole('switch', { name: 'Enable hooks' }));
    fireEvent.click(within(await screen.findByTestId('plugin-trust')).getByRole('button', { name: 'Enable' }));
    await waitFor(() => expect(screen.getByRole('switch', { name: 'Enable hooks' }).getAttribute('aria-checked')).toBe('true'));
    expect(callsOf(host, 'plugin_trust_set').map((call) => call.args)).toEqual([{ name: 'blender-bridge', hooks: true }]);
  });

  it('sends edited connection values in edit order, null for an emptied field', async () => {
    await openInstalled();
    const token = screen.getByPlaceholderText('Saved. Enter a new value to replace it');
    const hostField = screen.getByPlaceholderText('Enter a value');
    fireEvent.change(token, { target: { value: 'secret' } });
    fireEvent.change(hostField, { target: { value: 'localhost' } });
    fireEvent.change(token, { target: { value: '' } });
    fireEvent.click(screen.getByRole('button', { name: 'Save connection information' }));
    await waitFor(() => expect(callsOf(host, 'plugin_env_set')).toHaveLength(2));
    expect(callsOf(host, 'plugin_env_set').map((call) => call.args)).toEqual([
      { name: 'blender-bridge', key: 'TOKEN', value: null },
      { name: 'blender-bridge', key: 'HOST', value: 'localhost' },
    ]);
  });

  it('shows the trust dialog after an update', async () => {
    const user = userEvent.setup();
    await openInstalled();
    await user.click(screen.getByRole('button', { name: 'Manage plugin' }));
    await user.click(await screen.findByRole('menuitem', { name: 'Update plugin' }));
    expect(await screen.findByRole('heading', { name: 'Confirm plugin permissions' })).toBeTruthy();
    expect(callsOf(host, 'plugin_update')[0]?.args).toEqual({ name: 'blender-bridge' });
  });

  it('lists the features and opens only an http(s) home page', async () => {
    host.handle('plugin_details', () => ({ ...details, commands: [{}], homepage: 'https://blender.example.org' }));
    await openInstalled();
    const information = screen.getByRole('heading', { name: 'Information' }).parentElement as HTMLElement;
    expect(within(information).getByText('Skills · Commands · Software connections · Hooks')).toBeTruthy();
    expect(within(information).getByText('Uncategorized')).toBeTruthy();
    expect(within(information).getByRole('button', { name: 'Visit website' })).toBeTruthy();
    cleanup();
    host.handle('plugin_details', () => ({ ...details, homepage: 'file:///etc/passwd' }));
    await openInstalled();
    expect(screen.queryByRole('button', { name: 'Visit website' })).toBeNull();
  });

  it('turns plugins on and off in the plugin settings dialog', async () => {
    const user = userEvent.setup();
    render(<PluginsPage />);
    await user.click(await screen.findByRole('button', { name: 'More plugin actions' }));
    await user.click(await screen.findByRole('menuitem', { name: 'Plugin settings' }));
    const dialog = await screen.findByTestId('plugin-preferences');
    await user.click(within(dialog).getByRole('switch', { name: 'Enable Blender bridge' }));
    await waitFor(() => expect(callsOf(host, 'plugin_set_enabled').map((call) => call.args)).toEqual([{ name: 'blender-bridge', enabled: false }]));
  });

  it('keeps a dialog open while its action runs', async () => {
    let finish: (value: unknown) => void = () => {};
    host.handle('plugin_install', () => new Promise((resolve) => (finish = resolve)));
    render(<PluginsPage />);
    const user = userEvent.setup();
    await user.click(await screen.findByRole('button', { name: 'Add' }));
    await user.click(await screen.findByRole('menuitem', { name: 'Add from Git URL' }));
    await user.type(screen.getByLabelText('Repository URL'), 'https://git.example.org/p.git');
    await user.click(screen.getByRole('button', { name: 'Add plugin' }));
    await user.keyboard('{Escape}');
    expect(screen.getByTestId('plugin-git')).toBeTruthy();
    expect((screen.getByRole('button', { name: 'Cancel' }) as HTMLButtonElement).disabled).toBe(true);
    finish({ name: 'p', enabled: true });
    expect(await screen.findByTestId('plugin-trust')).toBeTruthy();
    expect(callsOf(host, 'plugin_install')[0]?.args).toEqual({ source: 'https://git.example.org/p.git' });
  });
});

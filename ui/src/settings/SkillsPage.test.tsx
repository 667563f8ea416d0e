// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { useOverlayStore } from '../app/overlays';
import type { FakeHost } from '../fake-bridge/fakeHost';
import { useLocaleStore } from '../foundation/locale';
import { useWorkspaceStore } from '../stores/workspace';
import { initialMembers } from '../stores/workspaceState';
import { removeFakeBridge } from '../test/fakeBridge';
import { callsOf, signedInHost } from '../test/signedIn';
import type { RemoteConfig } from './dialogLoads';
import { SkillsPage } from './SkillsPage';

let host: FakeHost;
const ENABLED: RemoteConfig = { config: { vadudoze: { enabled: true, channel: 'beta' } }, status: { tone: 'ok', message: '' } };
const DISABLED: RemoteConfig = { config: { vadudoze: { enabled: false } }, status: { tone: 'ok', message: '' } };

const localSkills = [
  { id: 'corvi-js', name: 'corvi-js', displayName: 'corvi-js', source: 'bundled', enabled: true, version: '1.0.0' },
  { id: 'grader', name: 'grader', displayName: 'Grader', source: 'vadudoze', enabled: true, version: '1.2' },
];
const catalogue = [
  { id: 'grader', slug: 'grader', title: 'Grader', latestVersion: 'v1.10.0', category: 'colour' },
  { id: 'kinetic', slug: 'kinetic', title: 'Kinetic type', latestVersion: '2.0.0', category: 'text', archiveSha256: 'sha-record' },
  { id: 'sting', slug: 'sting', title: 'Sting', latestVersion: '1.0.0', category: 'text' },
];

beforeEach(() => {
  host = signedInHost();
  host.handle('list_local_skills', () => ({ skills: localSkills }));
  host.handle('list_trashed_skills', () => ({ skills: [] }));
  host.handle('backend_get_vadudoze_catalog', () => ({ skills: catalogue, categories: [{ id: 'text', title: 'Text', count: 2 }] }));
  host.handle('backend_sync_vadudoze', () => ({}));
  host.handle('backend_get_vadudoze_skill', (args) => catalogue.find((skill) => skill.id === args.skillId));
  host.handle('backend_get_vadudoze_manifest', () => ({ displayName: 'Manifest name' }));
  host.handle('backend_vadudoze_versions', () => ({
    data: [
      { version: '3.0.0', compatible: false, archiveSha256: 'sha-3', archiveBytes: 1536 * 1024 },
      { version: '2.5.0', compatible: false, archiveSha256: 'sha-25' },
    ],
  }));
  useWorkspaceStore.setState({ ...initialMembers() });
  useOverlayStore.setState({ skillToOpen: null });
  useLocaleStore.getState().setPreference('en');
});
afterEach(() => {
  cleanup();
  removeFakeBridge();
});

const cards = async () => {
  await screen.findByText('Reference for complex expressions, fixing expression errors and AE script automation.');
  return screen.getAllByTestId('settings-skill-card');
};
const showCatalogue = async () => {
  await cards();
  fireEvent.click(screen.getByTestId('settings-skills-view-hub'));
  await screen.findByText('kinetic');
};

describe('the installed view', () => {
  it('names shipped Skills in the current language and offers an update by version order', async () => {
    render(<SkillsPage remote={ENABLED} />);
    await cards();
    const grader = (await screen.findByRole('button', { name: 'Update' })).closest('li') as HTMLElement;
    expect(within(grader).getByText('grader')).toBeTruthy();
    await waitFor(() =>
      expect(callsOf(host, 'backend_sync_vadudoze').at(-1)?.args).toMatchObject({
        request: { corviVersion: '0.10.0' },
        installed: [{ skillId: 'grader', version: '1.2', enabled: true }],
      }),
    );
    act(() => useLocaleStore.getState().setPreference('zh-CN'));
    act(() => void window.dispatchEvent(new Event('focus')));
    expect(await screen.findByText('复杂表达式、修复表达式错误和 AE 脚本自动化的参考。')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: '查看 corvi-js 详情' }));
    expect(within(await screen.findByTestId('settings-skill-details')).getByRole('heading', { name: '表达式与脚本' })).toBeTruthy();
  });

  it('keeps each busy mark until its own action ends, and ignores a second action on a busy Skill', async () => {
    const answers: ((value: unknown) => void)[] = [];
    host.handle('set_local_skill_enabled', () => new Promise((resolve) => answers.push(resolve)));
    render(<SkillsPage remote={ENABLED} />);
    await cards();
    const jsSwitch = screen.getByRole('switch', { name: 'Disable corvi-js' });
    const graderSwitch = screen.getByRole('switch', { name: 'Disable grader' });
    fireEvent.click(jsSwitch);
    fireEvent.click(graderSwitch);
    await waitFor(() => expect(answers).toHaveLength(2));
    fireEvent.click(jsSwitch);
    answers[1]?.({ ok: true });
    await waitFor(() => expect((graderSwitch as HTMLButtonElement).disabled).toBe(false));
    expect((jsSwitch as HTMLButtonElement).disabled).toBe(true);
    answers[0]?.({ ok: true });
    await waitFor(() => expect((jsSwitch as HTMLButtonElement).disabled).toBe(false));
    expect(callsOf(host, 'set_local_skill_enabled').map((call) => call.args.request)).toEqual([
      { skillId: 'corvi-js', enabled: false, version: '1.0.0', source: 'bundled' },
      { skillId: 'grader', enabled: false, version: '1.2', source: 'vadudoze' },
    ]);
  });

  it('with VadudOze disabled: no catalogue, the view toggle off, and local details without the server', async () => {
    render(<SkillsPage remote={DISABLED} />);
    await cards();
    expect((screen.getByTestId('settings-skills-view-hub') as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(screen.getByRole('button', { name: 'View grader details' }));
    const details = await screen.findByTestId('settings-skill-details');
    expect(within(details).getByRole('heading', { name: 'Grader' })).toBeTruthy();
    expect(within(details).getByText('Version history is not available for this local Skill.')).toBeTruthy();
    expect(callsOf(host, 'backend_get_vadudoze_catalog')).toHaveLength(0);
    expect(callsOf(host, 'backend_get_vadudoze_skill')).toHaveLength(0);
  });

  it('fills the details sections from the local Skill, with fallbacks for a bare one', async () => {
    const many = (prefix: string, count: number) => Array.from({ length: count }, (_, index) => `${prefix}${index + 1}`);
    const rich = {
      ...localSkills[1],
      description: 'Grades a comp',
      useWhen: many('use ', 6),
      domains: many('domain ', 13),
      previewExamples: [{ dataUrl: 'data:image/png;base64,AA' }, { dataUrl: 'data:image/gif;base64,AB', animated: true }],
      updatedAt: '2026-03-04T05:06:07Z',
    };
    host.handle('list_local_skills', () => ({ skills: [localSkills[0], rich] }));
    render(<SkillsPage remote={DISABLED} />);
    await cards();
    const section = (details: HTMLElement, id: string) => within(within(details).getByTestId(id));
    fireEvent.click(screen.getByRole('button', { name: 'View grader details' }));
    let details = await screen.findByTestId('settings-skill-details');
    expect(section(details, 'settings-skill-recently-updated').getByText(/^Updated /)).toBeTruthy();
    expect(section(details, 'settings-skill-what').getByText('Grades a comp')).toBeTruthy();
    expect(section(details, 'settings-skill-what').getAllByRole('listitem').map((item) => item.textContent)).toEqual(
      many('use ', 5).map((use) => `check${use}`),
    );
    expect(section(details, 'settings-skill-works-with').getAllByRole('listitem')).toHaveLength(12);
    expect(section(details, 'settings-skill-previews').getAllByRole('img')).toHaveLength(2);
    fireEvent.click(within(details).getByRole('button', { name: 'Close Skill details' }));
    await waitFor(() => expect(screen.queryByTestId('settings-skill-details')).toBeNull());
    fireEvent.click(screen.getByRole('button', { name: 'View corvi-js details' }));
    details = await screen.findByTestId('settings-skill-details');
    expect(section(details, 'settings-skill-recently-updated').getByText('Version 1.0.0')).toBeTruthy();
    expect(section(details, 'settings-skill-what').getByText('Reference for complex expressions, fixing expression errors and AE script automation.')).toBeTruthy();
    expect(section(details, 'settings-skill-works-with').getByRole('listitem').textContent).toBe('After Effects');
    expect(within(details).queryByTestId('settings-skill-previews')).toBeNull();
  });

  it('a search hides the installed Skills it leaves out and shows the same cards again, which still act', async () => {
    host.handle('set_local_skill_enabled', () => ({ ok: true }));
    render(<SkillsPage remote={ENABLED} />);
    const before = await cards();
    const search = screen.getByRole('searchbox');
    const switches = () => screen.queryAllByRole('switch').map((item) => item.getAttribute('aria-label'));
    fireEvent.change(search, { target: { value: 'grad' } });
    expect(switches()).toEqual(['Disable grader']);
    fireEvent.change(search, { target: { value: 'nothing' } });
    expect(switches()).toEqual([]);
    expect(screen.getByText('No installed Skills match the current search.')).toBeTruthy();
    fireEvent.change(search, { target: { value: '' } });
    expect(screen.getAllByTestId('settings-skill-card')).toEqual(before);
    expect(before.every((card) => !card.hidden)).toBe(true);
    fireEvent.change(search, { target: { value: 'corvi' } });
    fireEvent.click(screen.getByRole('switch', { name: 'Disable corvi-js' }));
    await waitFor(() => expect(callsOf(host, 'set_local_skill_enabled').map((call) => call.args.request)).toEqual([
      { skillId: 'corvi-js', enabled: false, version: '1.0.0', source: 'bundled' },
    ]));
  });

  it('opens the folder of the Skills and of one Skill', async () => {
    host.handle('open_local_skill_folder', () => null);
    render(<SkillsPage remote={ENABLED} />);
    await cards();
    fireEvent.click(screen.getByRole('button', { name: 'Open Skill Folder' }));
    fireEvent.click(screen.getByRole('button', { name: 'Show grader in folder' }));
    await waitFor(() => expect(callsOf(host, 'open_local_skill_folder').map((call) => call.args)).toEqual([{}, { request: { skillId: 'grader' } }]));
  });
});

describe('the catalogue', () => {
  it('installs the first listed version when none is compatible, with its archive hash', async () => {
    host.handle('backend_install_vadudoze_skill', () => ({ ok: true }));
    render(<SkillsPage remote={ENABLED} />);
    await showCatalogue();
    expect(callsOf(host, 'backend_get_vadudoze_catalog')[0]?.args).toMatchObject({ channel: 'beta' });
    const kinetic = screen.getByText('kinetic').closest('li');
    fireEvent.click(within(kinetic as HTMLElement).getByRole('button', { name: 'Install' }));
    await waitFor(() => expect(callsOf(host, 'backend_install_vadudoze_skill')).toHaveLength(1));
    expect(callsOf(host, 'backend_install_vadudoze_skill')[0]?.args.request).toEqual({
      skillId: 'kinetic',
      version: '3.0.0',
      archiveSha256: 'sha-3',
    });
  });

  it('filters by category chip and search', async () => {
    render(<SkillsPage remote={ENABLED} />);
    await showCatalogue();
    fireEvent.click(screen.getByRole('button', { name: 'Text (2)' }));
    expect(screen.getAllByTestId('settings-skill-card')).toHaveLength(2);
    fireEvent.change(screen.getByRole('searchbox', { name: 'Search 3 skills…' }), { target: { value: 'STING' } });
    expect(screen.getAllByTestId('settings-skill-card')).toHaveLength(1);
    fireEvent.change(screen.getByRole('searchbox'), { target: { value: 'nothing' } });
    expect(screen.getByText('No official VadudOze Skills match the current search and category filter.')).toBeTruthy();
  });

  it('drops a details answer that arrives after a newer opening', async () => {
    const pending: Record<string, (value: unknown) => void> = {};
    host.handle('backend_get_vadudoze_skill', (args) => new Promise((resolve) => (pending[args.skillId as string] = resolve)));
    render(<SkillsPage remote={ENABLED} />);
    await showCatalogue();
    fireEvent.click(screen.getByRole('button', { name: 'View kinetic details' }));
    await waitFor(() => expect(pending.kinetic).toBeDefined());
    fireEvent.click(screen.getByRole('button', { name: 'Close Skill details' }));
    await waitFor(() => expect(screen.queryByTestId('settings-skill-details')).toBeNull());
    fireEvent.click(screen.getByRole('button', { name: 'View sting details' }));
    await waitFor(() => expect(pending.sting).toBeDefined());
    pending.sting?.({ id: 'sting', title: 'Sting loaded', latestVersion: '1.0.0' });
    const details = await screen.findByTestId('settings-skill-details');
    expect(await within(details).findByRole('heading', { name: 'Sting loaded' })).toBeTruthy();
    expect(within(details).getByTestId('settings.skillDetails.fact.packageSize').textContent).toBe('1.5 MB');
    pending.kinetic?.({ id: 'kinetic', title: 'Kinetic loaded' });
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(within(details).queryByText('Kinetic loaded')).toBeNull();
  });
});

describe('details of an installed Skill', () => {
  it.each([
    ['the catalogue', 'v1.10.0', true],
    ['the installed list', '1.2', false],
  ])('opened from %s read the manifest of version %s', async (_view, version, fromCatalogue) => {
    host.handle('backend_vadudoze_versions', () => ({
      data: [
        { version: 'v1.10.0', compatible: true, archiveSha256: 'sha-110' },
        { version: '1.2', compatible: true, archiveSha256: 'sha-12' },
      ],
    }));
    render(<SkillsPage remote={ENABLED} />);
    if (fromCatalogue) await showCatalogue();
    else await cards();
    fireEvent.click(screen.getByRole('button', { name: 'View grader details' }));
    await waitFor(() => expect(callsOf(host, 'backend_get_vadudoze_manifest')).toHaveLength(1));
    expect(callsOf(host, 'backend_get_vadudoze_manifest')[0]?.args.version).toBe(version);
  });
});

describe('the trash', () => {
  it('shows no trash line when empty, and empties a full trash after confirmation', async () => {
    const view = render(<SkillsPage remote={ENABLED} />);
    await cards();
    expect(screen.queryByRole('button', { name: 'View' })).toBeNull();
    view.unmount();
    host.handle('list_trashed_skills', () => ({ skills: [{ id: 'old', displayName: 'Old', deletedAt: '2026-01-02T03:04:05Z' }] }));
    host.handle('empty_skill_trash', () => null);
    render(<SkillsPage remote={ENABLED} />);
    fireEvent.click(await screen.findByRole('button', { name: 'View' }));
    expect(screen.getByRole('button', { name: 'Permanently delete Old' })).toBeTruthy();
    fireEvent.click(screen.getByTestId('settings-skills-empty-trash'));
    expect(screen.getByRole('group', { name: 'Permanently delete every Skill in the trash?' })).toBeTruthy();
    expect(callsOf(host, 'empty_skill_trash')).toHaveLength(0);
    fireEvent.click(screen.getByRole('button', { name: 'Empty Trash' }));
    await waitFor(() => expect(callsOf(host, 'empty_skill_trash')).toHaveLength(1));
  });

  it('opens the Skill the workspace asked for, or says none was found', async () => {
    useOverlayStore.setState({ skillToOpen: 'corvi-js' });
    render(<SkillsPage remote={ENABLED} />);
    const details = await screen.findByTestId('settings-skill-details');
    expect(within(details).getByRole('heading', { name: 'Expressions & Scripts' })).toBeTruthy();
    expect(useOverlayStore.getState().skillToOpen).toBeNull();
    act(() => useOverlayStore.setState({ skillToOpen: 'missing' }));
    expect(await screen.findByText('No bundled local Skills found')).toBeTruthy();
  });
});

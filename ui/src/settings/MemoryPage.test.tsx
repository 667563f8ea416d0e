// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { FakeHost } from '../fake-bridge/fakeHost';
import { useLocaleStore } from '../foundation/locale';
import { setMemorySyncHooks } from '../foundation/native';
import { useAuthStore } from '../session/store';
import { MEMORY_SYNCED } from '../stores/memorySync';
import { useWorkspaceStore } from '../stores/workspace';
import { initialMembers } from '../stores/workspaceState';
import { removeFakeBridge } from '../test/fakeBridge';
import { callsOf, signedInHost } from '../test/signedIn';
import { MemoryPage } from './MemoryPage';

let host: FakeHost;
let memory: Record<string, string>;
let project: { projectRoot: string; projectPath: string | null; projectName: string; text: string } | Error;

beforeEach(() => {
  host = signedInHost();
  setMemorySyncHooks({ startPass: async () => {}, waitForPass: async () => {} });
  memory = { 'memory/notes.md': '# Notes\r\n- **Likes** `dark` themes\r\n- Uses 24 fps\r\n' };
  project = { projectRoot: '/p', projectPath: '/work/shots/a.aep', projectName: 'a', text: 'notes of a' };
  host.handle('craft_candidate_count', () => 4);
  host.handle('read_user_profile', () => ({ text: 'I animate logos.' }));
  host.handle('write_user_profile', (args) => ({ text: args.text }));
  host.handle('list_account_memory', () => Object.keys(memory));
  host.handle('read_account_memory', (args) => memory[args.name as string]);
  host.handle('write_account_memory', (args) => {
    memory[args.name as string] = args.content as string;
    return null;
  });
  host.handle('read_settings_project_memory', () => {
    if (project instanceof Error) throw project;
    return project;
  });
  host.handle('write_settings_project_memory', () => null);
  useWorkspaceStore.setState({ ...initialMembers(), runtimeStatus: { aeConnection: 'connected', label: '', projectDirectory: '/work/shots' } });
  useLocaleStore.getState().setPreference('en');
});
afterEach(() => {
  cleanup();
  removeFakeBridge();
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

const list = () => screen.findByRole('list', { name: 'Memories' });

describe('about you', () => {
  it('saves on blur with the loaded text as expected, and never a text over 2000 characters', async () => {
    render(<MemoryPage />);
    const field = await screen.findByDisplayValue('I animate logos.');
    expect(screen.getByTestId('settings-craft-count').textContent).toBe('4 candidates recorded on this device');
    fireEvent.change(field, { target: { value: 'x'.repeat(2001) } });
    fireEvent.blur(field);
    expect(screen.getByText('Please keep this within 2,000 characters before saving.')).toBeTruthy();
    expect(field.getAttribute('aria-invalid')).toBe('true');
    expect(callsOf(host, 'write_user_profile')).toHaveLength(0);
    fireEvent.change(field, { target: { value: 'I animate titles.' } });
    fireEvent.blur(field);
    expect(await screen.findByText('Saved. Applies to new conversations.')).toBeTruthy();
    expect(callsOf(host, 'write_user_profile')[0]?.args).toEqual({
      accountId: 'user-7',
      text: 'I animate titles.',
      expected: 'I animate logos.',
    });
  });

  it('refuses an answer with more than the text and offers a retry', async () => {
    host.handle('read_user_profile', () => ({ text: 'a', extra: 1 }));
    render(<MemoryPage />);
    expect(await screen.findByText('Could not load or save. Please try again.')).toBeTruthy();
    expect((screen.getByTestId('settings-about-you-field') as HTMLTextAreaElement).disabled).toBe(true);
    host.handle('read_user_profile', () => ({ text: 'fixed' }));
    fireEvent.click(within(screen.getByTestId('settings-about-you')).getByRole('button', { name: 'Retry' }));
    expect(await screen.findByDisplayValue('fixed')).toBeTruthy();
  });
});

describe('account memory', () => {
  it('mounts a long file a page of rows at a time as the end of the list comes near', async () => {
    let seen: (entries: { isIntersecting: boolean }[]) => void = () => {};
    vi.stubGlobal(
      'IntersectionObserver',
      class {
        constructor(callback: typeof seen) {
          seen = callback;
        }
        observe() {}
        disconnect() {}
      },
    );
    memory = { 'memory/notes.md': Array.from({ length: 450 }, (_, n) => `- fact ${n}\n`).join('') };
    render(<MemoryPage />);
    const rows = async (count: number) => waitFor(() => expect(within(screen.getByRole('list', { name: 'Memories' })).getAllByRole('listitem')).toHaveLength(count));
    await list();
    await rows(200);
    act(() => seen([{ isIntersecting: false }]));
    await rows(200);
    act(() => seen([{ isIntersecting: true }]));
    await rows(400);
    act(() => seen([{ isIntersecting: true }]));
    await rows(450);
    expect(screen.queryByTestId('settings-memory-more')).toBeNull();
    expect(screen.getByText('fact 449')).toBeTruthy();
  });

  it('lists plain entries and writes an edit back with its marker and line ending', async () => {
    render(<MemoryPage />);
    const entries = within(await list()).getAllByRole('listitem');
    expect(entries.map((entry) => entry.querySelector('span')?.textContent)).toEqual(['Likes dark themes', 'Uses 24 fps']);
    expect(screen.getByText('Corvi remembers 2')).toBeTruthy();
    fireEvent.click(within(entries[0] as HTMLElement).getByRole('button', { name: 'Edit' }));
    const field = screen.getByLabelText('Memory') as HTMLInputElement;
    expect(field.value).toBe('**Likes** `dark` themes');
    fireEvent.change(field, { target: { value: 'Likes light themes' } });
    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    await waitFor(() => expect(screen.queryByLabelText('Memory')).toBeNull());
    expect(callsOf(host, 'write_account_memory')[0]?.args).toEqual({
      accountId: 'user-7',
      name: 'memory/notes.md',
      content: '# Notes\r\n- Likes light themes\r\n- Uses 24 fps\r\n',
      expected: '# Notes\r\n- **Likes** `dark` themes\r\n- Uses 24 fps\r\n',
    });
    expect(await screen.findByText('Likes light themes')).toBeTruthy();
  });

  it('keeps the draft on a conflict and holds off sync reloads while the editor is open', async () => {
    host.handle('write_account_memory', () => {
      throw new Error('Memory content changed');
    });
    render(<MemoryPage />);
    const entries = within(await list()).getAllByRole('listitem');
    fireEvent.click(within(entries[1] as HTMLElement).getByRole('button', { name: 'Edit' }));
    fireEvent.change(screen.getByLabelText('Memory'), { target: { value: 'Uses 30 fps' } });
    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    expect(await screen.findByText(/Memory changed elsewhere/)).toBeTruthy();
    expect((screen.getByLabelText('Memory') as HTMLInputElement).value).toBe('Uses 30 fps');
    const reads = callsOf(host, 'list_account_memory').length;
    act(() => void window.dispatchEvent(new Event(MEMORY_SYNCED)));
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    await waitFor(() => expect(callsOf(host, 'list_account_memory')).toHaveLength(reads + 1));
    act(() => void window.dispatchEvent(new Event(MEMORY_SYNCED)));
    await waitFor(() => expect(callsOf(host, 'list_account_memory')).toHaveLength(reads + 2));
  });

  it.each([
    [{ ok: true }, undefined],
    [{ ok: false, error: { message: 'Too many memories' } }, 'Could not read or change memories. Please retry.'],
    [{ ok: false }, 'Could not read or change memories. Please retry.'],
  ])('adds through remember_memory: %j', async (answer, failure) => {
    host.handle('remember_memory', () => answer);
    render(<MemoryPage />);
    await list();
    fireEvent.click(screen.getByTestId('settings-memory-add'));
    fireEvent.change(screen.getByLabelText('Memory'), { target: { value: '  Prefers cuts  ' } });
    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    await waitFor(() => expect(callsOf(host, 'remember_memory')).toHaveLength(1));
    expect(callsOf(host, 'remember_memory')[0]?.args).toEqual({ accountId: 'user-7', text: 'Prefers cuts', scope: 'account', replaces: null });
    if (failure) expect(await screen.findByText(failure)).toBeTruthy();
    else await waitFor(() => expect(screen.queryByLabelText('Memory')).toBeNull());
  });

  it('deletes one line after the confirmation', async () => {
    render(<MemoryPage />);
    await list();
    fireEvent.click(screen.getByRole('button', { name: 'Delete: Uses 24 fps' }));
    fireEvent.click(screen.getByRole('button', { name: 'Delete' }));
    await waitFor(() => expect(screen.queryByText('Uses 24 fps')).toBeNull());
    expect(memory['memory/notes.md']).toBe('# Notes\r\n- **Likes** `dark` themes\r\n');
  });

  it('shows the guest line and uses the local account when signed out', async () => {
    useAuthStore.setState({ status: 'signedOut' }, true);
    render(<MemoryPage />);
    expect(await screen.findByText('Sign in to sync About you and Corvi’s memories across devices.')).toBeTruthy();
    await waitFor(() => expect(callsOf(host, 'read_user_profile')[0]?.args).toEqual({ accountId: '__local__' }));
  });
});

describe('project notes', () => {
  const switchTo = (next: typeof project, directory: string) => {
    project = next;
    act(() => useWorkspaceStore.setState({ runtimeStatus: { aeConnection: 'connected', label: '', projectDirectory: directory } }));
  };

  it('keeps unsaved notes across a project switch and back', async () => {
    host.handle('write_settings_project_memory', () => {
      throw new Error('write failed');
    });
    render(<MemoryPage />);
    const field = await screen.findByDisplayValue('notes of a');
    expect(screen.getByTestId('settings-project-name').textContent).toBe('a.aep');
    fireEvent.change(field, { target: { value: 'unsaved edit' } });
    switchTo({ projectRoot: '/q', projectPath: 'C:\\shots\\b.aep', projectName: 'b', text: 'notes of b' }, '/shots');
    expect(await screen.findByDisplayValue('notes of b')).toBeTruthy();
    expect(screen.getByTestId('settings-project-name').textContent).toBe('b.aep');
    switchTo({ projectRoot: '/p', projectPath: '/work/shots/a.aep', projectName: 'a', text: 'notes of a' }, '/work/shots');
    expect(await screen.findByDisplayValue('unsaved edit')).toBeTruthy();
  });

  it('saves on blur against the loaded notes', async () => {
    render(<MemoryPage />);
    const field = await screen.findByDisplayValue('notes of a');
    fireEvent.change(field, { target: { value: 'new notes' } });
    fireEvent.blur(field);
    await waitFor(() => expect(callsOf(host, 'write_settings_project_memory')).toHaveLength(1));
    expect(callsOf(host, 'write_settings_project_memory')[0]?.args).toEqual({
      projectRoot: '/p',
      projectName: 'a',
      projectPath: '/work/shots/a.aep',
      expected: 'notes of a',
      text: 'new notes',
    });
  });

  it('shows and saves the notes of an open project that was never saved, under its name', async () => {
    project = { projectRoot: '/tmp/unsaved', projectPath: null, projectName: 'Untitled Project', text: '' };
    render(<MemoryPage />);
    await waitFor(() => expect(screen.getByTestId('settings-project-name').textContent).toBe('Untitled Project'));
    const field = screen.getByTestId('settings-project-notes-field');
    fireEvent.change(field, { target: { value: 'first notes' } });
    fireEvent.blur(field);
    await waitFor(() => expect(callsOf(host, 'write_settings_project_memory')).toHaveLength(1));
    expect(callsOf(host, 'write_settings_project_memory')[0]?.args).toMatchObject({ projectPath: null, text: 'first notes' });
  });

  it.each([
    ['No active AE project', 'Open a project to see its notes.'],
    ['AE connection unavailable', 'Connect After Effects and open the Corvi panel, or wait for it to respond, then retry.'],
    ['AE project request timed out', 'After Effects did not respond in time. Wait for it to finish, then retry.'],
    ['disk error', 'Could not load project notes. Please retry.'],
  ])('a load failure "%s" shows its state with a retry', async (failure, shown) => {
    project = new Error(failure);
    render(<MemoryPage />);
    const section = screen.getByTestId('settings-project-notes');
    expect(await within(section).findByText(shown)).toBeTruthy();
    project = { projectRoot: '/p', projectPath: '/work/shots/a.aep', projectName: 'a', text: 'back' };
    fireEvent.click(within(section).getByRole('button', { name: 'Retry' }));
    expect(await screen.findByDisplayValue('back')).toBeTruthy();
  });

  it('on a save conflict keeps the edit, and Cancel drops it and reloads', async () => {
    host.handle('write_settings_project_memory', () => {
      throw new Error('Project memory conflict');
    });
    render(<MemoryPage />);
    const field = await screen.findByDisplayValue('notes of a');
    fireEvent.change(field, { target: { value: 'mine' } });
    fireEvent.blur(field);
    const section = screen.getByTestId('settings-project-notes');
    expect(await within(section).findByText(/Memory changed elsewhere/)).toBeTruthy();
    expect(screen.getByDisplayValue('mine')).toBeTruthy();
    fireEvent.click(within(section).getByRole('button', { name: 'Cancel' }));
    expect(await screen.findByDisplayValue('notes of a')).toBeTruthy();
  });
});

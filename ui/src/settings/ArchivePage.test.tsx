// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { FakeHost } from '../fake-bridge/fakeHost';
import { useLocaleStore } from '../foundation/locale';
import { defaultSettings } from '../stores/settings';
import { useWorkspaceStore } from '../stores/workspace';
import { initialMembers } from '../stores/workspaceState';
import { removeFakeBridge } from '../test/fakeBridge';
import { callsOf, signedInHost } from '../test/signedIn';
import { ArchivePage } from './ArchivePage';

let host: FakeHost;
const restoreServerConversation = vi.fn();
const archived = (id: string, extra: Record<string, unknown> = {}) => ({
  id,
  title: `  Shot ${id} `,
  status: 'Archived',
  projectName: '',
  aepDisplayName: 'promo.aep',
  updatedAt: '2026-03-04T10:00:00Z',
  ...extra,
});

beforeEach(() => {
  host = signedInHost();
  host.handle('backend_list_conversations', () => ({
    data: [archived('c1'), archived('c2', { title: ' ', projectName: 'Intro', updatedAt: 'soon' }), archived('c3', { status: 'active' })],
  }));
  useWorkspaceStore.setState({ ...initialMembers(), restoreServerConversation });
  restoreServerConversation.mockReset();
  useLocaleStore.getState().setPreference('en');
});
afterEach(() => {
  cleanup();
  removeFakeBridge();
});

const rows = async () => {
  await screen.findByText('Archived 2');
  return screen.getAllByTestId('settings-archive-row');
};

describe('the archive page', () => {
  it('lists only archived entries, asking for archived "only"', async () => {
    render(<ArchivePage />);
    const [first, second] = await rows();
    expect(first?.textContent).toContain('Shot c1');
    expect(first?.textContent).toContain('promo.aep · Mar 4');
    expect(second?.textContent).toContain('Untitled conversation');
    expect(second?.textContent).toContain('Intro');
    expect(second?.textContent).not.toContain('·');
    expect(callsOf(host, 'backend_list_conversations')[0]?.args).toMatchObject({ archived: 'only' });
  });

  it.each([
    ['an answer that still says archived', () => ({ id: 'c1', status: 'archived' }), false],
    ['an answer for another conversation', () => ({ id: 'c9', status: 'active' }), false],
    ['no answer', () => null, false],
    ['a confirmed restore', () => ({ id: 'c1', status: 'ACTIVE', title: 'Shot c1' }), true],
  ])('restore with %s', async (_, answer, restored) => {
    host.handle('backend_patch_conversation', answer);
    render(<ArchivePage />);
    const [first] = await rows();
    fireEvent.click(within(first as HTMLElement).getByRole('button', { name: 'Restore: Shot c1' }));
    await waitFor(() => expect(screen.queryByText('Restoring conversation…')).toBeNull());
    expect(callsOf(host, 'backend_patch_conversation')[0]?.args).toMatchObject({ request: { id: 'c1', status: 'active' } });
    if (restored) {
      expect(restoreServerConversation).toHaveBeenCalledWith({ id: 'c1', status: 'ACTIVE', title: 'Shot c1' });
      expect(screen.getByText('Archived 1')).toBeTruthy();
    } else {
      expect(screen.getByRole('alert').textContent).toBe('Conversation status update failed.');
      expect(restoreServerConversation).not.toHaveBeenCalled();
      expect(screen.getByText('Archived 2')).toBeTruthy();
    }
  });

  it('starts no second restore while one runs', async () => {
    let finish: (value: unknown) => void = () => {};
    host.handle('backend_patch_conversation', () => new Promise((resolve) => (finish = resolve)));
    render(<ArchivePage />);
    const [first, second] = await rows();
    fireEvent.click(within(first as HTMLElement).getByRole('button', { name: 'Restore: Shot c1' }));
    fireEvent.click(within(second as HTMLElement).getByRole('button', { name: /Restore/ }));
    expect(within(second as HTMLElement).getByRole('button', { name: /Restore/ }).hasAttribute('disabled')).toBe(true);
    finish({ id: 'c1', status: 'active' });
    await screen.findByText('Archived 1');
    expect(callsOf(host, 'backend_patch_conversation')).toHaveLength(1);
  });

  it('says the server is disabled, and shows the empty state after an empty load', async () => {
    useWorkspaceStore.setState({ settings: { ...defaultSettings(), backendEnabled: false } });
    const view = render(<ArchivePage />);
    expect(screen.getByRole('alert').textContent).toBe('Corvi-Server is disabled, so conversations cannot sync.');
    expect(callsOf(host, 'backend_list_conversations')).toHaveLength(0);
    view.unmount();
    useWorkspaceStore.setState({ settings: { ...defaultSettings(), backendEnabled: true } });
    host.handle('backend_list_conversations', () => ({ data: [] }));
    render(<ArchivePage />);
    expect(await screen.findByText('No archived conversations yet.')).toBeTruthy();
  });

  it('reports a load failure with a retry that loads again', async () => {
    host.handle('backend_list_conversations', () => {
      throw new Error('boom');
    });
    render(<ArchivePage />);
    expect((await screen.findByRole('alert')).textContent).toBe('Conversation archive failed to load.');
    host.handle('backend_list_conversations', () => ({ data: [archived('c1')] }));
    fireEvent.click(screen.getByRole('button', { name: 'Retry' }));
    expect(await screen.findByText('Archived 1')).toBeTruthy();
  });
});

// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { newConversation } from '../conversation/conversationRecord';
import type { ConversationRecord } from '../conversation/model';
import { t } from '../foundation/locale';
import { contextMenuPoint } from '../primitives/ContextMenu';
import { useWorkspaceStore } from '../stores/workspace';
import { initialMembers, type RuntimeStatus } from '../stores/workspaceState';
import { Sidebar } from './Sidebar';
import { projectTitle, readBalance, sessionRows, showsNudge } from './sidebarModel';
import { updateButtonView, type UpdateStatus } from './UpdateButton';

const conversation = (id: string, patch: Partial<ConversationRecord> = {}): ConversationRecord => ({
  ...newConversation(undefined, [], 'corvi-lite'),
  id,
  title: id,
  ...patch,
});

const connected = (patch: Partial<RuntimeStatus>): RuntimeStatus => ({ aeConnection: 'connected', label: 'Connected', ...patch });

describe('sidebar rows', () => {
  it('titles, tones, copy ids and the search', () => {
    const sessions = [
      conversation('a', { title: 'New Conversation', serverConversationId: 'srv-a' }),
      conversation('b', { title: 'Bounce', status: 'running' }),
      conversation('c', { title: 'Fade', backgroundAgents: [{ id: 'x', agentType: 'r', task: '', startedAt: '', status: 'running' }] }),
    ];
    const rows = sessionRows(sessions, 'a', '');
    expect(rows.map((row) => [row.title, row.tone, row.copyId, row.runningElsewhere])).toEqual([
      [t('workspace.newConversation'), 'active', 'srv-a', false],
      ['Bounce', 'running', 'b', false],
      ['Fade', 'idle', 'c', true],
    ]);
    expect(sessionRows(sessions, 'a', '  NEW ').map((row) => row.id)).toEqual(['a']);
    expect(sessionRows(sessions, 'a', 'zzz')).toEqual([]);
  });
});

describe('the project card title', () => {
  it.each([
    [connected({ projectName: 'My%20Comp.aep', projectIsSaved: true }), 'My Comp.aep'],
    [connected({ projectName: 'Bad%E0%A4%A.aep', projectIsSaved: true }), 'Bad%E0%A4%A.aep'],
    [connected({ projectName: 'Known.aep', projectIsSaved: false }), t('sidebar.project.unsaved')],
    [connected({ projectReadStatus: 'error', lastKnownProject: { name: 'Old.aep', isSaved: true } }), 'Old.aep'],
    [connected({ projectReadStatus: 'error', lastKnownProject: { name: 'Old.aep', isSaved: false } }), t('sidebar.project.unsaved')],
    [connected({ projectReadStatus: 'loading' }), t('sidebar.project.reading')],
    [connected({}), t('sidebar.project.statusUnavailable')],
    [{ aeConnection: 'disconnected', label: 'AE Offline', projectName: 'X.aep' } as RuntimeStatus, t('sidebar.project.aeDisconnected')],
  ])('%j', (status, title) => expect(projectTitle(status)).toBe(title));
});

describe('the low-balance nudge', () => {
  it.each([
    [{ account: { balance: 150 } }, true],
    [{ account: { balance: 200 } }, false],
    [{ account: { balance: '150' } }, true],
    [{ account: { balance: 250, lowBalanceThreshold: 300 } }, true],
    [{ account: {} }, false],
    [null, false],
  ])('%j shows: %s', (answer, shown) => {
    const { balance, threshold } = readBalance(answer);
    expect(showsNudge(balance, threshold)).toBe(shown);
  });
});

describe('the update button', () => {
  const view = (status: UpdateStatus) => updateButtonView(status, (key, values) => t(key, values));
  it.each(['idle', 'checking', 'latest', 'error'] as const)('is absent while %s', (status) => expect(view({ status })).toBeUndefined());
  it.each([
    [{ status: 'available', update: { version: '1.2.0' } }, t('sidebar.update.downloadVersion', { version: '1.2.0' }), 'install'],
    [{ status: 'available' }, t('sidebar.update.download'), 'install'],
    [{ status: 'waiting_for_idle' }, t('sidebar.update.waitingForAgent'), 'none'],
    [{ status: 'downloading', percent: 41.6 }, t('sidebar.update.installingProgress', { percent: 42 }), 'none'],
    [{ status: 'verifying' }, t('sidebar.update.installing'), 'none'],
    [{ status: 'installed', restartRequired: true }, t('sidebar.update.restartApp'), 'restart'],
  ] as const)('%j', (status, label, action) => expect(view(status as UpdateStatus)).toMatchObject({ label, action }));
});

describe('context menu placement', () => {
  it.each([
    [[10, 10, 1200, 800], { x: 10, y: 10 }],
    [[1199, 799, 1200, 800], { x: 960, y: 620 }],
    [[500, 790, 1200, 800], { x: 500, y: 620 }],
  ] as const)('%j', ([x, y, width, height], point) => expect(contextMenuPoint(x, y, width, height)).toEqual(point));
});

describe('the sidebar', () => {
  const props = {
    accountName: 'ada',
    update: { status: 'idle' } as UpdateStatus,
    onInstallUpdate: () => {},
    onRestartUpdate: () => {},
    onFeedback: () => {},
    onAccount: () => {},
  };
  let rename: ReturnType<typeof vi.fn>;
  let archive: ReturnType<typeof vi.fn>;

  beforeEach(() => {
    // The list draws the rows in view; give it a window's height.
    vi.spyOn(HTMLElement.prototype, 'clientHeight', 'get').mockReturnValue(800);
    rename = vi.fn(async () => {});
    archive = vi.fn(async () => {});
    useWorkspaceStore.setState({
      ...initialMembers(),
      sessions: [conversation('a', { title: 'Alpha' }), conversation('b', { title: 'Busy', status: 'running' })],
      activeSessionId: 'a',
      renameSession: rename as never,
      archiveSession: archive as never,
    });
  });
  afterEach(() => {
    cleanup();
    vi.restoreAllMocks();
    useWorkspaceStore.setState(initialMembers());
  });

  const row = (name: string) => screen.getAllByTestId('sidebar-session').find((button) => button.textContent?.includes(name))!;

  it('marks the current row and renames only to a new, non-blank title', () => {
    render(<Sidebar {...props} />);
    expect(row('Alpha').getAttribute('aria-current')).toBe('page');
    for (const typed of ['Alpha', '   ', ' Alpha ']) {
      fireEvent.doubleClick(row('Alpha'));
      const field = screen.getByRole('textbox', { name: t('sidebar.renameLabel') });
      fireEvent.change(field, { target: { value: typed } });
      fireEvent.keyDown(field, { key: 'Enter' });
    }
    fireEvent.doubleClick(row('Alpha'));
    fireEvent.change(screen.getByRole('textbox', { name: t('sidebar.renameLabel') }), { target: { value: 'Gamma' } });
    fireEvent.keyDown(screen.getByRole('textbox', { name: t('sidebar.renameLabel') }), { key: 'Escape' });
    expect(rename).not.toHaveBeenCalled();
    fireEvent.doubleClick(row('Alpha'));
    fireEvent.change(screen.getByRole('textbox', { name: t('sidebar.renameLabel') }), { target: { value: '  Gamma ' } });
    fireEvent.blur(screen.getByRole('textbox', { name: t('sidebar.renameLabel') }));
    expect(rename).toHaveBeenCalledExactlyOnceWith('a', 'Gamma');
  });

  it('refuses to archive a running row from the hover button and the menu', async () => {
    render(<Sidebar {...props} />);
    const busy = row('Busy').closest('.sidebar-session-row') as HTMLElement;
    const button = within(busy).getByTestId('sidebar-archive');
    expect(button.getAttribute('aria-label')).toBe(t('sidebar.archiveRunningDisabled'));
    fireEvent.click(button);
    fireEvent.contextMenu(row('Busy'), { clientX: 5, clientY: 5 });
    const item = await screen.findByRole('menuitem', { name: new RegExp(t('sidebar.menu.archive')) });
    expect(item.getAttribute('aria-disabled')).toBe('true');
    fireEvent.click(item);
    expect(archive).not.toHaveBeenCalled();
    fireEvent.keyDown(item, { key: 'Escape' });
    const alpha = row('Alpha').closest('.sidebar-session-row') as HTMLElement;
    await act(async () => fireEvent.click(within(alpha).getByTestId('sidebar-archive')));
    expect(archive).toHaveBeenCalledExactlyOnceWith('a');
  });

  it('shows no matches for a search nothing passes', () => {
    useWorkspaceStore.setState({ searchQuery: 'zzz' });
    render(<Sidebar {...props} />);
    expect(screen.getByText(t('sidebar.noMatches'))).toBeTruthy();
  });
});

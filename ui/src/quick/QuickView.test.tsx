// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { playComposer } from '../fake-bridge/composerScenario';
import type { FakeHost } from '../fake-bridge/fakeHost';
import { installRevisionedStore } from '../fake-bridge/revisionedStore';
import { useAuthStore } from '../session/store';
import { useWorkspaceStore } from '../stores/workspace';
import { initialMembers, setWorkspaceHooks, workspaceHooks } from '../stores/workspaceState';
import { removeFakeBridge } from '../test/fakeBridge';
import { callsOf, signedInHost } from '../test/signedIn';
import { driveEditor, fakeEditorLayout } from '../test/richEditor';
import { emptyThreadState } from '../conversation/thread';
import { compReference } from '../stores/composer/referenceDisplay';
import type { AeReference } from '../stores/composerDraft';
import { resultText } from './quickModel';
import { QuickView } from './QuickView';

fakeEditorLayout();

const comp = compReference({ id: 1, name: 'Main' });
const chip = (reference: AeReference) => ({ type: 'aeReference', attrs: { reference } });

let host: FakeHost;
const originalRunTask = workspaceHooks.runTask;

beforeEach(() => {
  localStorage.clear();
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  host = signedInHost('quick-corvi');
  installRevisionedStore(host);
  useWorkspaceStore.setState(initialMembers());
});

afterEach(() => {
  cleanup();
  setWorkspaceHooks({ runTask: originalRunTask });
  useWorkspaceStore.setState(initialMembers());
  removeFakeBridge();
});

describe('the quick view', () => {
  it('sends a signed-out user to the main window', async () => {
    useAuthStore.setState({ status: 'signedOut' }, true);
    render(<QuickView />);
    await act(async () => fireEvent.click(screen.getByTestId('quick-sign-in')));
    expect(callsOf(host, 'show_main_window')).toHaveLength(1);
  });

  it('holds a pending "@t" time query, then runs the request and, once it ends, offers a new one with text and chips cleared', async () => {
    let finish = () => {};
    setWorkspaceHooks({ runTask: () => new Promise<void>((resolve) => (finish = resolve)) });
    render(<QuickView />);
    await vi.waitFor(() => expect(useWorkspaceStore.getState().hydrated).toBe(true));
    const { type, replace, key } = driveEditor(screen.getByTestId('quick-editor'));
    type('move it @t');
    expect(useWorkspaceStore.getState().draft).toBe('move it @t');
    expect((screen.getByTestId('quick-submit') as HTMLButtonElement).disabled).toBe(true);
    key('Enter');
    expect(screen.queryByTestId('quick-result')).toBeNull();
    replace('make a comp');
    type(chip(comp));
    expect(useWorkspaceStore.getState().selectedReferences).toEqual([comp]);
    await act(async () => key('Enter'));
    expect(screen.getByTestId('quick-result')).toBeTruthy();
    expect(screen.queryByTestId('quick-editor')).toBeNull();
    await act(async () => finish());
    await act(async () => fireEvent.click(await screen.findByTestId('quick-new-request')));
    expect(useWorkspaceStore.getState()).toMatchObject({ draft: '', selectedReferences: [] });
    expect(driveEditor(screen.getByTestId('quick-editor')).text()).toBe('');
  });

  it('keeps what was typed, chips included, before the account\'s conversations were loaded', async () => {
    render(<QuickView />);
    expect(useWorkspaceStore.getState().hydrated).toBe(false);
    expect(screen.getByRole('textbox', { name: 'Ask Corvi' })).toBe(screen.getByTestId('quick-editor'));
    driveEditor(screen.getByTestId('quick-editor')).type([{ type: 'text', text: 'Fade in ' }, chip(comp)]);
    expect(useWorkspaceStore.getState().selectedReferences).toEqual([comp]);
    await vi.waitFor(() =>
      expect(useWorkspaceStore.getState()).toMatchObject({ hydrated: true, draft: `Fade in ${comp.displayText}`, selectedReferences: [comp] }),
    );
    const editor = screen.getByTestId('quick-editor');
    await vi.waitFor(() => expect(editor.querySelector(`[data-reference-id="${comp.id}"]`)).not.toBeNull());
    expect(editor.textContent).toContain('Fade in');
  });

  it('opens the composer\'s reference panel on a typed "@" until "@t" makes it a time, or by its button, until a task starts', async () => {
    render(<QuickView />);
    await vi.waitFor(() => expect(useWorkspaceStore.getState().hydrated).toBe(true));
    const { type, replace, input, key } = driveEditor(screen.getByTestId('quick-editor'));
    type('move ');
    input('@');
    await screen.findByTestId('reference-panel');
    input('t');
    expect(screen.queryByTestId('reference-panel')).toBeNull();
    replace('move ');
    input('@');
    fireEvent.keyDown(await screen.findByTestId('reference-panel'), { key: 'Escape' });
    expect(screen.queryByTestId('reference-panel')).toBeNull();
    const button = screen.getByRole('button', { name: 'Reference AE item' });
    fireEvent.click(button);
    expect(button.getAttribute('aria-pressed')).toBe('true');
    expect(screen.getByTestId('reference-panel').contains(document.activeElement)).toBe(true);
    fireEvent.click(button);
    expect(screen.queryByTestId('reference-panel')).toBeNull();
    replace('make a comp');
    setWorkspaceHooks({ runTask: () => new Promise<void>(() => {}) });
    await act(async () => key('Enter'));
    expect((screen.getByRole('button', { name: 'Reference AE item' }) as HTMLButtonElement).disabled).toBe(true);
  });
  it('shows a chosen file in the composer\'s attachment strip, kept to 60 px and scrolling, and removes it from there', async () => {
    const composer = playComposer(host, { uploadStepMs: 0 });
    render(<QuickView />);
    await vi.waitFor(() => expect(useWorkspaceStore.getState().hydrated).toBe(true));
    const input = screen.getByTestId('quick-corvi').querySelector<HTMLInputElement>('input[type=file]')!;
    const notes = new File(['fade in'], 'notes.txt', { type: 'text/plain' });
    // jsdom's files cannot give their bytes as browsers' do.
    Object.defineProperty(notes, 'arrayBuffer', { value: async () => new TextEncoder().encode('fade in').buffer });
    await act(async () => fireEvent.change(input, { target: { files: [notes] } }));
    const strip = await screen.findByTestId('attachment-strip');
    expect(strip.className).toMatch(/(^| )max-h-\[60px\]( |$)/);
    expect(strip.className).toMatch(/(^| )overflow-y-auto( |$)/);
    expect(strip.closest('[data-corvi-composer-dock="true"]')).not.toBeNull();
    expect(strip.textContent).toContain('notes.txt');
    expect(screen.getByText('1 file')).toBeTruthy();
    expect(composer.copies.size).toBe(1);
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Remove notes.txt' })));
    expect(useWorkspaceStore.getState().attachments).toEqual([]);
    expect(screen.queryByTestId('attachment-strip')).toBeNull();
    expect(screen.queryByText('1 file')).toBeNull();
    await vi.waitFor(() => expect(composer.copies.size).toBe(0));
  });

  it('hides when the window loses the focus, but not to the file chooser its "Add file" opened', async () => {
    render(<QuickView />);
    await vi.waitFor(() => expect(useWorkspaceStore.getState().hydrated).toBe(true));
    const focus = (focused: boolean) => act(() => host.deliver('window:focus_changed', focused));
    const chooser = vi.spyOn(HTMLInputElement.prototype, 'click').mockImplementation(() => {});
    fireEvent.click(screen.getByRole('button', { name: 'Add attachment' }));
    expect(chooser).toHaveBeenCalledTimes(1);
    focus(false);
    expect(callsOf(host, 'window:hide')).toHaveLength(0);
    // The chooser closed and gave the focus back; the next loss hides the window.
    focus(true);
    focus(false);
    expect(callsOf(host, 'window:hide')).toHaveLength(1);
  });

  it('names each model of the selector by its display name, or its capitalised id when the catalogue gives none', async () => {
    render(<QuickView />);
    await vi.waitFor(() => expect(useWorkspaceStore.getState().hydrated).toBe(true));
    act(() =>
      useWorkspaceStore.setState({
        availableModels: ['corvi-pro', 'corvi-lite', 'corvi-max'],
        modelCatalogEntries: { 'corvi-pro': { displayName: '', description: '' }, 'corvi-lite': { displayName: 'Lite', description: '' } },
      }),
    );
    const select = screen.getByRole('combobox', { name: 'Active model' });
    expect([...select.querySelectorAll('option')].map((option) => option.textContent)).toEqual(['Corvi-Pro', 'Lite', 'Corvi-Max']);
  });
});

describe('quick window texts', () => {
  it('shows the streamed text first, then the last answer, the failure, the result, and the tools', () => {
    const base = emptyThreadState();
    const tool = (status: 'running' | 'completed', name: string, summary?: string) =>
      ({ call: { id: name, name }, status, ...(summary ? { result: { summary } } : {}) }) as never;
    expect(resultText({ ...base, thinkingLabel: 'Thinking' })).toBe('Thinking');
    expect(resultText({ ...base, tools: [tool('completed', 'read', 'Read 3 layers')] })).toBe('Read 3 layers');
    expect(resultText({ ...base, tools: [tool('completed', 'read'), tool('running', 'write')] })).toContain('write');
    const answered = { ...base, messages: [{ id: 'm', role: 'assistant', text: ' Done! ' }] as never, taskFailure: { title: '', message: 'bad', recoveryActions: [] } };
    expect(resultText(answered)).toBe('Done!');
    expect(resultText({ ...answered, streamingAssistantMessage: { type: 'conversation.message', role: 'assistant', text: 'Stream', createdAt: '', id: 's' } })).toBe('Stream');
    expect(resultText({ ...base, taskFailure: { title: '', message: 'bad', recoveryActions: [] } })).toBe('bad');
  });
});

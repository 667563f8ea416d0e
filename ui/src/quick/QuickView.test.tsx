// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { FakeHost } from '../fake-bridge/fakeHost';
import { installRevisionedStore } from '../fake-bridge/revisionedStore';
import { useAuthStore } from '../session/store';
import { useWorkspaceStore } from '../stores/workspace';
import { initialMembers, setWorkspaceHooks, workspaceHooks } from '../stores/workspaceState';
import { removeFakeBridge } from '../test/fakeBridge';
import { callsOf, signedInHost } from '../test/signedIn';
import { emptyThreadState } from '../conversation/thread';
import { resultText, timeQueryPending } from './quickModel';
import { QuickView } from './QuickView';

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

  it('holds a pending "@t" time query, then runs the request and offers a new one when it ends', async () => {
    let finish = () => {};
    setWorkspaceHooks({ runTask: () => new Promise<void>((resolve) => (finish = resolve)) });
    render(<QuickView />);
    await vi.waitFor(() => expect(useWorkspaceStore.getState().hydrated).toBe(true));
    const editor = screen.getByTestId('quick-editor');
    fireEvent.change(editor, { target: { value: 'move it @t' } });
    expect((screen.getByTestId('quick-submit') as HTMLButtonElement).disabled).toBe(true);
    fireEvent.change(editor, { target: { value: 'make a comp' } });
    await act(async () => fireEvent.keyDown(editor, { key: 'Enter' }));
    expect(screen.getByTestId('quick-result')).toBeTruthy();
    expect(screen.queryByTestId('quick-editor')).toBeNull();
    await act(async () => finish());
    await act(async () => fireEvent.click(await screen.findByTestId('quick-new-request')));
    expect((screen.getByTestId('quick-editor') as HTMLTextAreaElement).value).toBe('');
  });
});

describe('quick window texts', () => {
  it.each([
    ['@t', true],
    ['move @t now', true],
    ['move @t', true],
    ['move@t', false],
    ['move @tomorrow', false],
  ])('"%s" has a pending time query: %s', (draft, pending) => expect(timeQueryPending(draft)).toBe(pending));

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

// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeBridge, removeFakeBridge, sentLines } from '../test/fakeBridge';
import { useLocaleStore } from '../foundation/locale';
import { setLanguages } from '../test/page';
import { ThreadErrorBoundary } from './ThreadErrorBoundary';

let failing = true;

function Thread({ id }: { id: string }) {
  if (failing) throw new TypeError("Cannot read properties of undefined (reading 'events')");
  return <p>thread {id}</p>;
}

function Workspace({ id }: { id: string }) {
  return (
    <ThreadErrorBoundary key={id}>
      <Thread id={id} />
    </ThreadErrorBoundary>
  );
}

let bridge: ReturnType<typeof installFakeBridge>;

beforeEach(() => {
  failing = true;
  bridge = installFakeBridge();
  setLanguages(['en-US']);
  // React logs every caught rendering error; the report is what is checked here.
  vi.spyOn(console, 'error').mockImplementation(() => {});
});

afterEach(() => {
  cleanup();
  removeFakeBridge();
  localStorage.clear();
});

describe('ThreadErrorBoundary', () => {
  it('reports a rendering failure, shows the notice, and renders again on reload', () => {
    const { rerender } = render(<Workspace id="a" />);

    const alert = screen.getByRole('alert');
    expect(alert.textContent).toContain('This thread could not be displayed.');
    const lines = sentLines(bridge);
    expect(lines).toHaveLength(1);
    const report = JSON.parse(lines[0]!.slice('CORVI_RENDERER_ERROR '.length));
    expect(report).toMatchObject({ source: 'thread', name: 'TypeError', kind: 'missing-property' });
    expect(report.components[0]).toBe('Thread');

    // Reloading while the thread still fails reports again and keeps the notice.
    fireEvent.click(screen.getByRole('button', { name: 'Reload thread' }));
    expect(screen.getByRole('alert')).toBeTruthy();
    expect(sentLines(bridge)).toHaveLength(2);

    failing = false;
    fireEvent.click(screen.getByRole('button', { name: 'Reload thread' }));
    expect(screen.queryByRole('alert')).toBeNull();
    expect(screen.getByText('thread a')).toBeTruthy();

    // A later failure in another conversation starts from a fresh boundary,
    // and switching back finds that one not failed.
    failing = true;
    act(() => rerender(<Workspace id="b" />));
    expect(screen.getByRole('alert')).toBeTruthy();
    failing = false;
    act(() => rerender(<Workspace id="a" />));
    expect(screen.getByText('thread a')).toBeTruthy();
  });

  it('shows the notice in the interface language', () => {
    useLocaleStore.getState().setPreference('zh-CN');
    render(<Workspace id="a" />);
    expect(screen.getByRole('alert').textContent).toBe('无法显示此对话。重新加载对话');
    act(() => useLocaleStore.getState().setPreference('en'));
    expect(screen.getByRole('alert').textContent).toBe('This thread could not be displayed.Reload thread');
  });
});

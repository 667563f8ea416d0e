// @vitest-environment jsdom
import { act, cleanup, render, screen, waitFor } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { useState } from 'react';
import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { Modal } from './Modal';
import { RadioGroup } from './RadioGroup';
import { Select } from './Select';
import { Switch } from './Switch';
import { Tabs } from './Tabs';
import { Tooltip } from './Tooltip';

beforeAll(() => {
  // jsdom lacks these; the list box scrolls its choice into view and captures the pointer.
  Element.prototype.scrollIntoView ??= () => {};
  Element.prototype.hasPointerCapture ??= () => false;
  Element.prototype.releasePointerCapture ??= () => {};
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

function Stateful<T>({ initial, children }: { initial: T; children: (value: T, set: (value: T) => void) => React.ReactNode }) {
  const [value, setValue] = useState(initial);
  return <>{children(value, setValue)}</>;
}

const OPTIONS = [
  { value: 'a', label: 'Alpha' },
  { value: 'b', label: 'Beta' },
  { value: 'c', label: 'Gamma' },
] as const;

describe('primitives by keyboard', () => {
  it('Tabs: arrow keys move the focus and the chosen tab, Home and End jump', async () => {
    const user = userEvent.setup();
    render(
      <Stateful initial="a">
        {(value, set) => (
          <Tabs label="Pages" value={value} onChange={set} tabs={OPTIONS.map((option) => ({ ...option, content: `${option.label} page` }))} />
        )}
      </Stateful>,
    );
    await user.click(screen.getByRole('tab', { name: 'Alpha' }));
    for (const [key, selected] of [
      ['{ArrowRight}', 'Beta'],
      ['{End}', 'Gamma'],
      ['{Home}', 'Alpha'],
    ]) {
      await user.keyboard(key!);
      expect(document.activeElement?.textContent).toBe(selected);
      expect(screen.getByRole('tab', { selected: true }).textContent).toBe(selected);
      expect(screen.getByRole('tabpanel').textContent).toBe(`${selected} page`);
    }
  });

  it('RadioGroup: Tab enters at the chosen option, arrows move the focus and the choice', async () => {
    const user = userEvent.setup();
    const changes: string[] = [];
    render(
      <Stateful initial="a">
        {(value, set) => (
          <RadioGroup label="Letter" options={OPTIONS} value={value} onChange={(next) => (changes.push(next), set(next))} />
        )}
      </Stateful>,
    );
    await user.tab();
    expect(document.activeElement?.textContent).toBe('Alpha');
    await user.keyboard('{ArrowRight}');
    await waitFor(() => expect(screen.getByRole('radio', { checked: true }).textContent).toBe('Beta'));
    expect(document.activeElement?.textContent).toBe('Beta');
    expect(changes).toEqual(['b']);
  });

  it('Switch: Space and Enter toggle it, and it is named by its label', async () => {
    const user = userEvent.setup();
    render(<Stateful initial={false}>{(value, set) => <Switch label="Dark" checked={value} onChange={set} />}</Stateful>);
    const toggle = screen.getByRole('switch', { name: 'Dark' });
    await user.tab();
    await user.keyboard(' ');
    expect(toggle.getAttribute('aria-checked')).toBe('true');
    await user.keyboard('{Enter}');
    expect(toggle.getAttribute('aria-checked')).toBe('false');
  });

  it('Select: opens by keyboard and chooses with the arrows and Enter', async () => {
    const user = userEvent.setup();
    render(<Stateful initial="a">{(value, set) => <Select label="Letter" options={OPTIONS} value={value} onChange={set} />}</Stateful>);
    const trigger = screen.getByRole('combobox', { name: 'Letter' });
    await user.tab();
    expect(document.activeElement).toBe(trigger);
    await user.keyboard('{Enter}');
    await screen.findByRole('listbox');
    await user.keyboard('{ArrowDown}{Enter}');
    expect(trigger.textContent).toContain('Beta');
    expect(document.activeElement).toBe(trigger);
  });

  it('Tooltip: keyboard focus shows the hint at once and names it; blur and Escape take it away', async () => {
    const user = userEvent.setup();
    const outerKeys = vi.fn();
    render(
      <div onKeyDown={(event) => outerKeys(event.key)}>
        <Tooltip content="Close settings">
          <button type="button" aria-describedby="own">
            x
          </button>
        </Tooltip>
        <button type="button">next</button>
      </div>,
    );
    const trigger = screen.getByRole('button', { name: 'x' });
    await user.tab();
    const hint = screen.getByRole('tooltip');
    expect(hint.textContent).toBe('Close settings');
    expect(trigger.getAttribute('aria-describedby')).toBe(`own ${hint.id}`);
    await user.keyboard('{Escape}');
    expect(screen.queryByRole('tooltip')).toBeNull();
    expect(outerKeys).toHaveBeenCalledWith('Escape');
    expect(document.activeElement).toBe(trigger);
    trigger.blur();
    await user.tab();
    expect(screen.getByRole('tooltip')).toBeTruthy();
    await user.tab();
    expect(screen.queryByRole('tooltip')).toBeNull();
    expect(trigger.getAttribute('aria-describedby')).toBe('own');
  });

  it('Tooltip: nothing but the trigger until shown; hover shows it after the delay, one hint at a time, a press hides it', async () => {
    vi.useFakeTimers();
    const pressed = vi.fn();
    render(
      <>
        <Tooltip content="First hint">
          <button type="button" onPointerDown={pressed}>
            one
          </button>
        </Tooltip>
        <Tooltip content="Second hint">
          <button type="button">two</button>
        </Tooltip>
      </>,
    );
    const one = screen.getByRole('button', { name: 'one' });
    const two = screen.getByRole('button', { name: 'two' });
    expect(document.body.innerHTML).not.toMatch(/hint|data-state|aria-describedby/);
    // React makes pointer enter and leave out of pointer over and out.
    const pointer = (element: Element, type: string, pointerType = 'mouse') =>
      act(() => void element.dispatchEvent(Object.assign(new Event(type, { bubbles: true }), { pointerType, relatedTarget: document.body })));
    pointer(one, 'pointerover', 'touch');
    act(() => void vi.advanceTimersByTime(1000));
    expect(screen.queryByRole('tooltip')).toBeNull();
    pointer(one, 'pointerover');
    act(() => void vi.advanceTimersByTime(300));
    expect(screen.queryByRole('tooltip')).toBeNull();
    act(() => void vi.advanceTimersByTime(200));
    expect(screen.getByRole('tooltip').textContent).toBe('First hint');
    act(() => void two.focus());
    expect(screen.getAllByRole('tooltip').map((hint) => hint.textContent)).toEqual(['Second hint']);
    act(() => void two.blur());
    pointer(one, 'pointerover');
    act(() => void vi.advanceTimersByTime(500));
    pointer(one, 'pointerdown');
    expect(pressed).toHaveBeenCalled();
    expect(screen.queryByRole('tooltip')).toBeNull();
    act(() => void one.focus());
    expect(screen.queryByRole('tooltip')).toBeNull();
  });

  it('Modal: one that was never opened never says it has left', () => {
    vi.useFakeTimers();
    const exited = vi.fn();
    const { rerender } = render(
      <Modal open={false} onClose={() => {}} onExited={exited} titleId="t">
        {null}
      </Modal>,
    );
    act(() => void vi.advanceTimersByTime(1000));
    rerender(
      <Modal open={false} onClose={() => {}} onExited={() => exited()} titleId="t">
        {null}
      </Modal>,
    );
    act(() => void vi.advanceTimersByTime(1000));
    expect(exited).not.toHaveBeenCalled();
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('Modal: keeps the focus inside, closes on Escape and gives the focus back to the opener', async () => {
    const user = userEvent.setup();
    render(
      <Stateful initial={false}>
        {(open, set) => (
          <>
            <button type="button" onClick={() => set(true)}>
              Open
            </button>
            <Modal open={open} onClose={() => set(false)} titleId="t">
              <h2 id="t">Title</h2>
              <button type="button">Inside</button>
            </Modal>
          </>
        )}
      </Stateful>,
    );
    const opener = screen.getByRole('button', { name: 'Open' });
    await user.click(opener);
    expect(screen.getByRole('dialog', { name: 'Title' })).toBeTruthy();
    expect(document.activeElement?.textContent).toBe('Inside');
    await user.tab();
    expect(document.activeElement?.textContent).toBe('Inside');
    vi.useFakeTimers();
    await act(async () => {
      screen.getByRole('dialog').dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    });
    act(() => void vi.advanceTimersByTime(119));
    expect(screen.getByRole('dialog').getAttribute('data-open')).toBe('false');
    act(() => void vi.advanceTimersByTime(1));
    expect(screen.queryByRole('dialog')).toBeNull();
    // The focus goes back once the dialog has left.
    act(() => void vi.advanceTimersByTime(1));
    expect(document.activeElement).toBe(opener);
  });

  it('Modal: of two dialogs open over one another only the top one paints a backdrop', () => {
    const backdrops = () => [...document.querySelectorAll('.corvi-modal-backdrop')].map((backdrop) => backdrop.hasAttribute('data-covered'));
    const stacked = (top: boolean) => (
      <>
        <Modal onClose={() => {}} titleId="under">
          <h2 id="under">Under</h2>
        </Modal>
        <Modal open={top} onClose={() => {}} titleId="over">
          <h2 id="over">Over</h2>
        </Modal>
      </>
    );
    const { rerender } = render(stacked(true));
    expect(backdrops()).toEqual([true, false]);
    // While the top one fades out the one under it dims the window again.
    rerender(stacked(false));
    expect(backdrops()).toEqual([false, false]);
  });
});

// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { PlanRecord } from '../conversation/plan';
import { useWorkspaceStore } from '../stores/workspace';
import { initialMembers } from '../stores/workspaceState';
import { Modal } from '../primitives/Modal';
import { PlanApprovalCard, QuestionCard } from './QuestionCards';
import { asksFreeText, questionTitle } from './questions';

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});
beforeEach(() => useWorkspaceStore.setState(initialMembers()));

const press = (key: string, init: KeyboardEventInit = {}, target: EventTarget = document.body) =>
  act(() => void target.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true, ...init })));

describe('question rules', () => {
  it.each([
    ['', 'Choose an option'],
    ['Corvi needs more input.', 'Choose an option'],
    ['corvi needs information…', 'Choose an option'],
    ['Corvi needs input!', 'Choose an option'],
    ['Corvi needs more input about the logo', 'Corvi needs more input about the logo'],
  ])('the title %j reads %j', (title, shown) => expect(questionTitle(title, 'Choose an option')).toBe(shown));

  it.each([
    ['Revise', true],
    ['其他想法', true],
    ['需要补充', true],
    ['Something else (specify)', true],
    ['Another take', false],
    ['Keep', false],
  ])('%j asks for free text: %s', (label, expected) => expect(asksFreeText(label)).toBe(expected));
});

describe('the question card', () => {
  it('opens the text area for a free-text option and sends just the typed text', async () => {
    const onSubmit = vi.fn(async () => {});
    render(<QuestionCard title="Keep or revise?" questions={['Keep', 'Revise']} requestId="q1" onSubmit={onSubmit} />);
    fireEvent.click(screen.getByRole('button', { name: /Revise/ }));
    const area = screen.getByRole('textbox', { name: 'Your answer' });
    expect(document.activeElement).toBe(area);
    expect(onSubmit).not.toHaveBeenCalled();
    fireEvent.change(area, { target: { value: 'Shorter, please' } });
    fireEvent.keyDown(area, { key: 'Enter' });
    await act(async () => {});
    expect(onSubmit).toHaveBeenCalledWith('q1', 'Shorter, please');
    expect(screen.getByTestId('user-input-resolved').textContent).toContain('Your answer · Shorter, please');
  });

  it('answers two items one after the other and sends one line per item', async () => {
    const onSubmit = vi.fn(async () => {});
    const items = [
      { id: 'size', question: 'Which size?', options: [{ label: 'Small' }, { label: 'Large', description: 'Full frame' }] },
      { id: 'colour', question: 'Which colour?', options: [{ label: 'Red' }, { label: 'Blue' }] },
    ];
    render(<QuestionCard title="" questions={[]} questionItems={items} requestId="q2" onSubmit={onSubmit} />);
    expect(screen.getByText('1/2')).toBeTruthy();
    expect(screen.getByRole('heading').textContent).toBe('Which size?');
    fireEvent.click(screen.getByRole('button', { name: /Large/ }));
    expect(screen.getByText('2/2')).toBeTruthy();
    await press('b');
    expect(onSubmit).toHaveBeenCalledExactlyOnceWith('q2', 'size: Large\ncolour: Blue');
  });

  it('answers by letter: B chooses the second option, D past three options opens the free-text row', async () => {
    const onSubmit = vi.fn(async () => {});
    const { unmount } = render(<QuestionCard title="Pick" questions={['Red', 'Green', 'Blue']} requestId="q3" onSubmit={onSubmit} />);
    await press('B');
    expect(onSubmit).toHaveBeenCalledExactlyOnceWith('q3', 'Green');
    unmount();
    render(<QuestionCard title="Pick" questions={['Red', 'Green', 'Blue']} requestId="q4" onSubmit={onSubmit} />);
    await press('d');
    expect(screen.getByRole('textbox', { name: 'Your answer' })).toBeTruthy();
    expect(onSubmit).toHaveBeenCalledTimes(1);
  });

  it("lists a single item's options in the answer row", async () => {
    const items = [{ id: 'look', question: 'Which look?', options: [{ label: 'Soft' }, { label: 'Bold' }] }];
    render(<QuestionCard title="Which look?" questions={['Which look?']} questionItems={items} requestId="q9" onSubmit={async () => {}} />);
    await press('b');
    fireEvent.click(screen.getByRole('button', { expanded: false }));
    expect(screen.getByTestId('user-input-resolved-detail').textContent).toBe('Which look?ASoftBBold');
  });

  it('leaves keys that go to a text field outside the card alone, and ignores an input-method composition', async () => {
    const onSubmit = vi.fn(async () => {});
    const composer = document.body.appendChild(document.createElement('div'));
    composer.setAttribute('contenteditable', 'true');
    render(<QuestionCard title="Pick" questions={['Red', 'Green']} requestId="q5" onSubmit={onSubmit} />);
    await press('a', {}, composer);
    await press('Escape', { isComposing: true });
    await press('a', { isComposing: true });
    expect(onSubmit).not.toHaveBeenCalled();
    composer.remove();
  });

  it('sends "Skipped" on Escape and shows it in the answer row', async () => {
    const onSubmit = vi.fn(async () => {});
    render(<QuestionCard title="Corvi needs more input." questions={['Only this']} requestId="q6" onSubmit={onSubmit} />);
    expect(screen.getByRole('heading').textContent).toBe('Only this');
    await press('Escape');
    expect(onSubmit).toHaveBeenCalledWith('q6', 'Skipped');
    expect(screen.getByTestId('user-input-resolved').textContent).toContain('Skipped');
  });

  it('keeps the card and the typed text when the answer cannot be sent', async () => {
    const onSubmit = vi.fn(async () => Promise.reject(new Error('offline')));
    render(<QuestionCard title="Name?" questions={[]} requestId="q7" onSubmit={onSubmit} />);
    const area = screen.getByRole('textbox', { name: 'Your answer' });
    fireEvent.change(area, { target: { value: 'Ada' } });
    await press('Enter', { ctrlKey: true });
    expect(onSubmit).toHaveBeenCalledWith('q7', 'Ada');
    expect(screen.getByRole('alert').textContent).toBe('The answer could not be sent. Please try again.');
    expect((screen.getByRole('textbox', { name: 'Your answer' }) as HTMLTextAreaElement).value).toBe('Ada');
  });

  it('hands an option to the composer when it cannot answer', () => {
    const onChoose = vi.fn();
    render(<QuestionCard title="Old" questions={['Revise it']} requestId="q8" onChoose={onChoose} />);
    fireEvent.click(screen.getByRole('button', { name: /Revise it/ }));
    expect(onChoose).toHaveBeenCalledWith('Revise it');
  });
});

describe('the plan-approval card', () => {
  const plan = {
    planId: 'p',
    title: 'Animate the title',
    explanation: 'Two steps.',
    status: 'active',
    updatedAt: '',
    steps: [
      { id: 's1', title: 'Read', step: 'Read the comp\nand its layers', kind: 'read', status: 'pending' },
      { id: 's2', step: 'Key the title', kind: 'edit', status: 'pending' },
    ],
  } as PlanRecord;

  function countdown(seconds: 0 | 3 | 6 | 10 | 5, onSubmit: () => Promise<void>) {
    vi.useFakeTimers();
    useWorkspaceStore.setState({ settings: { ...useWorkspaceStore.getState().settings, planAutoApproveSeconds: seconds as 0 } });
    render(<PlanApprovalCard plan={plan} requestId="a1" onSubmit={onSubmit} />);
  }
  const tick = async (times: number) => {
    for (let index = 0; index < times; index += 1) await act(async () => void vi.advanceTimersByTime(1000));
  };

  it('approves once after five quiet seconds', async () => {
    const onSubmit = vi.fn(() => new Promise<void>(() => {}));
    countdown(5, onSubmit);
    expect(screen.getByTestId('plan-countdown').textContent).toBe('Starting in 5 seconds');
    await tick(4);
    expect(onSubmit).not.toHaveBeenCalled();
    await tick(3);
    expect(onSubmit).toHaveBeenCalledExactlyOnceWith('a1', 'Approve plan');
  });

  it('pauses for good on one pointer move', async () => {
    const onSubmit = vi.fn(async () => {});
    countdown(5, onSubmit);
    await tick(2);
    act(() => void document.dispatchEvent(new Event('pointermove')));
    await tick(20);
    expect(screen.getByTestId('plan-countdown').textContent).toBe('Auto-approval paused');
    expect(onSubmit).not.toHaveBeenCalled();
  });

  it('does not try a failed automatic approval again by itself', async () => {
    const onSubmit = vi.fn(async () => Promise.reject(new Error('lost')));
    countdown(3, onSubmit);
    await tick(30);
    expect(onSubmit).toHaveBeenCalledTimes(1);
    expect(screen.getByTestId('plan-countdown').textContent).toBe('Auto-approval paused');
    expect(screen.getByRole('alert').textContent).toBe('The answer could not be sent. Please try again.');
    fireEvent.click(screen.getByRole('button', { name: /Approve/ }));
    await act(async () => {});
    expect(onSubmit).toHaveBeenCalledTimes(2);
  });

  it('leaves Ctrl+Enter to the composer while it holds a draft, else approves', async () => {
    const onSubmit = vi.fn(() => new Promise<void>(() => {}));
    render(<PlanApprovalCard plan={plan} requestId="a2" onSubmit={onSubmit} />);
    const dock = document.body.appendChild(document.createElement('div'));
    dock.dataset.corviComposerDock = 'true';
    const editor = dock.appendChild(document.createElement('div'));
    editor.setAttribute('contenteditable', 'true');
    useWorkspaceStore.getState().setDraft('make it faster');
    await press('Enter', { ctrlKey: true }, editor);
    expect(onSubmit).not.toHaveBeenCalled();
    useWorkspaceStore.getState().setDraft('  ');
    await press('Enter', { ctrlKey: true }, editor);
    expect(onSubmit).toHaveBeenCalledExactlyOnceWith('a2', 'Approve plan');
    dock.remove();
  });

  it('asks the composer for a revision with the request id', () => {
    const asked = vi.fn();
    window.addEventListener('corvi-composer-revise', (event) => asked((event as CustomEvent).detail));
    render(<PlanApprovalCard plan={plan} requestId="a3" onSubmit={async () => {}} />);
    expect(screen.queryByTestId('plan-countdown')).toBeNull();
    expect(screen.getByText('and its layers', { exact: false })).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Request revision' }));
    expect(asked).toHaveBeenCalledWith('a3');
  });
});

describe('the cards while a dialog is open', () => {
  const dialog = (onClose: () => void) => (
    <Modal onClose={onClose} titleId="settings-title">
      <h2 id="settings-title">Settings</h2>
      <button type="button">General</button>
    </Modal>
  );

  it('Escape and letters go to the dialog: it closes and the question still waits', async () => {
    const onSubmit = vi.fn(async () => {});
    const onClose = vi.fn();
    const card = <QuestionCard title="Pick" questions={['Red', 'Green']} requestId="q8" onSubmit={onSubmit} />;
    const { rerender } = render(card);
    rerender(
      <>
        {card}
        {dialog(onClose)}
      </>,
    );
    const inside = screen.getByRole('button', { name: 'General' });
    await press('b', {}, inside);
    await press('Escape', {}, inside);
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(onSubmit).not.toHaveBeenCalled();
    expect(screen.queryByTestId('user-input-resolved')).toBeNull();
  });

  it('Ctrl+Enter in a dialog does not approve the plan', async () => {
    const onSubmit = vi.fn(async () => {});
    const plan: PlanRecord = { planId: 'p', title: 'Plan', steps: [], status: 'active', updatedAt: '' } as unknown as PlanRecord;
    const card = <PlanApprovalCard plan={plan} requestId="a9" onSubmit={onSubmit} />;
    const { rerender } = render(card);
    rerender(
      <>
        {card}
        {dialog(() => {})}
      </>,
    );
    await press('Enter', { ctrlKey: true }, screen.getByRole('button', { name: 'General' }));
    expect(onSubmit).not.toHaveBeenCalled();
  });
});

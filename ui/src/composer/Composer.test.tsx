// @vitest-environment jsdom
import { act, cleanup, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useWorkspaceStore } from '../stores/workspace';
import { initialMembers, setWorkspaceHooks, workspaceHooks } from '../stores/workspaceState';
import { removeFakeBridge } from '../test/fakeBridge';
import { signedInHost } from '../test/signedIn';
import { Composer, COMPOSER_REVISE_EVENT } from './Composer';
import { type ControlFacts, composerControls, dockClearance, FOCUS_DELAY_MS } from './composerRules';
import { pickerPlacement } from './PropertyPicker';

Range.prototype.getClientRects = () => ({ length: 0, item: () => null, [Symbol.iterator]: [][Symbol.iterator] }) as unknown as DOMRectList;
Range.prototype.getBoundingClientRect = () => new DOMRect();

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  removeFakeBridge();
});

describe('the send and stop buttons', () => {
  const idle: ControlFacts = {
    runningHere: false,
    otherRunning: false,
    revising: false,
    text: 'Fix it',
    canSubmit: true,
    canCancel: true,
    timePending: false,
    busy: false,
    blocked: false,
  };
  it.each([
    ['running here, empty text', { runningHere: true, text: '' }, 'main', undefined, false],
    ['running here with text', { runningHere: true }, 'separate', 'composer.queue.send', false],
    ['another conversation running', { otherRunning: true }, 'none', 'composer.queue.send', false],
    ['idle with text', {}, 'none', 'composer.send', false],
    ['idle, empty text', { text: '' }, 'none', 'composer.send', true],
    ['held read-only', { canSubmit: false, canCancel: false }, 'none', 'composer.send', true],
    ['blocked by an attachment', { blocked: true }, 'none', 'composer.send', true],
    ['an "@t" still pending', { timePending: true }, 'none', 'composer.send', true],
    ['busy capturing a frame', { busy: true }, 'none', 'composer.send', true],
    ['revising a plan while running here', { runningHere: true, revising: true, canSubmit: false }, 'none', 'composer.send', false],
  ] as const)('%s', (_name, facts, stop, label, disabled) => {
    const controls = composerControls({ ...idle, ...facts });
    expect(controls.stop).toBe(stop);
    expect(controls.send?.label).toBe(label);
    if (label) expect(controls.send?.disabled).toBe(disabled);
  });

  it('disables the stop button only without a stop handler', () => {
    expect(composerControls({ ...idle, runningHere: true, text: '', canCancel: false }).stopDisabled).toBe(true);
  });
});

describe('the dock', () => {
  it.each([
    [100, 1000, 148],
    [100.2, 1000, 149],
    [700, 1000, 600],
    [0, 0, 0],
  ])('keeps %f px of dock in a %i px window clear by %i px', (height, window, clearance) => {
    expect(dockClearance(height, window)).toBe(clearance);
  });

  it.each([
    ['beside and above the anchor', { right: 100, top: 500 }, 200, 1000, { left: 108, top: 292, width: 320 }],
    ['kept inside the right edge', { right: 900, top: 500 }, 200, 1000, { left: 672, top: 292, width: 320 }],
    ['kept below the top', { right: 100, top: 50 }, 200, 1000, { left: 108, top: 8 }],
    ['narrowed in a small window', { right: 10, top: 500 }, 100, 300, { left: 8, width: 284 }],
  ])('places the property picker %s', (_name, anchor, height, width, expected) => {
    expect(pickerPlacement(anchor as DOMRect, height, { width, height: 800 })).toMatchObject(expected);
  });
});

describe('revising a plan', () => {
  beforeEach(async () => {
    localStorage.clear();
    signedInHost();
    useWorkspaceStore.setState(initialMembers());
    await useWorkspaceStore.getState().hydrate({ force: true });
  });

  it('answers the pending approval with "Revise plan: …" and clears the draft', async () => {
    const answers: [string, string][] = [];
    const previous = workspaceHooks.resolveUserInput;
    setWorkspaceHooks({ resolveUserInput: async (id, answer) => void answers.push([id, answer]) });
    const store = useWorkspaceStore.getState();
    store.appendEvent({
      type: 'user_input.requested',
      request: { id: 'approve-1', title: 'Plan', questions: [], planApproval: { planId: 'p', title: 'Plan', steps: [], status: 'active', updatedAt: '' } },
    });
    render(<Composer />);
    act(() => void window.dispatchEvent(new CustomEvent(COMPOSER_REVISE_EVENT, { detail: 'approve-1' })));
    act(() => useWorkspaceStore.getState().setDraft('Use blue instead'));
    const element = screen.getByTestId('composer-editor');
    act(() => void element.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true })));
    expect(answers).toEqual([['approve-1', 'Revise plan: Use blue instead']]);
    expect(useWorkspaceStore.getState().draft).toBe('');
    setWorkspaceHooks({ resolveUserInput: previous });
  });
});

describe('taking the focus after mount', () => {
  beforeEach(async () => {
    localStorage.clear();
    signedInHost();
    useWorkspaceStore.setState(initialMembers());
    await useWorkspaceStore.getState().hydrate({ force: true });
  });

  // The element holding the focus when the composer's delay ends.
  const focusedAfterMount = (focusFirst: () => HTMLElement | undefined) => {
    vi.useFakeTimers();
    render(<Composer autoFocusOnMount />);
    const held = focusFirst();
    held?.focus();
    act(() => void vi.advanceTimersByTime(FOCUS_DELAY_MS));
    return { held, active: document.activeElement };
  };
  const field = (inDialog: boolean) => {
    const host = document.body.appendChild(document.createElement('div'));
    if (inDialog) host.setAttribute('role', 'dialog');
    return host.appendChild(document.createElement('input'));
  };

  it('takes it when nothing else holds it', () => {
    const { active } = focusedAfterMount(() => undefined);
    expect(screen.getByTestId('composer-editor').contains(active)).toBe(true);
  });

  it('keeps none of it once a field has taken it', () => {
    focusedAfterMount(() => undefined);
    const later = field(true);
    later.focus();
    act(() => void vi.runOnlyPendingTimers());
    expect(document.activeElement).toBe(later);
    later.parentElement?.remove();
  });

  it.each([
    ['a field in a dialog', () => field(true)],
    ['a field elsewhere', () => field(false)],
  ])('leaves it in %s', (_name, focusFirst) => {
    const { held, active } = focusedAfterMount(focusFirst);
    expect(active).toBe(held);
    held?.parentElement?.remove();
  });

  it('takes it again when the focus key changes, from the button that chose the conversation', () => {
    vi.useFakeTimers();
    const { rerender } = render(<Composer focusKey="a" />);
    act(() => void vi.advanceTimersByTime(FOCUS_DELAY_MS));
    const row = document.body.appendChild(document.createElement('button'));
    row.focus();
    rerender(<Composer focusKey="b" />);
    act(() => void vi.advanceTimersByTime(FOCUS_DELAY_MS));
    expect(screen.getByTestId('composer-editor').contains(document.activeElement)).toBe(true);
    row.remove();
  });
});

describe('the Skill panel', () => {
  beforeEach(async () => {
    localStorage.clear();
    signedInHost();
    useWorkspaceStore.setState(initialMembers());
    await useWorkspaceStore.getState().hydrate({ force: true });
  });

  it('"Manage Skills" closes the panel and asks for the Skills settings', () => {
    const manage = vi.fn();
    render(<Composer onManageSkills={manage} />);
    act(() => useWorkspaceStore.getState().toggleSkillPanel());
    act(() => screen.getByRole('button', { name: 'Manage Skills' }).click());
    expect(manage).toHaveBeenCalledTimes(1);
    expect(useWorkspaceStore.getState().isSkillPanelOpen).toBe(false);
    expect(screen.queryByTestId('composer-skill-panel')).toBeNull();
  });
});

// @vitest-environment jsdom
import { cleanup, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { removeFakeBridge } from '../test/fakeBridge';
import { driveEditor, fakeEditorLayout } from '../test/richEditor';
import type { AeReference, SkillToken } from '../stores/composerDraft';
import type { ComposerSkill } from '../stores/workspaceState';
import { ComposerEditor, type ComposerEditorProps } from './ComposerEditor';
import { compReference } from '../stores/composer/referenceDisplay';

fakeEditorLayout();

afterEach(() => {
  cleanup();
  removeFakeBridge();
});

const stylebook: ComposerSkill = { name: 'corvi-stylebook', source: 'bundled', displayName: 'corvi-stylebook', description: '', category: '', cover: null };

function renderEditor(props: Partial<ComposerEditorProps> = {}) {
  const changes: [string, AeReference[], SkillToken[]][] = [];
  const all: ComposerEditorProps = {
    value: '',
    references: [],
    skills: [],
    skillOptions: [stylebook],
    placeholder: 'Describe',
    attachmentsEnabled: true,
    conversationKey: 'a',
    onChange: (...change) => changes.push(change),
    ...props,
  };
  const view = render(<ComposerEditor {...all} />);
  const element = screen.getByTestId('composer-editor');
  const { editor, key, type } = driveEditor(element);
  const rerender = (next: Partial<ComposerEditorProps>) => view.rerender(<ComposerEditor {...all} {...next} />);
  const last = () => changes[changes.length - 1];
  return { editor, element, changes, last, rerender, key, type };
}

describe('composer editor', () => {
  it('follows the store: chips for display texts, only the differing middle replaced', () => {
    const comp = compReference({ id: 1, name: 'Main' });
    const { editor, rerender } = renderEditor({ value: 'keep this' });
    const kept = editor.state.doc.firstChild!.firstChild;
    rerender({ value: `keep this ${comp.displayText}`, references: [comp] });
    expect(editor.state.doc.firstChild!.childCount).toBe(2);
    expect(editor.state.doc.firstChild!.child(1).attrs.reference).toEqual(comp);
    expect(editor.state.selection.from).toBe(editor.state.doc.content.size - 1);
    expect(kept!.text).toBe('keep this');
    rerender({ value: '', references: [] });
    expect(editor.state.doc.textContent).toBe('');
  });

  it('reports text, chips and Skills on every change', () => {
    const { type, last } = renderEditor();
    type('hello');
    expect(last()).toEqual(['hello', [], []]);
  });

  it('opens the slash menu after a blank, keeps it closed after Escape for that "/", takes a Skill with Enter', async () => {
    const onSlashOpen = vi.fn();
    const { type, key, last, element } = renderEditor({ onSlashOpen });
    type('x/');
    expect(screen.queryByTestId('composer-skill-slash-menu')).toBeNull();
    type(' /st');
    expect(screen.getByTestId('composer-skill-slash-menu').textContent).toContain('Stylebook');
    key('Escape');
    expect(screen.queryByTestId('composer-skill-slash-menu')).toBeNull();
    type('y');
    expect(screen.queryByTestId('composer-skill-slash-menu')).toBeNull();
    type(' /');
    expect(screen.getByTestId('composer-skill-slash-menu')).toBeTruthy();
    expect(onSlashOpen).toHaveBeenCalledTimes(2);
    key('Enter');
    const [text, , skills] = last()!;
    expect(text).toBe('x/ /sty /[Skill](Stylebook) ');
    expect(skills).toMatchObject([{ name: 'corvi-stylebook', displayName: 'Stylebook', displayText: '/[Skill](Stylebook)' }]);
    await vi.waitFor(() => expect(element.querySelector('[data-testid=composer-skill-chip]')?.textContent).toContain('Stylebook'));
  });

  it.each([
    ['no active comp', undefined, '@t 36f', 'Open an active composition in AE before referencing time or a frame.'],
    ['an unreadable time', { id: 3, name: 'Main', frameRate: 24 }, '@t 2-1', 'Enter @t 1:12-2:00 or @t 36f, then Space, Tab or Enter to insert.'],
  ])('keeps the text and says why with %s', (_name, timeComp, query, message) => {
    const { type, key, editor } = renderEditor({ timeComp });
    type(query);
    key(' ');
    expect(screen.getByRole('alert').textContent).toBe(message);
    expect(editor.state.doc.textContent).toBe(query);
  });

  it('turns "@t 36f" and Space into a time chip at the comp frame rate', () => {
    const { type, key, last } = renderEditor({ timeComp: { id: 3, name: 'Main', frameRate: 24 } });
    type('at @t 36f');
    key(' ');
    const [text, references] = last()!;
    expect(text).toBe('at @[Comp](Main)/[Time](1.5s-1.5s) ');
    expect(references[0]).toMatchObject({ kind: 'timeRange', target: { comp: { id: 3 }, range: [1.5, 1.5] } });
  });

  it.each([
    ['an open slash menu with no match', {}, '/zzz'],
    ['an open panel that takes the key', { onOverlayKey: (event: KeyboardEvent) => event.key === 'Enter' }, 'Move @'],
  ])('keeps Enter from sending with %s', (_name, extra, typed) => {
    const onSubmit = vi.fn();
    const { type, key, editor } = renderEditor({ onSubmit, ...extra });
    type(typed);
    key('Enter');
    expect(onSubmit).not.toHaveBeenCalled();
    expect(editor.state.doc.textContent).toBe(typed);
  });

  it('sends Enter to submit and Shift-Enter to a new line', () => {
    const onSubmit = vi.fn();
    const { type, key, last } = renderEditor({ onSubmit });
    type('a');
    key('Enter');
    expect(onSubmit).toHaveBeenCalledOnce();
    key('Enter', { shiftKey: true });
    type('b');
    expect(last()![0]).toBe('a\nb');
  });
});

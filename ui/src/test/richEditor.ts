// Drives the composer's rich editor in jsdom, which lays nothing out and
// edits no content-editable text of its own.
import type { Content, Editor } from '@tiptap/core';
import { act } from '@testing-library/react';

// The editor asks where the caret is to scroll to it.
export function fakeEditorLayout(): void {
  Range.prototype.getClientRects = () => ({ length: 0, item: () => null, [Symbol.iterator]: [][Symbol.iterator] }) as unknown as DOMRectList;
  Range.prototype.getBoundingClientRect = () => new DOMRect();
}

export interface EditorDriver {
  editor: Editor;
  // Inserts text (or text and chips) at the caret as one edit.
  type(content: Content): void;
  // Replaces the whole text.
  replace(text: string): void;
  // Text as the browser's typing hands it to the editor, so its text-input handlers run.
  input(text: string): void;
  key(key: string, init?: KeyboardEventInit): void;
  text(): string;
}

export function driveEditor(element: HTMLElement): EditorDriver {
  const editor = (element as unknown as { editor: Editor }).editor;
  return {
    editor,
    type: (content) => act(() => void editor.chain().focus().insertContent(content).run()),
    replace: (text) => act(() => void editor.chain().focus().selectAll().insertContent(text).run()),
    input: (text) =>
      act(() => {
        const { view } = editor;
        const { from, to } = view.state.selection;
        const insert = () => view.state.tr.insertText(text, from, to);
        if (!view.someProp('handleTextInput', (handler) => handler(view, from, to, text, insert))) view.dispatch(insert());
      }),
    key: (key, init = {}) =>
      act(() => {
        element.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true, ...init }));
      }),
    text: () => editor.getText({ blockSeparator: '\n' }),
  };
}

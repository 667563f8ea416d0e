// The composer's text area: plain paragraphs with reference and Skill chips,
// kept in step with the store's draft; the slash menu; "@t" time queries;
// pastes of plain text and files.
import type { Editor } from '@tiptap/core';
import { Fragment, Slice } from '@tiptap/pm/model';
import { EditorState, TextSelection } from '@tiptap/pm/state';
import { Placeholder, UndoRedo } from '@tiptap/extensions';
import { EditorContent, useEditor } from '@tiptap/react';
import { forwardRef, useEffect, useImperativeHandle, useMemo, useRef, useState } from 'react';
import { isDesktopHost } from '../foundation/commands';
import { useTranslate } from '../foundation/locale';
import { clipboardFiles } from '../foundation/native';
import { type AeReference, rememberInsertionRange, type SkillToken } from '../stores/composerDraft';
import type { ComposerSkill } from '../stores/workspaceState';
import { draftToLines } from './draftDocument';
import { Document, documentJson, documentText, documentTokens, leafText, Paragraph, paragraphsOf, ReferenceNode, SkillNode, Text } from './editorNodes';
import { holdsFiles, onlyNamesFiles, pastableFiles, pastedFiles } from './editorPaste';
import { visibleName } from '../foundation/visibleText';
import type { TimeComp } from '../stores/composer/liveContext';
import { escapeDisplayName, timeReference } from '../stores/composer/referenceDisplay';
import { localisedSkills, loadPluginCommands, openSlashQuery, type PluginCommands, rankEntries, SLASH_MENU_ROWS, skillEntry, type SlashEntry } from './slashMenuEntries';
import { SlashMenu } from './SlashMenu';
import { ATOM_CHARACTER, isBareTimeQuery, openTimeQuery, parseTimeQuery } from './timeQuery';

export const UNDO_DEPTH = 100;
export const UNDO_GROUP_MS = 500;
const MENU_BLUR_MS = 150;

export interface ComposerEditorProps {
  value: string;
  references: AeReference[];
  skills: SkillToken[];
  skillOptions: ComposerSkill[];
  placeholder: string;
  attachmentsEnabled: boolean;
  timeComp?: TimeComp;
  // The conversation the draft belongs to; a new one starts a new history.
  conversationKey: string;
  // Names the editable element for tests; the composer's by default.
  testId?: string;
  onChange: (text: string, references: AeReference[], skills: SkillToken[]) => void;
  onSubmit?: () => void;
  onMention?: () => void;
  // An open panel over the editor (the reference panel) takes its keys first: whether it took this one.
  onOverlayKey?: (event: KeyboardEvent) => boolean;
  onSlashOpen?: () => void;
  onReference?: (reference: AeReference, element: HTMLElement) => void;
  onTimeQuery?: () => void;
  onAddAttachments?: (files: File[]) => Promise<void>;
  onAttachmentError?: (message: string) => void;
}

export interface ComposerEditorHandle {
  focus(): void;
  // Focuses now, unless the user is in a dialog or typing in another field.
  focusUnlessTaken(): void;
}

// Whether the editor `own` may take the focus from `active`: not from a
// dialog (its focus trap would take it back and select the field's text, so
// the next key replaces it) nor from a field the user types in elsewhere.
function focusIsFree(active: Element | null, own: Element): boolean {
  if (!active || active === document.body || own.contains(active)) return true;
  return !active.closest('[role=dialog], [role=alertdialog], input, textarea, select, [contenteditable]:not([contenteditable=false])');
}

interface MenuState {
  query: string;
  slashPos: number;
  highlighted: number;
}

const tokenKey = (references: readonly AeReference[], skills: readonly SkillToken[]) =>
  JSON.stringify([references.map((item) => [item.id, item.displayText]), skills.map((item) => [item.id, item.displayText])]);

const textOffset = (editor: Editor, pos: number) => editor.state.doc.textBetween(0, pos, '\n', leafText).length;

function textBeforeCaret(editor: Editor): string | undefined {
  const { selection } = editor.state;
  if (!selection.empty || !selection.$from.parent.isTextblock) return undefined;
  return selection.$from.parent.textBetween(0, selection.$from.parentOffset, undefined, ATOM_CHARACTER);
}

function documentOf(editor: Editor, value: string, references: readonly AeReference[], skills: readonly SkillToken[]) {
  const { schema } = editor;
  return schema.nodes.doc!.create(null, paragraphsOf(schema, draftToLines(value, references, skills)));
}

// The store changed the draft: only the differing middle of the document is
// replaced; a replaced chip puts the caret after it.
function followStore(editor: Editor, value: string, references: readonly AeReference[], skills: readonly SkillToken[]): void {
  const { state, view } = editor;
  if (value === '') {
    if (documentText(state.doc) !== '') {
      view.dispatch(state.tr.replaceWith(0, state.doc.content.size, editor.schema.nodes.paragraph!.create()).setMeta('composer-sync', true));
    }
    view.dom.scrollTop = 0;
    return;
  }
  const next = documentOf(editor, value, references, skills);
  const start = state.doc.content.findDiffStart(next.content);
  if (start === null) return;
  let { a: endA, b: endB } = state.doc.content.findDiffEnd(next.content)!;
  const overlap = start - Math.min(endA, endB);
  if (overlap > 0) {
    endA += overlap;
    endB += overlap;
  }
  const tr = state.tr.replace(start, endA, next.slice(start, endB)).setMeta('composer-sync', true);
  let afterAtom: number | undefined;
  next.nodesBetween(start, endB, (node, pos) => {
    if (node.isInline && node.isAtom) afterAtom = pos + node.nodeSize;
  });
  if (afterAtom !== undefined) tr.setSelection(TextSelection.create(tr.doc, Math.min(afterAtom, tr.doc.content.size)));
  view.dispatch(tr);
  if (afterAtom !== undefined) view.focus();
}

export const ComposerEditor = forwardRef<ComposerEditorHandle, ComposerEditorProps>(function ComposerEditor(props, ref) {
  const tr = useTranslate();
  const latest = useRef(props);
  latest.current = props;
  const [error, setError] = useState<string>();
  const [menu, setMenu] = useState<MenuState>();
  const menuRef = useRef(menu);
  menuRef.current = menu;
  const [plugins, setPlugins] = useState<PluginCommands>({ entries: [], failed: false });
  // The "/" the user closed the menu for, kept closed until the caret leaves it.
  const dismissed = useRef<number | undefined>(undefined);
  // Selections of pastes still waiting for the host's clipboard, moved with edits.
  const waitingPastes = useRef(new Set<{ from: number; to: number }>());
  const reported = useRef({ text: props.value, tokens: tokenKey(props.references, props.skills) });
  const blurTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);

  const entries = useMemo<SlashEntry[]>(
    () => [...localisedSkills(props.skillOptions).map(skillEntry), ...plugins.entries],
    [props.skillOptions, plugins.entries],
  );
  const shown = useMemo(() => (menu ? rankEntries(entries, menu.query).slice(0, SLASH_MENU_ROWS) : []), [entries, menu]);
  const shownRef = useRef(shown);
  shownRef.current = shown;

  const followCaret = (editor: Editor) => {
    rememberInsertionRange(() => {
      if (editor.isDestroyed) return undefined;
      const { from, to } = editor.state.selection;
      return { from: textOffset(editor, from), to: textOffset(editor, to) };
    });
    const before = textBeforeCaret(editor);
    const slash = before === undefined ? undefined : openSlashQuery(before);
    if (!slash) {
      dismissed.current = undefined;
      setMenu(undefined);
      return;
    }
    const slashPos = editor.state.selection.$from.start() + slash.slashAt;
    if (dismissed.current === slashPos) return;
    dismissed.current = undefined;
    const current = menuRef.current;
    if (!current || current.slashPos !== slashPos) {
      latest.current.onSlashOpen?.();
      setPlugins({ entries: [], failed: false });
      void loadPluginCommands().then(setPlugins);
    }
    if (!current || current.slashPos !== slashPos || current.query !== slash.query) setMenu({ query: slash.query, slashPos, highlighted: 0 });
  };

  const take = (editor: Editor, entry: SlashEntry) => {
    const current = menuRef.current;
    if (!current) return;
    const to = editor.state.selection.from;
    const { schema } = editor;
    const transaction = editor.state.tr;
    if (entry.skill) {
      const skill: SkillToken = {
        id: `skill:${entry.skill.name}:${crypto.randomUUID()}`,
        name: entry.skill.name,
        displayName: entry.displayName,
        displayText: `/[Skill](${escapeDisplayName(entry.displayName)})`,
      };
      transaction.replaceWith(current.slashPos, to, [schema.nodes.corviSkill!.create({ skill }), schema.text(' ')]);
    } else {
      transaction.insertText(`${entry.commandText} `, current.slashPos, to);
    }
    editor.view.dispatch(transaction.scrollIntoView());
    setMenu(undefined);
  };

  const insertTime = (editor: Editor, query: string) => {
    const timeComp = latest.current.timeComp;
    if (!timeComp) return setError(tr('reference.time.noComp'));
    const range = parseTimeQuery(query, timeComp.frameRate);
    if (!range) return setError(tr('reference.time.invalid'));
    const to = editor.state.selection.from;
    const node = editor.schema.nodes.aeReference!.create({ reference: timeReference(timeComp, range.start, range.end) });
    editor.view.dispatch(editor.state.tr.replaceWith(to - query.length, to, [node, editor.schema.text(' ')]).scrollIntoView());
  };

  const insertPlainText = (editor: Editor, text: string, at: { from: number; to: number }) => {
    if (!text || editor.isDestroyed) return;
    const { references, skills } = latest.current;
    const paragraphs = paragraphsOf(editor.schema, draftToLines(text.replace(/\r\n?/g, '\n'), references, skills));
    const size = editor.state.doc.content.size;
    editor.view.dispatch(editor.state.tr.replace(Math.min(at.from, size), Math.min(at.to, size), new Slice(Fragment.from(paragraphs), 1, 1)).scrollIntoView());
  };

  const paste = (editor: Editor, event: ClipboardEvent) => {
    const data = event.clipboardData;
    if (!data) return false;
    event.preventDefault();
    const text = data.getData('text/plain');
    const files = pastedFiles(data);
    const holds = holdsFiles(data, files);
    const conversation = latest.current.conversationKey;
    const current = () => !editor.isDestroyed && latest.current.conversationKey === conversation;
    const attach = (pasted: File[]) => {
      if (!latest.current.attachmentsEnabled || !current()) return;
      const { files: list, refused } = pastableFiles(pasted);
      if (refused.length > 0) latest.current.onAttachmentError?.(tr('composer.attachment.pasteRefused', { names: refused.map(visibleName).join(', ') }));
      if (list.length === 0) return;
      latest.current.onAddAttachments?.(list).catch((failure: unknown) => {
        if (current()) latest.current.onAttachmentError?.(failure instanceof Error ? failure.message : String(failure));
      });
    };
    const { from, to } = editor.state.selection;
    if (files.length > 0) {
      attach(files);
      if (!onlyNamesFiles(text, files)) insertPlainText(editor, text, { from, to });
      return true;
    }
    if (!isDesktopHost()) {
      if (!holds) insertPlainText(editor, text, { from, to });
      return true;
    }
    const mark = { from, to };
    waitingPastes.current.add(mark);
    clipboardFiles()
      .then(
        (found) => {
          if (found.length > 0) {
            attach(found);
            if (!onlyNamesFiles(text, found)) insertPlainText(editor, text, mark);
          } else if (!holds) insertPlainText(editor, text, mark);
        },
        (failure: unknown) => {
          if (!holds) insertPlainText(editor, text, mark);
          else if (current()) latest.current.onAttachmentError?.(failure instanceof Error ? failure.message : String(failure));
        },
      )
      .finally(() => waitingPastes.current.delete(mark));
    return true;
  };

  const keyDown = (editor: Editor, event: KeyboardEvent): boolean => {
    if (event.isComposing || editor.view.composing) return false;
    if (latest.current.onOverlayKey?.(event)) return true;
    const current = menuRef.current;
    if (current) {
      const rows = shownRef.current;
      if ((event.key === 'ArrowDown' || event.key === 'ArrowUp') && rows.length > 0) {
        const step = event.key === 'ArrowDown' ? 1 : -1;
        setMenu({ ...current, highlighted: (current.highlighted + step + rows.length) % rows.length });
        return true;
      }
      if ((event.key === 'Enter' || event.key === 'Tab') && !event.shiftKey && rows.length > 0) {
        take(editor, rows[Math.min(current.highlighted, rows.length - 1)]!);
        return true;
      }
      // An open menu with nothing to take still owns Enter: it never sends the "/" query.
      if (event.key === 'Enter' && !event.shiftKey) return true;
      if (event.key === 'Escape') {
        dismissed.current = current.slashPos;
        setMenu(undefined);
        return true;
      }
    }
    const before = textBeforeCaret(editor);
    const query = before === undefined ? undefined : openTimeQuery(before);
    if (query && (event.key === ' ' || event.key === 'Tab' || event.key === 'Enter') && !event.shiftKey) {
      if (!isBareTimeQuery(query)) insertTime(editor, query);
      else if (event.key === 'Enter') setError(tr('reference.time.invalid'));
      else return false;
      return true;
    }
    if (event.key === 'Enter' && event.shiftKey) return editor.commands.splitBlock();
    if (event.key === 'Enter') {
      latest.current.onSubmit?.();
      return true;
    }
    return false;
  };

  const editorRef = useRef<Editor | null>(null);
  const editor: Editor = useEditor({
    extensions: [
      Document,
      Paragraph,
      Text,
      ReferenceNode,
      SkillNode,
      UndoRedo.configure({ depth: UNDO_DEPTH, newGroupDelay: UNDO_GROUP_MS }),
      Placeholder.configure({ placeholder: () => latest.current.placeholder }),
    ],
    content: documentJson(draftToLines(props.value, props.references, props.skills)),
    injectCSS: false,
    enableInputRules: false,
    enablePasteRules: false,
    shouldRerenderOnTransaction: false,
    editorProps: {
      attributes: {
        role: 'textbox',
        'aria-multiline': 'true',
        'data-testid': props.testId ?? 'composer-editor',
        class: 'composer-text-layout max-h-[200px] min-h-[44px] overflow-y-auto px-3 py-2.5 text-on-surface outline-none',
      },
      handleKeyDown: (_view, event) => (editorRef.current ? keyDown(editorRef.current, event) : false),
      // The paste is read here, before the editor's own handler would turn the
      // whole clipboard into a document slice that this paste never uses.
      handleDOMEvents: {
        paste: (view, event) => (editorRef.current && view.editable && !view.composing ? paste(editorRef.current, event) : false),
      },
      handleTextInput: (_view, _from, _to, text) => {
        if (text === '@') setTimeout(() => latest.current.onMention?.(), 0);
        return false;
      },
      handleClickOn: (view, _pos, node, nodePos, _event, direct) => {
        if (direct && node.type.name === 'aeReference') {
          const element = view.nodeDOM(nodePos);
          if (element instanceof HTMLElement) latest.current.onReference?.(node.attrs.reference as AeReference, element);
        }
        return false;
      },
    },
    onCreate: ({ editor: created }) => {
      created.view.dispatch(created.state.tr.setSelection(TextSelection.atEnd(created.state.doc)).setMeta('addToHistory', false));
      followCaret(created);
    },
    onTransaction: ({ transaction }) => {
      if (!transaction.docChanged) return;
      if (dismissed.current !== undefined) dismissed.current = transaction.mapping.map(dismissed.current);
      for (const mark of waitingPastes.current) {
        mark.from = transaction.mapping.map(mark.from, -1);
        mark.to = Math.max(mark.from, transaction.mapping.map(mark.to));
      }
    },
    onUpdate: ({ editor: changed, transaction }) => {
      setError(undefined);
      if (transaction.getMeta('composer-sync')) return;
      const { doc } = changed.state;
      const text = documentText(doc);
      const { references, skills } = documentTokens(doc);
      reported.current = { text, tokens: tokenKey(references, skills) };
      const before = textBeforeCaret(changed);
      if (before !== undefined && openTimeQuery(before)) latest.current.onTimeQuery?.();
      latest.current.onChange(text, references, skills);
    },
    onSelectionUpdate: ({ editor: changed }) => followCaret(changed),
    onFocus: ({ editor: focused }) => {
      clearTimeout(blurTimer.current);
      followCaret(focused);
    },
    onBlur: ({ editor: blurred }) => {
      clearTimeout(blurTimer.current);
      blurTimer.current = setTimeout(() => {
        if (!blurred.isDestroyed && !blurred.isFocused) setMenu(undefined);
      }, MENU_BLUR_MS);
    },
  });
  editorRef.current = editor;

  // The focus command takes the focus a frame later, when the user may be in a
  // field by then: the check and the focus go together instead.
  useImperativeHandle(
    ref,
    () => ({
      focus: () => editor.commands.focus(),
      focusUnlessTaken: () => {
        if (!editor.isDestroyed && focusIsFree(document.activeElement, editor.view.dom)) editor.view.focus();
      },
    }),
    [editor],
  );

  useEffect(() => {
    editor.view.dom.setAttribute('aria-label', props.placeholder);
  }, [editor, props.placeholder]);

  // The store's draft, references and Skills, when they differ from what the editor last reported.
  useEffect(() => {
    const tokens = tokenKey(props.references, props.skills);
    if (props.value === reported.current.text && tokens === reported.current.tokens) return;
    reported.current = { text: props.value, tokens };
    followStore(editor, props.value, props.references, props.skills);
  }, [editor, props.value, props.references, props.skills]);

  // Another conversation: its draft, with a history of its own.
  const shownConversation = useRef(props.conversationKey);
  useEffect(() => {
    if (shownConversation.current === props.conversationKey) return;
    shownConversation.current = props.conversationKey;
    const { value, references, skills } = latest.current;
    const doc = documentOf(editor, value, references, skills);
    editor.view.updateState(EditorState.create({ doc, plugins: editor.state.plugins, selection: TextSelection.atEnd(doc) }));
    reported.current = { text: value, tokens: tokenKey(references, skills) };
    dismissed.current = undefined;
    setMenu(undefined);
    setError(undefined);
  }, [editor, props.conversationKey]);

  useEffect(() => () => clearTimeout(blurTimer.current), []);

  return (
    <div className="relative">
      {menu && (
        <SlashMenu
          entries={shown}
          anyEntries={entries.length > 0}
          highlighted={menu.highlighted}
          pluginFailure={plugins.failed}
          onHighlight={(highlighted) => setMenu({ ...menu, highlighted })}
          onTake={(entry) => take(editor, entry)}
        />
      )}
      <EditorContent editor={editor} />
      {error && (
        <p role="alert" data-testid="composer-editor-error" className="px-3 pb-1 text-body-sm text-error">
          {error}
        </p>
      )}
    </div>
  );
});

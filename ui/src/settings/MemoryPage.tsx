// The Memory page: the craft candidates recorded on this device, the "About
// you" profile, the account memory the agent remembered, and the notes of the
// After Effects project that is open now.
import { useCallback, useEffect, useId, useMemo, useRef, useState } from 'react';
import { isObject } from '../conversation/values';
import { useTranslate } from '../foundation/locale';
import {
  craftCandidateCount,
  listAccountMemory,
  readAccountMemory,
  readSettingsProjectMemory,
  readUserProfile,
  rememberMemory,
  writeAccountMemory,
  writeSettingsProjectMemory,
  writeUserProfile,
} from '../foundation/native';
import { Icon } from '../primitives/Icon';
import { Tooltip } from '../primitives/Tooltip';
import { useAuthStore } from '../session/store';
import { LOCAL_ACCOUNT_ID, MEMORY_SYNCED } from '../stores/memorySync';
import { useWorkspaceStore } from '../stores/workspace';
import { Card, ConfirmControl, EmptyState, Notice, SettingsGroup, useLive, useSavedFlag } from './controls';
import { type MemoryLine, memoryLines, removeLine, replaceLine } from './memoryLines';
import { type ProjectNotes, projectKey, projectLabel, projectNotesState, type ProjectNotesState, readProjectNotes } from './projectNotes';

export const PROFILE_MAX_CHARS = 2000;
export const MEMORY_ENTRY_MAX_CHARS = 200;
const FIELD =
  'w-full rounded-md border border-outline-variant bg-transparent px-3 py-2 text-body-md text-on-surface placeholder:text-on-surface-variant aria-[invalid=true]:border-error disabled:opacity-60';

const messageOf = (failure: unknown) => (failure instanceof Error ? failure.message : String(failure));
const isConflict = (failure: unknown) => /changed|conflict/i.test(messageOf(failure));

// The account the memory belongs to: the signed-in user, the local one when
// signed out, none while the sign-in is still being checked.
export function useMemoryAccountId(): string | undefined {
  return useAuthStore((state) => {
    if (state.status === 'signedOut') return LOCAL_ACCOUNT_ID;
    if (state.status !== 'signedIn') return undefined;
    const id = (state.user ?? state.session.user)?.id?.trim();
    return id || undefined;
  });
}

function readProfile(answer: unknown): string {
  if (!isObject(answer) || Object.keys(answer).length !== 1 || typeof answer.text !== 'string' || answer.text.length > PROFILE_MAX_CHARS)
    throw new Error('Invalid user profile');
  return answer.text;
}

function CraftCandidates({ accountId }: { accountId: string }) {
  const translate = useTranslate();
  const [count, setCount] = useState<number>();
  useEffect(() => {
    let current = true;
    setCount(undefined);
    craftCandidateCount(accountId).then(
      (answer) => {
        if (current && typeof answer === 'number' && Number.isFinite(answer)) setCount(answer);
      },
      () => {},
    );
    return () => {
      current = false;
    };
  }, [accountId]);
  return (
    <Card className="flex items-center gap-3">
      <Icon name="school" className="text-primary" />
      <div className="min-w-0 flex-1">
        <div className="text-label-md text-on-surface">{translate('settings.memory.craftCandidates')}</div>
        <div className="text-body-sm text-on-surface-variant" data-testid="settings-craft-count">
          {count === undefined ? '—' : translate('settings.memory.craftCandidateCount', { count })}
        </div>
      </div>
    </Card>
  );
}

type ProfileState = 'idle' | 'saving' | 'failed';

function AboutYou({ accountId }: { accountId: string }) {
  const translate = useTranslate();
  const live = useLive();
  const fieldId = useId();
  const hintId = useId();
  const [loaded, setLoaded] = useState<string>();
  const [value, setValue] = useState('');
  const [state, setState] = useState<ProfileState>('idle');
  const { saved, showSaved, clearSaved } = useSavedFlag();
  const generation = useRef(0);

  const load = useCallback(async () => {
    const mine = ++generation.current;
    setState('idle');
    try {
      const text = readProfile(await readUserProfile(accountId));
      if (!live.current || mine !== generation.current) return;
      setLoaded(text);
      setValue(text);
    } catch {
      if (live.current && mine === generation.current) setState('failed');
    }
  }, [accountId, live]);

  useEffect(() => {
    void load();
  }, [load]);

  const tooLong = value.length > PROFILE_MAX_CHARS;
  const save = async () => {
    if (loaded === undefined || value === loaded || tooLong || state === 'saving') return;
    const mine = generation.current;
    setState('saving');
    try {
      const text = readProfile(await writeUserProfile(accountId, value, loaded));
      if (!live.current || mine !== generation.current) return;
      setLoaded(text);
      setState('idle');
      showSaved();
    } catch {
      if (live.current && mine === generation.current) setState('failed');
    }
  };

  const hint = tooLong
    ? translate('settings.myProfile.tooLong')
    : state === 'failed'
      ? translate('settings.myProfile.failed')
      : translate('settings.myProfile.autoSave');
  return (
    <SettingsGroup title={translate('settings.myProfile.title')} testId="settings-about-you">
      <div className="flex flex-col gap-2 p-4">
        <label htmlFor={fieldId} className="sr-only">
          {translate('settings.myProfile.title')}
        </label>
        <textarea
          id={fieldId}
          rows={5}
          className={FIELD}
          placeholder={translate('settings.myProfile.placeholder')}
          value={loaded === undefined ? '' : value}
          disabled={loaded === undefined || state === 'saving'}
          aria-invalid={tooLong || undefined}
          aria-describedby={hintId}
          onChange={(event) => {
            setValue(event.target.value);
            clearSaved();
            if (state === 'failed') setState('idle');
          }}
          onBlur={() => void save()}
          data-testid="settings-about-you-field"
        />
        <div className="flex items-center gap-2 text-body-sm">
          <span id={hintId} className={`flex-1 ${tooLong || state === 'failed' ? 'text-error' : 'text-on-surface-variant'}`}>
            {hint}
          </span>
          {saved && (
            <span role="status" className="text-label-sm text-success">
              {translate('settings.myProfile.saved')}
            </span>
          )}
          {state === 'failed' && (
            <button type="button" className="corvi-settings-link" onClick={() => void (loaded === undefined ? load() : save())}>
              {translate('settings.action.retry')}
            </button>
          )}
          <span className="font-mono text-label-sm text-on-surface-variant" data-testid="settings-about-you-count">
            {value.length} / {PROFILE_MAX_CHARS}
          </span>
        </div>
      </div>
    </SettingsGroup>
  );
}

interface MemoryFile {
  name: string;
  content: string;
}
type Editor = { entry?: { file: string; line: MemoryLine }; draft: string };

// A memory file may hold up to 1 MiB, thousands of lines: the list mounts its
// rows a page at a time, the next page when the end of the list comes near.
const ROWS_AT_ONCE = 200;
function useRowsShown(total: number) {
  const [limit, setLimit] = useState(ROWS_AT_ONCE);
  const end = useRef<HTMLLIElement>(null);
  useEffect(() => {
    const node = end.current;
    if (!node || limit >= total) return;
    if (typeof IntersectionObserver === 'undefined') {
      setLimit(total);
      return;
    }
    const observer = new IntersectionObserver((seen) => {
      if (seen.some((entry) => entry.isIntersecting)) setLimit((current) => current + ROWS_AT_ONCE);
    }, { rootMargin: '600px' });
    observer.observe(node);
    return () => observer.disconnect();
  }, [limit, total]);
  return { limit, end };
}

async function readMemoryFiles(accountId: string): Promise<MemoryFile[]> {
  const names = await listAccountMemory(accountId);
  if (!Array.isArray(names)) throw new Error('Invalid memory list');
  return Promise.all(
    names
      .filter((name): name is string => typeof name === 'string')
      .map(async (name) => {
        const content = await readAccountMemory(accountId, name);
        if (typeof content !== 'string') throw new Error('Invalid memory file');
        return { name, content };
      }),
  );
}

function AccountMemory({ accountId }: { accountId: string }) {
  const translate = useTranslate();
  const live = useLive();
  const fieldId = useId();
  const [files, setFiles] = useState<MemoryFile[]>();
  const [failed, setFailed] = useState(false);
  const [conflict, setConflict] = useState(false);
  const [saving, setSaving] = useState(false);
  const [editor, setEditor] = useState<Editor>();
  const editing = useRef(false);
  editing.current = editor !== undefined;
  const generation = useRef(0);

  const load = useCallback(async () => {
    const mine = ++generation.current;
    try {
      const read = await readMemoryFiles(accountId);
      if (!live.current || mine !== generation.current) return;
      setFiles(read);
      setFailed(false);
      setConflict(false);
    } catch {
      if (live.current && mine === generation.current) setFailed(true);
    }
  }, [accountId, live]);

  useEffect(() => {
    void load();
    const onSynced = () => {
      if (!editing.current) void load();
    };
    window.addEventListener(MEMORY_SYNCED, onSynced);
    return () => window.removeEventListener(MEMORY_SYNCED, onSynced);
  }, [load]);

  const entries = useMemo(() => (files ?? []).flatMap((file) => memoryLines(file.content).map((line) => ({ file: file.name, line }))), [files]);
  const rows = useRowsShown(entries.length);

  const save = async () => {
    if (!editor || saving) return;
    const text = editor.draft.trim();
    if (!text || /[\r\n]/.test(text)) return;
    setSaving(true);
    try {
      if (editor.entry) {
        const file = files?.find((candidate) => candidate.name === editor.entry?.file);
        if (!file) throw new Error('Memory changed elsewhere');
        await writeAccountMemory(accountId, file.name, replaceLine(file.content, editor.entry.line, text), file.content);
      } else {
        const answer = await rememberMemory({ accountId, text, scope: 'account', replaces: null });
        if (!isObject(answer) || answer.ok !== true) {
          const error = isObject(answer) && isObject(answer.error) ? answer.error.message : undefined;
          throw new Error(typeof error === 'string' && error ? error : translate('settings.memory.saveFailed'));
        }
      }
      if (!live.current) return;
      setEditor(undefined);
      editing.current = false;
      setFailed(false);
      setConflict(false);
      void load();
    } catch (failure) {
      if (!live.current) return;
      setFailed(true);
      setConflict(isConflict(failure));
    } finally {
      if (live.current) setSaving(false);
    }
  };

  const remove = async (fileName: string, line: MemoryLine) => {
    const file = files?.find((candidate) => candidate.name === fileName);
    if (!file || saving) return;
    setSaving(true);
    try {
      const content = removeLine(file.content, line);
      await writeAccountMemory(accountId, file.name, content, file.content);
      if (live.current) setFiles((current) => current?.map((each) => (each.name === file.name ? { ...each, content } : each)));
    } catch {
      if (live.current) {
        setFailed(true);
        setConflict(false);
      }
    } finally {
      if (live.current) setSaving(false);
    }
  };

  const cancel = () => {
    setEditor(undefined);
    editing.current = false;
    setFailed(false);
    setConflict(false);
    void load();
  };

  return (
    <>
      <SettingsGroup title={translate('settings.memory.remembered', { count: entries.length })} testId="settings-account-memory">
        {files === undefined && !failed ? (
          <div className="p-4 text-body-sm text-on-surface-variant">{translate('settings.memory.loading')}</div>
        ) : entries.length === 0 ? (
          files !== undefined && <EmptyState icon="psychology" title={translate('settings.memory.empty.title')} />
        ) : (
          <ul aria-label={translate('settings.memory.files')} className="flex flex-col" data-testid="settings-memory-list">
            {entries.slice(0, rows.limit).map(({ file, line }) => (
              <li key={`${file}:${line.index}`} className="group corvi-settings-row">
                <Tooltip content={line.text}>
                  <span className="min-w-0 flex-1 truncate text-body-md text-on-surface" tabIndex={0}>
                    {line.text}
                  </span>
                </Tooltip>
                <button
                  type="button"
                  className="corvi-settings-link"
                  disabled={saving || editor !== undefined}
                  onClick={() => setEditor({ entry: { file, line }, draft: line.body })}
                >
                  {translate('settings.memory.edit')}
                </button>
                <span className="opacity-0 group-focus-within:opacity-100 group-hover:opacity-100">
                  <ConfirmControl
                    label={translate('settings.memory.delete')}
                    tone="danger"
                    disabled={saving}
                    onConfirm={() => remove(file, line)}
                    trigger={
                      <>
                        <Icon name="close" className="!text-[16px]" />
                        <span className="sr-only">{translate('settings.memory.deleteEntry', { text: line.text })}</span>
                      </>
                    }
                  />
                </span>
              </li>
            ))}
            {rows.limit < entries.length && <li ref={rows.end} aria-hidden="true" className="h-px" data-testid="settings-memory-more" />}
          </ul>
        )}
        {editor ? (
          <div className="flex flex-col gap-2 p-4" data-testid="settings-memory-editor">
            <label htmlFor={fieldId} className="text-label-md text-on-surface">
              {translate('settings.memory.entry')}
            </label>
            <input
              id={fieldId}
              autoFocus
              className={FIELD}
              maxLength={MEMORY_ENTRY_MAX_CHARS}
              value={editor.draft}
              onChange={(event) => setEditor({ ...editor, draft: event.target.value.replace(/[\r\n]/g, ' ') })}
              onKeyDown={(event) => {
                if (event.key === 'Enter') void save();
              }}
            />
            <div className="flex gap-2">
              <button type="button" className="button-primary" disabled={saving || !editor.draft.trim()} onClick={() => void save()}>
                {translate('settings.memory.save')}
              </button>
              <button type="button" className="corvi-settings-button" disabled={saving} onClick={cancel}>
                {translate('settings.memory.cancel')}
              </button>
            </div>
          </div>
        ) : (
          <div className="p-3">
            <button
              type="button"
              className="corvi-settings-button"
              disabled={saving || files === undefined}
              onClick={() => setEditor({ draft: '' })}
              data-testid="settings-memory-add"
            >
              <Icon name="add" className="!text-[16px]" />
              {translate('settings.memory.add')}
            </button>
          </div>
        )}
        {failed && (
          <div className="corvi-settings-status" data-tone="error">
            <div className="flex items-center gap-2">
              <span role="alert">{translate(conflict ? 'settings.memory.conflict' : 'settings.memory.failed')}</span>
              <button type="button" className="corvi-settings-link" disabled={saving} onClick={() => void (editor ? save() : load())}>
                {translate('settings.memory.retry')}
              </button>
            </div>
          </div>
        )}
      </SettingsGroup>
      <Notice>{translate('settings.memory.hint')}</Notice>
    </>
  );
}

function ProjectNotesSection() {
  const translate = useTranslate();
  const live = useLive();
  const fieldId = useId();
  const projectSignal = useWorkspaceStore((state) =>
    JSON.stringify([state.runtimeStatus.projectDirectory, state.runtimeStatus.projectName, state.runtimeStatus.projectIsSaved]),
  );
  const [notes, setNotes] = useState<ProjectNotes>();
  const [state, setState] = useState<ProjectNotesState>('loading');
  const [conflict, setConflict] = useState(false);
  const drafts = useRef(new Map<string, { loaded: string; draft: string }>());
  const generation = useRef(0);
  const shown = useRef<ProjectNotes>(undefined);
  shown.current = notes;

  const load = useCallback(async () => {
    const current = shown.current;
    if (current && current.draft !== current.loaded)
      drafts.current.set(projectKey(current), { loaded: current.loaded, draft: current.draft });
    const mine = ++generation.current;
    setState('loading');
    try {
      const answer = readProjectNotes(await readSettingsProjectMemory());
      if (!live.current || mine !== generation.current) return;
      const stored = drafts.current.get(projectKey(answer));
      setNotes(stored ? { ...answer, ...stored } : answer);
      setConflict(false);
      setState('ready');
    } catch (failure) {
      if (!live.current || mine !== generation.current) return;
      setConflict(false);
      setState(projectNotesState(messageOf(failure)));
    }
  }, [live]);

  useEffect(() => {
    void load();
  }, [load, projectSignal]);

  const save = async () => {
    if (!notes || state === 'saving' || notes.draft === notes.loaded) return;
    const mine = generation.current;
    const key = projectKey(notes);
    const { draft, loaded } = notes;
    setState('saving');
    try {
      await writeSettingsProjectMemory(notes, loaded, draft);
      if (drafts.current.get(key)?.draft === draft) drafts.current.delete(key);
      if (!live.current || mine !== generation.current) return;
      setNotes((current) => (current ? { ...current, loaded: draft } : current));
      setConflict(false);
      setState('ready');
    } catch (failure) {
      const newer = mine !== generation.current;
      if (!drafts.current.has(key) || !newer) drafts.current.set(key, { loaded, draft });
      if (!live.current || newer) return;
      setConflict(isConflict(failure));
      setState(projectNotesState(messageOf(failure)));
    }
  };

  const retry = () => void (notes ? save() : load());
  const cancel = () => {
    if (notes) drafts.current.delete(projectKey(notes));
    shown.current = undefined;
    setNotes(undefined);
    setConflict(false);
    void load();
  };

  const failureText = conflict
    ? 'settings.memory.conflict'
    : notes
      ? 'settings.memory.projectSaveFailed'
      : 'settings.memory.projectReadFailed';
  const message: Partial<Record<ProjectNotesState, string>> = {
    none: 'settings.memory.projectNone',
    loading: 'settings.memory.loading',
    saving: 'settings.memory.loading',
    failed: failureText,
    waiting: 'settings.memory.projectWaiting',
    unavailable: 'settings.memory.projectUnavailable',
  };
  const shownMessage = message[state];
  const showsField = notes !== undefined && state !== 'loading';
  return (
    <SettingsGroup title={translate('settings.memory.projectTitle')} testId="settings-project-notes">
      <div className="flex flex-col gap-2 p-4">
        {showsField && (
          <>
            <label htmlFor={fieldId} className="text-label-md text-on-surface" data-testid="settings-project-name">
              {projectLabel(notes)}
            </label>
            <textarea
              id={fieldId}
              rows={5}
              className={FIELD}
              value={notes.draft}
              disabled={state === 'saving'}
              onChange={(event) => {
                const draft = event.target.value;
                setNotes((current) => (current ? { ...current, draft } : current));
              }}
              onBlur={() => void save()}
              data-testid="settings-project-notes-field"
            />
          </>
        )}
        {shownMessage && (
          <div className="flex flex-wrap items-center gap-2 text-body-sm">
            <span
              role={state === 'failed' ? 'alert' : 'status'}
              className={state === 'failed' ? 'text-error' : 'text-on-surface-variant'}
            >
              {translate(shownMessage)}
            </span>
            {(state === 'failed' || state === 'none' || state === 'unavailable' || state === 'waiting') && (
              <button type="button" className="corvi-settings-link" onClick={retry}>
                {translate('settings.memory.retry')}
              </button>
            )}
            {state === 'failed' && conflict && (
              <button type="button" className="corvi-settings-link" onClick={cancel}>
                {translate('settings.memory.cancel')}
              </button>
            )}
          </div>
        )}
      </div>
    </SettingsGroup>
  );
}

export function MemoryPage() {
  const translate = useTranslate();
  const accountId = useMemoryAccountId();
  return (
    <>
      {accountId ? (
        <div key={accountId} className="contents">
          <CraftCandidates accountId={accountId} />
          {accountId === LOCAL_ACCOUNT_ID && <Notice>{translate('settings.memory.guestSync')}</Notice>}
          <AboutYou accountId={accountId} />
          <AccountMemory accountId={accountId} />
        </div>
      ) : (
        <div role="status" className="text-body-sm text-on-surface-variant">
          {translate('settings.memory.loading')}
        </div>
      )}
      <ProjectNotesSection />
    </>
  );
}

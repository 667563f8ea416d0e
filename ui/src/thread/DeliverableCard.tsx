// The card of the files a turn delivered: each file described by the native
// side, with the action its kind calls for, reveal in the file manager, and
// the install of a delivered Skill.
import { type ReactNode, useEffect, useId, useLayoutEffect, useRef, useState } from 'react';
import { copyText, formatBytes } from '../conversation/formats';
import { asObject, text } from '../conversation/values';
import { revealInFolder } from '../foundation/commands';
import { useTranslate } from '../foundation/locale';
import { describeLocalFiles, installLocalSkill, openLocalDeliveryFile, readLocalDeliveryExpression, readLocalImageReference } from '../foundation/native';
import { Icon } from '../primitives/Icon';
import { Modal } from '../primitives/Modal';
import { useOverlayStore } from '../app/overlays';
import { useThumbnail } from '../composer/thumbnails';
import { useWorkspaceStore } from '../stores/workspace';
import {
  ACTION_PROMPTS,
  type DeliverableAction,
  type DeliveredFile,
  describeGroups,
  type FileDescription,
  fileKind,
  KINDS,
  matchDescriptions,
  readDescriptions,
  reportPath,
  splitPath,
} from './deliverables';
import { AeLogo } from './MediaCards';
import { sendTaskPrompt } from './prompts';
import { visibleName } from '../foundation/visibleText';

export const WIDE_CARD_PX = 560;
const AE_ACTIONS = new Set<DeliverableAction>(['runInAe', 'importToAe', 'openInAe']);
const ACTION_ICONS: Partial<Record<DeliverableAction, string>> = { addToDock: 'dock_to_bottom', copyExpression: 'content_copy', open: 'open_in_new' };

export const useProjectFolder = () =>
  useWorkspaceStore((state) => text(state.runtimeStatus.projectDirectory) ?? text(asObject(state.runtimeStatus.project)?.projectDirectory));

interface Described {
  key: string;
  items: Map<string, FileDescription>;
}

// The descriptions of the files, asked again whenever the files or the project
// folder change; an answer for an earlier set is dropped.
function useDescriptions(files: readonly DeliveredFile[], folder: string | undefined): Map<string, FileDescription> | undefined {
  const key = JSON.stringify([files.map((file) => [file.path, file.projectDirectory ?? null]), folder ?? null]);
  const [described, setDescribed] = useState<Described>();
  const current = useRef(key);
  current.current = key;
  useEffect(() => {
    if (files.length === 0) return;
    const groups = [...describeGroups(files, folder)];
    void Promise.all(
      groups.map(async ([group, paths]) => {
        const answers = await describeLocalFiles(paths, group).then(readDescriptions, () => []);
        return [...matchDescriptions(paths, answers)];
      }),
    ).then((entries) => {
      if (current.current === key) setDescribed({ key, items: new Map(entries.flat()) });
    });
  }, [key]);
  return described?.key === key ? described.items : undefined;
}

function useWidth<T extends HTMLElement>() {
  const ref = useRef<T>(null);
  const [width, setWidth] = useState(0);
  useLayoutEffect(() => {
    const element = ref.current;
    if (!element) return;
    setWidth(element.getBoundingClientRect().width);
    if (typeof ResizeObserver === 'undefined') return;
    const observer = new ResizeObserver(() => setWidth(element.getBoundingClientRect().width));
    observer.observe(element);
    return () => observer.disconnect();
  });
  return [ref, width] as const;
}

// A Skill's cover, read as bytes and shown from an object address released
// when the tile changes or goes away.
function useCover(path: string | undefined, folder: string | undefined): string | undefined {
  const [url, setUrl] = useState<string>();
  useEffect(() => {
    setUrl(undefined);
    if (!path) return;
    let live = true;
    let made: string | undefined;
    readLocalImageReference({ path, ...(folder ? { aeProjectDirectory: folder } : {}) }).then(
      (answer) => {
        const record = asObject(answer);
        const mimeType = text(record?.mimeType);
        if (!live || !record || !Array.isArray(record.bytes) || !mimeType) return;
        made = URL.createObjectURL(new Blob([new Uint8Array(record.bytes as number[])], { type: mimeType }));
        setUrl(made);
      },
      () => {},
    );
    return () => {
      live = false;
      if (made) URL.revokeObjectURL(made);
    };
  }, [path, folder]);
  return url;
}

function Tile({ file, description, folder }: { file: DeliveredFile; description?: FileDescription; folder?: string }) {
  const kind = fileKind(file, description);
  const exists = description?.exists === true;
  const cover = useCover(exists ? description?.coverPath : undefined, folder);
  const thumbnail = useThumbnail(exists && kind === 'image' && !description?.coverPath ? file.path : undefined, 96);
  const image = cover ?? (exists && kind === 'image' && thumbnail.status === 'ready' ? thumbnail.dataUrl : undefined);
  return (
    <span className="flex size-12 shrink-0 items-center justify-center overflow-hidden rounded-lg bg-surface-container-high text-on-surface-variant">
      {/* Without a fade-in, as the thread's pictures (see ImageCard). */}
      {image ? <img src={image} alt="" className="h-full w-full object-cover" /> : <Icon name={KINDS[kind].icon} />}
    </span>
  );
}

function ActionButton({ action, onClick, disabled, primary }: { action: DeliverableAction; onClick: () => void; disabled: boolean; primary: boolean }) {
  const tr = useTranslate();
  const icon = ACTION_ICONS[action];
  return (
    <TextButton
      label={tr(`thread.deliverable.${action}`)}
      icon={AE_ACTIONS.has(action) ? <AeLogo /> : icon}
      onClick={onClick}
      disabled={disabled}
      primary={primary}
      action={action}
    />
  );
}

interface TextButtonProps {
  label: string;
  icon?: ReactNode;
  onClick: () => void;
  disabled?: boolean;
  primary?: boolean;
  action?: DeliverableAction;
}

function TextButton({ label, icon, onClick, disabled, primary = false, action }: TextButtonProps) {
  return (
    <button
      type="button"
      disabled={disabled}
      onClick={onClick}
      data-action={action}
      className={`corvi-press inline-flex shrink-0 items-center gap-1.5 rounded-md px-2.5 py-1 text-label-md disabled:opacity-50 ${
        primary ? 'bg-primary text-on-primary' : 'border border-outline-variant/60 text-on-surface hover:bg-surface-container-high'
      }`}
    >
      {typeof icon === 'string' ? <Icon name={icon} className="!text-[16px]" /> : icon}
      {label}
    </button>
  );
}

export interface DeliverableCardProps {
  files: readonly DeliveredFile[];
  // Replaces the built-in actions when given.
  onAction?: (action: DeliverableAction, file: DeliveredFile) => void;
}

export function DeliverableCard({ files, onAction }: DeliverableCardProps) {
  const tr = useTranslate();
  const currentFolder = useProjectFolder();
  const descriptions = useDescriptions(files, currentFolder);
  const [ref, width] = useWidth<HTMLDivElement>();
  const [installed, setInstalled] = useState<ReadonlySet<string>>(new Set());
  const [revealing, setRevealing] = useState(false);
  const [revealFailed, setRevealFailed] = useState(false);
  const [busy, setBusy] = useState(false);
  const [actionFailed, setActionFailed] = useState(false);
  const [copied, setCopied] = useState(false);
  const [confirming, setConfirming] = useState<DeliveredFile>();
  const confirmTitle = useId();
  if (files.length === 0 || !descriptions) return null;

  const folderOf = (file: DeliveredFile) => file.projectDirectory ?? currentFolder;
  const exists = (file: DeliveredFile) => descriptions.get(file.path)?.exists === true;
  const wide = width >= WIDE_CARD_PX;

  const reveal = async (paths: string[]) => {
    setRevealing(true);
    setRevealFailed(false);
    try {
      if (!(await revealInFolder(paths))) setRevealFailed(true);
    } catch {
      setRevealFailed(true);
    } finally {
      setRevealing(false);
    }
  };

  const run = async (work: () => Promise<void>) => {
    setBusy(true);
    setActionFailed(false);
    setCopied(false);
    try {
      await work();
    } catch {
      setActionFailed(true);
    } finally {
      setBusy(false);
    }
  };

  const perform = (action: DeliverableAction, file: DeliveredFile) => {
    if (onAction) return onAction(action, file);
    const folder = folderOf(file);
    void run(async () => {
      if (action === 'open') return openLocalDeliveryFile(file.path, folder);
      if (action === 'copyExpression') {
        const answer = await readLocalDeliveryExpression(file.path, folder);
        const expression = typeof answer === 'string' ? answer : asObject(answer)?.text;
        if (typeof expression !== 'string') throw new Error('Expected an expression text file.');
        await copyText(expression);
        setCopied(true);
        return;
      }
      await sendTaskPrompt(ACTION_PROMPTS[action]!, file.path, true);
    });
  };

  const install = (file: DeliveredFile) =>
    run(async () => {
      await installLocalSkill(file.path, folderOf(file));
      setInstalled((before) => new Set(before).add(file.path));
    });

  const addSkill = (file: DeliveredFile) =>
    run(async () => {
      const again = readDescriptions(await describeLocalFiles([file.path], folderOf(file)))[0];
      if (!again?.exists || again.kind !== 'skill') throw new Error('Not a delivered Skill folder.');
      if (again.destinationExists) {
        setConfirming(file);
        return;
      }
      await installLocalSkill(file.path, folderOf(file));
      setInstalled((before) => new Set(before).add(file.path));
    });

  const existing = files.filter(exists).map((file) => file.path);
  const several = files.length > 1;

  const fileActions = (file: DeliveredFile, description: FileDescription | undefined) => {
    const { name } = splitPath(file.path);
    if (!description?.exists) {
      return <CopyPathButton path={file.path} />;
    }
    const kind = fileKind(file, description);
    if (kind === 'skill') {
      const isInstalled = description.installed === true || installed.has(file.path);
      return (
        <>
          {isInstalled ? (
            <>
              <span className="text-label-sm text-on-surface-variant">{tr('thread.deliverable.skillInstalled')}</span>
              <TextButton label={tr('thread.deliverable.skillSettings')} icon="settings" onClick={() => useOverlayStore.getState().openSkill(description.skillId ?? name)} />
            </>
          ) : (
            <TextButton label={tr('thread.deliverable.addSkill')} icon="add" primary disabled={busy} onClick={() => void addSkill(file)} />
          )}
          <TextButton label={tr('thread.media.reveal')} icon="folder_open" disabled={revealing} onClick={() => void reveal([file.path])} />
          {description.hasReport && (
            <TextButton
              label={tr('thread.deliverable.viewReport')}
              icon="description"
              disabled={busy}
              onClick={() => perform('open', { path: reportPath(file.path), kind: 'other', ...(file.projectDirectory ? { projectDirectory: file.projectDirectory } : {}) })}
            />
          )}
        </>
      );
    }
    if (several) {
      const label = `${tr('thread.media.reveal')} · ${name}`;
      return (
        <button
          type="button"
          aria-label={label}
          title={label}
          disabled={revealing}
          onClick={() => void reveal([file.path])}
          className="corvi-press flex h-8 w-8 shrink-0 items-center justify-center rounded-md text-on-surface-variant hover:bg-surface-container-high disabled:opacity-40"
        >
          <Icon name="folder_open" className="!text-[18px]" />
        </button>
      );
    }
    const main = KINDS[kind].action;
    return (
      <>
        <ActionButton action={main} primary={main !== 'open'} disabled={busy} onClick={() => perform(main, file)} />
        {wide && (kind === 'script' || kind === 'expression') && <ActionButton action="addToDock" primary={false} disabled={busy} onClick={() => perform('addToDock', file)} />}
        {wide && kind !== 'expression' && (
          <TextButton label={tr('thread.media.reveal')} icon="folder_open" disabled={revealing} onClick={() => void reveal([file.path])} />
        )}
      </>
    );
  };

  return (
    <div ref={ref} data-testid="deliverable-card" className="mt-2 flex flex-col gap-2 rounded-xl border border-outline-variant/60 bg-surface-container-low p-2.5">
      {several && (
        <div className="flex items-center gap-2 text-body-sm">
          <span className="flex-1 font-medium text-on-surface">{tr('thread.deliverable.count', { count: files.length })}</span>
          {existing.length > 0 && (
            <TextButton label={tr('thread.deliverable.revealAll')} icon="folder_open" disabled={revealing} onClick={() => void reveal(existing)} />
          )}
        </div>
      )}
      {files.map((file) => {
        const description = descriptions.get(file.path);
        const kind = fileKind(file, description);
        const { folder, name } = splitPath(file.path);
        const present = description?.exists === true;
        const detail = present
          ? (description.summary ??
            [
              description.size !== undefined ? formatBytes(description.size) : undefined,
              (kind === 'image' || kind === 'video') && description.width !== undefined && description.height !== undefined
                ? `${description.width}×${description.height}`
                : undefined,
            ]
              .filter(Boolean)
              .join(' · '))
          : tr(description ? 'thread.deliverable.missing' : 'thread.deliverable.unavailable');
        return (
          <div
            key={file.path}
            data-testid="deliverable-file"
            data-missing={present ? undefined : true}
            className="flex min-w-0 flex-wrap items-center gap-2.5"
          >
            <span className={present ? '' : 'opacity-50'}>
              <Tile file={file} description={description} folder={folderOf(file)} />
            </span>
            <div className="min-w-0 flex-1">
              <div className={`flex items-center gap-1.5 text-body-sm ${present ? 'text-on-surface' : 'text-on-surface-variant'}`}>
                <span className="truncate" title={visibleName(folder)}>
                  {visibleName(description?.displayName ?? name)}
                </span>
                {kind === 'skill' && (
                  <span className="rounded bg-surface-container-high px-1 text-label-sm text-on-surface-variant">{tr('thread.deliverable.skillLabel')}</span>
                )}
              </div>
              {detail && <div className="truncate text-label-sm text-on-surface-variant">{detail}</div>}
            </div>
            <div className="flex flex-wrap items-center gap-1.5">{fileActions(file, description)}</div>
          </div>
        );
      })}
      {copied && (
        <p role="status" className="text-label-sm text-on-surface-variant">
          {tr('common.copied')}
        </p>
      )}
      {actionFailed && (
        <p role="alert" className="text-label-sm text-error">
          {tr('thread.deliverable.actionFailed')}
        </p>
      )}
      {revealFailed && (
        <p role="alert" className="text-label-sm text-error">
          {tr('thread.media.revealFailed')}
        </p>
      )}
      {confirming && (
        <Modal onClose={() => setConfirming(undefined)} titleId={confirmTitle} testId="replace-skill-dialog" className="corvi-confirm">
          <div className="flex max-w-[400px] flex-col gap-4 p-5">
            <h2 id={confirmTitle} className="text-title-sm text-on-surface">
              {tr('thread.deliverable.replaceSkill', { name: splitPath(confirming.path).name })}
            </h2>
            <div className="flex justify-end gap-2">
              <TextButton label={tr('common.cancel')} onClick={() => setConfirming(undefined)} />
              <TextButton
                label={tr('thread.deliverable.addSkill')}
                primary
                onClick={() => {
                  const file = confirming;
                  setConfirming(undefined);
                  void install(file);
                }}
              />
            </div>
          </div>
        </Modal>
      )}
    </div>
  );
}

function CopyPathButton({ path }: { path: string }) {
  const tr = useTranslate();
  const [copied, setCopied] = useState(false);
  return (
    <button
      type="button"
      aria-label={tr('thread.media.copyPath')}
      title={copied ? tr('common.copied') : tr('thread.media.copyPath')}
      onClick={() => void copyText(path).then(() => setCopied(true), () => {})}
      className="corvi-press inline-flex shrink-0 items-center gap-1 rounded-md px-1.5 py-0.5 text-label-sm text-on-surface-variant hover:bg-surface-container-high"
    >
      <Icon name={copied ? 'check' : 'content_copy'} className="!text-[15px]" />
      {tr('thread.media.copyPath')}
    </button>
  );
}

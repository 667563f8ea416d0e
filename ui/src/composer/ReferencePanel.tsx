// The reference panel above the editor: five groups of After Effects things
// to reference, a search that also reads "@t …" times, and keys for all of it.
import { useEffect, useMemo, useRef, useState } from 'react';
import { useTranslate } from '../foundation/locale';
import { Icon } from '../primitives/Icon';
import { getCurrentUser } from '../session/store';
import type { AeReference, CapturedFrame } from '../stores/composerDraft';
import { useWorkspaceStore } from '../stores/workspace';
import { IconButton } from './IconButton';
import { loadRecentReferences, useRecentReferences } from '../stores/composer/recentReferences';
import { ReferenceChipContent } from './ReferenceChip';
import { GROUPS, type Group, groupForQuery, type PanelSources, selectedComp, shownEntries, snapshotComps } from './referenceGroups';

const EMPTY: AeReference[] = [];

const FOCUSABLE = 'button, input, select, textarea, a[href], [tabindex], [contenteditable=true]';

// Moves the focus to the next (or previous) focusable element outside `panel`.
function leave(panel: HTMLElement, forward: boolean): void {
  const outside = [...document.querySelectorAll<HTMLElement>(FOCUSABLE)].filter(
    (element) => !panel.contains(element) && element.tabIndex >= 0 && !element.matches(':disabled') && element.getClientRects().length > 0,
  );
  const following = (element: HTMLElement) => Boolean(panel.compareDocumentPosition(element) & Node.DOCUMENT_POSITION_FOLLOWING);
  const target = forward ? outside.find(following) : outside.reverse().find((element) => !following(element));
  target?.focus();
}

// The keys the editor hands to the open panel while its caret stays in the text.
export const PANEL_KEYS = new Set(['ArrowDown', 'ArrowUp', 'Enter', 'Escape']);
export type PanelKeyHandler = (event: KeyboardEvent) => boolean;

export interface ReferencePanelProps {
  onClose: () => void;
  // Filled with the panel's handler of PANEL_KEYS while the panel is shown.
  keys?: { current: PanelKeyHandler | undefined };
  // Puts the focus back into the editor.
  onReturnFocus: () => void;
  onRefresh?: () => void;
  // Opened by its button rather than by typing "@": the panel takes the focus.
  autoFocus?: boolean;
}

export function ReferencePanel({ onClose, onReturnFocus, onRefresh, keys, autoFocus = false }: ReferencePanelProps) {
  const tr = useTranslate();
  const store = useWorkspaceStore;
  const connected = useWorkspaceStore((state) => state.runtimeStatus.aeConnection === 'connected');
  const snapshot = useWorkspaceStore((state) => state.referenceSnapshot);
  const status = useWorkspaceStore((state) => state.referenceStatus);
  const loading = useWorkspaceStore((state) => state.isReferenceLoading);
  const layersLoading = useWorkspaceStore((state) => state.isReferenceLayerLoading);
  const live = useWorkspaceStore((state) => state.liveReferences);
  const timeComp = useWorkspaceStore((state) => state.referenceTimeComp);
  const attachments = useWorkspaceStore((state) => state.attachments);
  const accountId = getCurrentUser()?.id ?? '';
  const recent = useRecentReferences((state) => state.accounts[accountId] ?? EMPTY);
  const historyFailed = useRecentReferences((state) => Boolean(state.errors[accountId]));
  const [group, setGroup] = useState<Group>('layers');
  const [query, setQuery] = useState('');
  const [highlighted, setHighlighted] = useState(0);
  const [attaching, setAttaching] = useState(false);
  const [error, setError] = useState<string>();
  const search = useRef<HTMLInputElement>(null);
  const checkAgain = useRef<HTMLButtonElement>(null);

  useEffect(() => {
    if (accountId) void loadRecentReferences(accountId);
  }, [accountId]);
  useEffect(() => {
    if (autoFocus) (connected ? search : checkAgain).current?.focus();
  }, [autoFocus, connected]);

  const sources: PanelSources = useMemo(() => ({ snapshot, recent, live }), [snapshot, recent, live]);
  const entries = useMemo(() => shownEntries(group, query, sources, timeComp), [group, query, sources, timeComp]);
  const busy = attaching || loading || (group === 'layers' && layersLoading);

  const moveGroup = (step: number) => {
    setGroup(GROUPS[(GROUPS.indexOf(group) + step + GROUPS.length) % GROUPS.length]!);
    setHighlighted(0);
  };

  const take = async (reference: AeReference | undefined) => {
    if (!reference || busy) return;
    setError(undefined);
    const image = reference.target?.image;
    if (reference.kind === 'frame' && typeof image === 'string' && !attachments.some((item) => item.localPath === image)) {
      if (reference.compId === undefined) return setError(tr('reference.time.noComp'));
      const time = reference.target?.time;
      const frame: CapturedFrame = {
        compId: reference.compId,
        compName: reference.compName,
        time: typeof time === 'number' ? time : 0,
        ...(reference.frameRate ? { frameRate: reference.frameRate } : {}),
      };
      setAttaching(true);
      try {
        await store.getState().referenceImage(image, frame);
        onClose();
      } catch (failure) {
        setError(failure instanceof Error ? failure.message : String(failure));
      } finally {
        setAttaching(false);
      }
      return;
    }
    store.getState().insertReference(reference);
  };

  // Escape, the arrows and Enter, wherever the focus is (the editor hands them
  // over): whether the panel took the key. Enter never reaches the editor,
  // where it would send the half-written message.
  const commonKey = (key: string): boolean => {
    if (key === 'Escape') {
      onClose();
      onReturnFocus();
    } else if (!connected) {
      if (key !== 'Enter') return false;
      onRefresh?.();
    } else if (key === 'ArrowDown' || key === 'ArrowUp') {
      if (entries.length > 0) setHighlighted((current) => (current + (key === 'ArrowDown' ? 1 : -1) + entries.length) % entries.length);
    } else if (key === 'Enter') {
      void take(entries[highlighted]);
    } else {
      return false;
    }
    return true;
  };
  if (keys) {
    keys.current = (event) => {
      if (event.isComposing || !PANEL_KEYS.has(event.key) || event.shiftKey || !commonKey(event.key)) return false;
      event.preventDefault();
      return true;
    };
  }
  useEffect(() => {
    if (!keys) return;
    return () => {
      keys.current = undefined;
    };
  }, [keys]);

  const onKeyDown = (event: React.KeyboardEvent) => {
    if (event.nativeEvent.isComposing) return;
    const key = event.key;
    if (key === 'Escape') {
      event.preventDefault();
      commonKey(key);
    } else if (!connected) {
      return;
    } else if (key === 'Tab' && ((event.shiftKey && group === 'recent') || (!event.shiftKey && group === 'time'))) {
      event.preventDefault();
      leave(event.currentTarget as HTMLElement, !event.shiftKey);
    } else if (key === 'Tab' || key === 'ArrowRight' || key === 'ArrowLeft') {
      event.preventDefault();
      moveGroup(key === 'ArrowLeft' || (key === 'Tab' && event.shiftKey) ? -1 : 1);
    } else if (key === 'ArrowDown' || key === 'ArrowUp' || key === 'Enter') {
      event.preventDefault();
      commonKey(key);
    }
  };

  const header = <IconButton icon="close" label={tr('reference.panel.close')} small onClick={onClose} />;

  if (!connected) {
    return (
      <section className="corvi-picker corvi-enter rounded-xl border border-outline-variant/60 bg-surface-container p-3" data-testid="reference-panel" onKeyDown={onKeyDown}>
        <div className="flex items-start gap-2">
          <Icon name="link_off" className="text-warning" />
          <div className="min-w-0 flex-1">
            <h3 className="text-label-md text-on-surface">{tr('composer.reference.disconnectedTitle')}</h3>
            <p className="text-body-sm text-on-surface-variant">{tr('composer.reference.disconnectedMessage')}</p>
          </div>
          {header}
        </div>
        <button ref={checkAgain} type="button" className="button-primary mt-2" onClick={() => onRefresh?.()}>
          {tr('composer.reference.checkAgain')}
        </button>
      </section>
    );
  }

  const comp = selectedComp(snapshot);
  const footerStatus = status || snapshot.status || tr('composer.reference.defaultStatus');
  return (
    <section
      className="corvi-picker corvi-enter flex max-h-[360px] flex-col rounded-xl border border-outline-variant/60 bg-surface-container"
      data-testid="reference-panel"
      data-group={group}
      onKeyDown={onKeyDown}
    >
      <div className="flex items-center gap-1 border-b border-outline-variant/60 p-2">
        <Icon name="search" className="text-outline" />
        <input
          ref={search}
          value={query}
          aria-label={tr('reference.panel.search')}
          placeholder={tr('reference.panel.search')}
          className="min-w-0 flex-1 bg-transparent text-body-md text-on-surface outline-none placeholder:text-outline"
          onChange={(event) => {
            const next = event.target.value;
            setQuery(next);
            setHighlighted(0);
            setGroup((current) => groupForQuery(current, next, sources, timeComp));
          }}
        />
        <IconButton
          icon="refresh"
          label={tr('composer.reference.refresh')}
          title={tr(onRefresh ? 'composer.reference.refresh' : 'composer.reference.refreshUnavailable')}
          disabled={!onRefresh}
          small
          onClick={onRefresh}
        />
        {header}
      </div>
      <div role="tablist" aria-label={tr('composer.mention')} className="flex gap-1 px-2 pt-2">
        {GROUPS.map((name) => (
          <button
            key={name}
            type="button"
            role="tab"
            tabIndex={-1}
            aria-selected={group === name}
            data-group={name}
            className="corvi-press rounded-md px-2 py-1 text-label-sm text-on-surface-variant hover:bg-surface-container-high aria-selected:bg-surface-container-highest aria-selected:text-on-surface"
            onClick={() => {
              setGroup(name);
              setHighlighted(0);
            }}
          >
            {tr(`reference.group.${name}`)}
          </button>
        ))}
      </div>
      <div className="flex items-center gap-2 px-3 pt-2 text-label-sm text-on-surface-variant">
        {group === 'layers' ? (
          <>
            <select
              aria-label={tr('reference.panel.browse')}
              title={tr('reference.panel.browse')}
              className="min-w-0 flex-1 rounded-md border border-outline-variant bg-surface-container-low px-1 py-0.5 text-body-sm text-on-surface"
              value={comp?.name ?? ''}
              onChange={(event) => {
                setQuery('');
                void store.getState().selectReferenceComp(event.target.value);
              }}
            >
              {snapshotComps(snapshot).map((item) => (
                <option key={`${item.itemId ?? ''}:${item.name}`} value={item.name}>
                  {item.name}
                </option>
              ))}
            </select>
            <button
              type="button"
              className="corvi-press rounded-md px-2 py-0.5 text-label-sm text-primary hover:bg-surface-container-high disabled:opacity-40"
              disabled={!comp}
              onClick={() => {
                const first = shownEntries('comps', '', sources, timeComp).find((reference) => reference.compName === comp?.name);
                void take(first);
              }}
            >
              {tr('composer.reference.insertComp')}
            </button>
          </>
        ) : (
          <span>{tr(`reference.group.${group}`)}</span>
        )}
      </div>
      {busy || entries.length === 0 ? (
        <p className="min-h-0 flex-1 px-3 py-2 text-body-sm text-on-surface-variant" data-testid="reference-panel-note">
          {tr(busy ? 'composer.reference.loadingLayers' : group === 'time' ? 'reference.time.invalid' : 'reference.panel.empty')}
        </p>
      ) : (
        <ul role="listbox" aria-label={tr(`reference.group.${group}`)} className="min-h-0 flex-1 overflow-y-auto p-1">
          {entries.map((reference, index) => (
            <li
              key={`${reference.id}:${index}`}
              role="option"
              aria-selected={index === highlighted}
              data-highlighted={index === highlighted}
              data-testid="reference-panel-entry"
              className="flex cursor-pointer items-center gap-1.5 rounded-lg px-2 py-1 text-body-md text-on-surface data-[highlighted=true]:bg-surface-container-highest"
              onMouseEnter={() => setHighlighted(index)}
              onMouseDown={(event) => event.preventDefault()}
              onClick={() => void take(reference)}
            >
              <ReferenceChipContent reference={reference} />
            </li>
          ))}
        </ul>
      )}
      <div className="border-t border-outline-variant/60 px-3 py-1.5 text-label-sm text-on-surface-variant">
        {error && (
          <p role="alert" className="text-body-sm text-error">
            {error}
          </p>
        )}
        {historyFailed && <p className="text-body-sm text-warning">{tr('reference.panel.historyError')}</p>}
        <p className="truncate" data-testid="reference-panel-status">
          {footerStatus} · {tr('reference.panel.keys')}
        </p>
      </div>
    </section>
  );
}

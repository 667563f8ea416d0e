// The live After Effects context above the composer: the active comp, its
// current time and the selection, each a chip that pins it as a reference.
// Read again shortly after mounting, on window focus and when the page shows,
// and at once when a turn of the shown conversation ends.
import { useEffect, useRef } from 'react';
import { useTranslate } from '../foundation/locale';
import { Icon } from '../primitives/Icon';
import type { AeReference } from '../stores/composerDraft';
import { useWorkspaceStore } from '../stores/workspace';
import { type LiveChip, liveChips } from '../stores/composer/liveContext';
import { pinReferences } from '../stores/composer/referenceActions';
import { ReferenceChipContent } from './ReferenceChip';
import { chipLabel, sameThing } from '../stores/composer/referenceDisplay';

export const LIVE_REFRESH_DELAY_MS = 150;

const visibleAndFocused = () => document.visibilityState === 'visible' && document.hasFocus();

// Keeps the live context fresh while After Effects is connected.
function useLiveContextRefresh(): void {
  const connected = useWorkspaceStore((state) => state.runtimeStatus.aeConnection === 'connected');
  const terminal = useWorkspaceStore((state) => state.state.runTerminal === true && !state.isRunning);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => {
    const store = useWorkspaceStore;
    if (!connected) {
      void store.getState().refreshLiveContext();
      return;
    }
    const schedule = () => {
      clearTimeout(timer.current);
      const seen = store.getState().liveReferences;
      timer.current = setTimeout(() => {
        if (visibleAndFocused() && store.getState().liveReferences === seen) void store.getState().refreshLiveContext();
      }, LIVE_REFRESH_DELAY_MS);
    };
    const cancel = () => clearTimeout(timer.current);
    const onVisible = () => document.visibilityState === 'visible' && schedule();
    schedule();
    window.addEventListener('focus', schedule);
    window.addEventListener('blur', cancel);
    document.addEventListener('visibilitychange', onVisible);
    return () => {
      cancel();
      window.removeEventListener('focus', schedule);
      window.removeEventListener('blur', cancel);
      document.removeEventListener('visibilitychange', onVisible);
    };
  }, [connected]);
  useEffect(() => {
    if (connected && terminal) void useWorkspaceStore.getState().refreshLiveContext(true);
  }, [connected, terminal]);
}

function chipName(chip: LiveChip, tr: ReturnType<typeof useTranslate>): string {
  return chip.folded ? tr('composer.live.layers', { count: chip.references.length }) : chipLabel(chip.references[0]!);
}

export function LiveContextBar() {
  const tr = useTranslate();
  useLiveContextRefresh();
  const connected = useWorkspaceStore((state) => state.runtimeStatus.aeConnection === 'connected');
  const entries = useWorkspaceStore((state) => state.liveReferences);
  const selected = useWorkspaceStore((state) => state.selectedReferences);
  if (!connected || entries.length === 0) return null;
  const isSelected = (reference: AeReference) => selected.some((item) => sameThing(item, reference));
  return (
    <div role="group" aria-label={tr('composer.live.label')} data-testid="live-context-bar" className="flex flex-wrap items-center gap-1.5 px-1 pb-2">
      <span className="text-label-sm text-on-surface-variant">{tr('composer.live.label')}</span>
      {liveChips(entries).map((chip) => {
        const name = chipName(chip, tr);
        const added = chip.references.every(isSelected);
        return (
          <button
            key={chip.key}
            type="button"
            disabled={added}
            data-testid="live-context-chip"
            data-added={added}
            title={tr(added ? 'composer.live.added' : 'composer.live.pin', { name })}
            className="corvi-chip corvi-press inline-flex items-center gap-1 rounded-md border border-outline-variant/60 bg-surface-container-low px-1.5 py-0.5 text-label-sm text-on-surface hover:bg-surface-container-high disabled:opacity-60"
            onClick={() => pinReferences(useWorkspaceStore, chip.references.filter((reference) => !isSelected(reference)))}
          >
            {chip.folded ? (
              <>
                <Icon name={added ? 'check' : 'layers'} className="!text-[14px] text-primary" />
                {name}
              </>
            ) : (
              <ReferenceChipContent reference={chip.references[0]!} icon={added ? 'check' : undefined} />
            )}
          </button>
        );
      })}
    </div>
  );
}

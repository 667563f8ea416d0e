// The slash menu's list: Skills and plugin commands matching the query. It
// never takes the focus from the editor.
import { useId } from 'react';
import { useTranslate } from '../foundation/locale';
import { Icon } from '../primitives/Icon';
import { PLUGIN_FAILURE, type SlashEntry } from './slashMenuEntries';

export interface SlashMenuProps {
  entries: SlashEntry[];
  anyEntries: boolean;
  highlighted: number;
  pluginFailure: boolean;
  onHighlight: (index: number) => void;
  onTake: (entry: SlashEntry) => void;
}

export function SlashMenu({ entries, anyEntries, highlighted, pluginFailure, onHighlight, onTake }: SlashMenuProps) {
  const tr = useTranslate();
  const id = useId();
  return (
    <div
      data-testid="composer-skill-slash-menu"
      className="corvi-popover corvi-popover-open absolute bottom-full left-0 z-20 mb-2 w-[min(420px,100%)] overflow-hidden rounded-xl border border-outline-variant/60 bg-surface-container shadow-overlay"
      onMouseDown={(event) => event.preventDefault()}
    >
      <ul role="listbox" aria-label={tr('composer.skill.title')} className="max-h-[288px] overflow-y-auto p-1">
        {entries.map((entry, index) => (
          <li
            key={entry.key}
            id={`${id}-${index}`}
            role="option"
            aria-selected={index === highlighted}
            data-highlighted={index === highlighted}
            className="flex cursor-pointer items-center gap-2.5 rounded-lg px-2 py-1.5 data-[highlighted=true]:bg-surface-container-highest"
            onMouseEnter={() => onHighlight(index)}
            onClick={() => onTake(entry)}
          >
            {entry.cover ? (
              <img src={entry.cover} alt="" className="h-8 w-12 shrink-0 rounded-md object-cover" />
            ) : (
              <span className="flex h-8 w-12 shrink-0 items-center justify-center rounded-md bg-surface-container-high text-outline">
                <Icon name="extension" className="!text-[16px]" />
              </span>
            )}
            <span className="flex min-w-0 flex-col">
              <span className="truncate text-label-md text-on-surface">{entry.displayName}</span>
              {entry.description && <span className="truncate text-body-sm text-on-surface-variant">{entry.description}</span>}
            </span>
          </li>
        ))}
        {entries.length === 0 && (
          <li role="option" aria-selected={false} aria-disabled="true" className="px-2 py-2 text-body-sm text-on-surface-variant">
            {tr(anyEntries ? 'composer.skill.noMatch' : 'composer.skill.empty')}
          </li>
        )}
      </ul>
      {pluginFailure && (
        <p role="status" className="border-t border-outline-variant/60 px-3 py-1.5 text-body-sm text-warning">
          {PLUGIN_FAILURE}
        </p>
      )}
      <p className="border-t border-outline-variant/60 px-3 py-1.5 text-label-sm text-on-surface-variant">{tr('composer.skill.menuHint')}</p>
    </div>
  );
}

// The Skill panel above the editor: every enabled Skill as a card, searched
// like the slash menu; a card inserts its Skill at the caret.
import { useEffect, useMemo, useRef, useState } from 'react';
import { useTranslate } from '../foundation/locale';
import { Icon } from '../primitives/Icon';
import { useWorkspaceStore } from '../stores/workspace';
import type { ComposerSkill } from '../stores/workspaceState';
import { IconButton } from './IconButton';
import { localisedSkills, rankEntries } from './slashMenuEntries';

const FOCUS_DELAY_MS = 30;

export function SkillPanel({ onManage, onClose }: { onManage?: () => void; onClose: () => void }) {
  const tr = useTranslate();
  const skills = useWorkspaceStore((state) => state.composerSkills);
  const loadedAt = useWorkspaceStore((state) => state.composerSkillsLoadedAt);
  const [query, setQuery] = useState('');
  const search = useRef<HTMLInputElement>(null);
  const localised = useMemo(() => localisedSkills(skills), [skills]);
  const matches = useMemo(() => rankEntries(localised, query), [localised, query]);
  useEffect(() => {
    const timer = setTimeout(() => search.current?.focus(), FOCUS_DELAY_MS);
    return () => clearTimeout(timer);
  }, []);
  const insert = (skill: ComposerSkill | undefined) => skill && useWorkspaceStore.getState().insertSkill(skill);
  const button = 'corvi-press flex items-center gap-1 rounded-md px-2 py-1 text-label-sm text-on-surface-variant hover:bg-surface-container-high';
  return (
    <section
      data-testid="composer-skill-panel"
      aria-label={tr('composer.skill.title')}
      className="corvi-picker corvi-enter flex max-h-[360px] flex-col rounded-xl border border-outline-variant/60 bg-surface-container"
      onKeyDown={(event) => {
        if (event.key !== 'Escape') return;
        event.preventDefault();
        onClose();
      }}
    >
      <div className="flex items-center gap-2 border-b border-outline-variant/60 px-3 py-2">
        <div className="min-w-0 flex-1">
          <h3 className="text-label-md text-on-surface">{tr('composer.skill.title')}</h3>
          <p className="text-body-sm text-on-surface-variant">{tr('composer.skill.subtitle')}</p>
        </div>
        <button type="button" className={button} onClick={onManage} disabled={!onManage}>
          <Icon name="settings" className="!text-[16px]" />
          {tr('composer.skill.manage')}
        </button>
        <IconButton icon="refresh" label={tr('composer.reference.refresh')} small onClick={() => void useWorkspaceStore.getState().refreshComposerSkills()} />
      </div>
      <div className="px-3 pt-2">
        <input
          ref={search}
          value={query}
          aria-label={tr('composer.skill.search')}
          placeholder={tr('composer.skill.search')}
          className="w-full rounded-md border border-outline-variant bg-surface-container-low px-2 py-1 text-body-sm text-on-surface outline-none placeholder:text-outline"
          onChange={(event) => setQuery(event.target.value)}
          onKeyDown={(event) => {
            if (event.key !== 'Enter' || event.nativeEvent.isComposing) return;
            event.preventDefault();
            insert(matches[0]);
          }}
        />
      </div>
      <div className="min-h-0 flex-1 overflow-y-auto p-3">
        {matches.length > 0 ? (
          <div className="grid grid-cols-4 gap-2">
            {matches.map((skill) => (
              <button
                key={skill.name}
                type="button"
                data-testid="composer-skill-card"
                title={skill.description || skill.displayName}
                className="corvi-press flex flex-col overflow-hidden rounded-lg border border-outline-variant/60 bg-surface-container-low text-left hover:bg-surface-container-high"
                onClick={() => insert(skill)}
              >
                <span className="relative block aspect-video w-full bg-surface-container-high">
                  {skill.cover ? (
                    <img src={skill.cover} alt="" className="h-full w-full object-cover" />
                  ) : (
                    <span className="flex h-full items-center justify-center text-outline">
                      <Icon name="extension" />
                    </span>
                  )}
                  {skill.category && (
                    <span className="absolute left-1 top-1 rounded bg-surface-container/90 px-1 text-label-sm text-on-surface-variant">{skill.category}</span>
                  )}
                </span>
                <span className="flex items-center gap-1 px-1.5 py-1 text-label-sm text-on-surface">
                  <Icon name="extension" className="!text-[14px] text-secondary" />
                  <span className="truncate">{skill.displayName}</span>
                </span>
              </button>
            ))}
          </div>
        ) : (
          <p className="text-body-sm text-on-surface-variant">
            {loadedAt === undefined && skills.length === 0
              ? tr('composer.skill.loading')
              : tr(skills.length > 0 ? 'composer.skill.noMatch' : 'composer.skill.empty')}
          </p>
        )}
      </div>
    </section>
  );
}

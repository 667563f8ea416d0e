// The Skills page: the Skills installed on this computer with their enabled
// state and the Skill trash, the VadudOze catalogue with install and update,
// and a details dialog for one Skill. The native calls are the model's
// (skillsModel); the page holds only the search and the filters.
import { memo, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { useLocale, useTranslate } from '../foundation/locale';
import { Modal } from '../primitives/Modal';
import { EmptyState, StatusLine } from './controls';
import type { RemoteConfig } from './dialogLoads';
import { IconButton } from './IconButton';
import { SkillCard } from './SkillCard';
import { SkillDetails } from './SkillDetails';
import { SkillTrash } from './SkillTrash';
import { filterCatalogue, filterInstalled, type HubSkill, hubCover, hubDate, type LocalSkill, previewImages, updateOffered, versionBadge } from './skillCatalog';
import { type SkillsView, useSkillsModel } from './skillsModel';
import { IDLE, settingsShortDate } from './status';

// What each view says when it shows no Skill.
const EMPTY: Record<SkillsView, { icon: string; title: string; noMatch: string; none: string }> = {
  installed: {
    icon: 'extension_off',
    title: 'settings.skills.empty.noLocal',
    noMatch: 'settings.skills.empty.localNoMatch',
    none: 'settings.skills.empty.noFake',
  },
  vadudoze: {
    icon: 'cloud_off',
    title: 'settings.skills.empty.hubTitle',
    noMatch: 'settings.skills.empty.hubNoMatch',
    none: 'settings.skills.empty.hubSignIn',
  },
};

// What an installed Skill's card does, the same functions from render to
// render; each runs on the page's model of the latest render.
interface InstalledActions {
  toggle: (skill: LocalSkill) => void;
  trash: (skill: LocalSkill) => Promise<void>;
  install: (record: HubSkill) => void;
  details: (skill: LocalSkill) => void;
  folder: (skill: LocalSkill) => void;
}

// An installed Skill's card: drawn again only when its Skill, catalogue
// record, busy mark, date or shown state change, so a search keystroke
// touches only the cards it shows or hides.
const InstalledCard = memo(function InstalledCard({
  skill,
  record,
  busy,
  date,
  hidden,
  actions,
}: {
  skill: LocalSkill;
  record: HubSkill | undefined;
  busy: boolean;
  date: string;
  hidden: boolean;
  actions: InstalledActions;
}) {
  const translate = useTranslate();
  const card = useMemo(() => {
    const offered = updateOffered(skill, record);
    return {
      examples: skill.previewExamples.map((example) => example.url),
      onToggle: () => actions.toggle(skill),
      onTrash: skill.source === 'vadudoze' || skill.source === 'local' ? () => actions.trash(skill) : undefined,
      action:
        offered && record
          ? { label: translate(busy ? 'settings.skills.updating' : 'settings.skills.update'), primary: true, onClick: () => actions.install(record) }
          : undefined,
      onDetails: () => actions.details(skill),
      onFolder: () => actions.folder(skill),
    };
  }, [skill, record, busy, actions, translate]);
  return (
    <SkillCard
      hidden={hidden}
      title={skill.name}
      description={skill.summary || skill.description}
      category={skill.category}
      badge=""
      date={date}
      cover={skill.previewCover || (skill.source === 'vadudoze' && record ? hubCover(record.record) : '')}
      examples={card.examples}
      animated={skill.previewExamples.find((example) => example.animated)?.url}
      busy={busy}
      enabled={skill.enabled}
      onToggle={card.onToggle}
      onTrash={card.onTrash}
      action={card.action}
      onDetails={card.onDetails}
      onFolder={card.onFolder}
    />
  );
});

export function SkillsPage({ remote }: { remote: RemoteConfig }) {
  const translate = useTranslate();
  const locale = useLocale();
  const model = useSkillsModel(remote);
  const { enabled, local, hub, categories, category, setCategory, view, setView, status, details, hubById, localById, busy } = model;
  const { install, toggle, openFolder, openDetails, closeDetails } = model;
  const [search, setSearch] = useState('');
  const [enabledOnly, setEnabledOnly] = useState(false);

  const latest = useRef(model);
  useLayoutEffect(() => {
    latest.current = model;
  });
  const installedActions = useMemo<InstalledActions>(
    () => ({
      toggle: (skill) => latest.current.toggle(skill),
      trash: (skill) => latest.current.moveToTrash(skill),
      install: (record) => latest.current.install(record),
      details: (skill) => latest.current.openDetails(undefined, skill),
      folder: (skill) => void latest.current.openFolder(skill.id),
    }),
    [],
  );

  const toolCountText = (count: number) => translate('settings.toolCount', { count });
  const installedShown = filterInstalled(local, { search, enabledOnly, toolCountText });
  const installedIds = new Set(installedShown.map((skill) => skill.id));
  const hubShown = filterCatalogue(hub, { search, enabledOnly, category, local });
  const dateLabel = (value: string) => (value ? translate('settings.date.updated', { date: settingsShortDate(value, locale) }) : '');
  const localDate = (skill: LocalSkill) => {
    const record = hubById.get(skill.id);
    const fromHub = record ? dateLabel(hubDate(record.record)) : '';
    return fromHub || dateLabel(skill.updatedAt) || (skill.version ? translate('settings.skills.versionLabel', { version: skill.version }) : '');
  };

  const empty = EMPTY[view];
  const emptyState = (
    <EmptyState
      icon={empty.icon}
      title={translate(enabledOnly ? 'settings.skills.empty.noEnabled' : empty.title)}
      detail={translate(search.trim() ? empty.noMatch : enabledOnly ? 'settings.skills.empty.enableHint' : empty.none)}
    />
  );

  const searchLabel =
    view === 'vadudoze'
      ? translate('settings.skills.search.hub', { count: hub.length })
      : translate('settings.skills.search.installed');

  return (
    <div className="flex flex-col gap-4" data-testid="settings-skills">
      <div className="flex flex-wrap items-center gap-2">
        <div role="group" aria-label={translate('settings.skills.source')} className="flex gap-1">
          <button
            type="button"
            className="corvi-settings-button"
            aria-pressed={view === 'installed'}
            onClick={() => setView('installed')}
            data-testid="settings-skills-view-installed"
          >
            {translate('settings.skills.view.installedCount', { count: local.length })}
          </button>
          <button
            type="button"
            className="corvi-settings-button"
            aria-pressed={view === 'vadudoze'}
            disabled={!enabled}
            onClick={() => setView('vadudoze')}
            data-testid="settings-skills-view-hub"
          >
            {translate('settings.skills.view.hub')}
          </button>
        </div>
        <input
          type="search"
          className="h-8 min-w-0 flex-1 rounded-md border border-outline-variant bg-transparent px-2 text-body-sm text-on-surface placeholder:text-on-surface-variant"
          placeholder={searchLabel}
          aria-label={searchLabel}
          value={search}
          onChange={(event) => setSearch(event.target.value)}
          data-testid="settings-skills-search"
        />
        <button type="button" className="corvi-settings-button" aria-pressed={enabledOnly} onClick={() => setEnabledOnly(!enabledOnly)}>
          {translate('settings.skills.onlyEnabled')}
        </button>
        <IconButton
          icon="folder_open"
          label={translate('settings.skills.openFolder')}
          onClick={() => void openFolder()}
          testId="settings-skills-open-folder"
        />
      </div>

      {view === 'vadudoze' && categories.length > 0 && (
        <div className="flex flex-wrap gap-1">
          {[{ id: 'all', label: translate('settings.skills.categoryAll', { count: hub.length }) }, ...categories.map((entry) => ({
            id: entry.id,
            label: `${entry.title || entry.id}${typeof entry.count === 'number' ? ` (${entry.count})` : ''}`,
          }))].map((chip) => (
            <button
              key={chip.id}
              type="button"
              className="corvi-settings-button"
              aria-pressed={category === chip.id}
              onClick={() => setCategory(chip.id)}
            >
              {chip.label}
            </button>
          ))}
        </div>
      )}

      {view === 'installed' ? (
        <>
          {installedShown.length === 0 && emptyState}
          {/* Every installed Skill keeps its card; the search hides the others. */}
          <ul
            className="grid grid-cols-3 gap-3"
            aria-label={translate('settings.skills.view.installedCount', { count: local.length })}
            hidden={installedShown.length === 0}
          >
            {local.map((skill) => (
              <InstalledCard
                key={skill.id}
                skill={skill}
                record={hubById.get(skill.id)}
                busy={busy.has(skill.id)}
                date={localDate(skill)}
                hidden={!installedIds.has(skill.id)}
                actions={installedActions}
              />
            ))}
          </ul>
        </>
      ) : hubShown.length === 0 ? (
        emptyState
      ) : (
        <ul className="grid grid-cols-3 gap-3" aria-label={translate('settings.skills.view.hub')}>
          {hubShown.map((skill) => {
            const installed = localById.get(skill.id);
            const images = previewImages(skill.record);
            return (
              <SkillCard
                key={skill.id}
                title={installed?.name || skill.slug || skill.id}
                description={skill.description || translate('settings.skills.officialFallback')}
                category={skill.category}
                badge={versionBadge(skill.latestVersion)}
                date={dateLabel(hubDate(skill.record))}
                cover={hubCover(skill.record)}
                examples={images.map((image) => image.url)}
                animated={images.find((image) => image.animated)?.url}
                busy={busy.has(skill.id)}
                enabled={installed?.enabled ?? false}
                onToggle={installed ? () => toggle(installed) : undefined}
                action={
                  installed
                    ? undefined
                    : {
                        label: translate(busy.has(skill.id) ? 'settings.skills.installing' : 'settings.skills.install'),
                        onClick: () => install(skill),
                      }
                }
                onDetails={() => openDetails(skill, installed)}
                onFolder={installed ? () => void openFolder(installed.id) : undefined}
              />
            );
          })}
        </ul>
      )}

      <StatusLine status={status.tone === 'error' ? status : IDLE} onRetry={() => void model.loadLocal()} />

      <SkillTrash model={model} />

      {details && (
        <Modal open={model.detailsOpen} onClose={closeDetails} onExited={model.forgetDetails} titleId="settings-skill-details-title" testId="settings-skill-details" className="overflow-hidden">
          <SkillDetails details={details} onClose={closeDetails} />
        </Modal>
      )}
    </div>
  );
}

// The body of the Skill details dialog: cover, badges, what the Skill does,
// its facts, capabilities, tags, preview assets and versions.
import type { ReactNode } from 'react';
import { useLocale, useTranslate } from '../foundation/locale';
import { Icon } from '../primitives/Icon';
import { type Details, detailsView, firstText } from './skillDetailsView';
import { settingsShortDate } from './status';

const MAX_USES = 5;
const MAX_TAGS = 12;
const MAX_PREVIEWS = 3;
const MAX_VERSIONS = 6;

const badge = 'rounded bg-surface-container-high px-1.5 text-label-sm';

function Section({ title, testId, children }: { title: string; testId: string; children: ReactNode }) {
  return (
    <section data-testid={testId}>
      <h3 className="corvi-settings-group-title">{title}</h3>
      {children}
    </section>
  );
}

function Badges({ items, mono = false }: { items: string[]; mono?: boolean }) {
  return (
    <ul className="flex flex-wrap gap-1">
      {items.map((item, index) => (
        <li key={`${index}:${item}`} className={`${badge} ${mono ? 'font-mono' : ''}`}>
          {item}
        </li>
      ))}
    </ul>
  );
}

export function SkillDetails({ details, onClose }: { details: Details; onClose: () => void }) {
  const translate = useTranslate();
  const locale = useLocale();
  const { local, selected } = details;
  const view = detailsView(details);
  const { record, title, version } = view;
  const summary = view.summary || translate('settings.skillDetails.noDescription');
  const dateLabel =
    view.dateLabel?.kind === 'updated'
      ? translate('settings.date.updated', { date: settingsShortDate(view.dateLabel.date, locale) })
      : view.dateLabel && translate('settings.skills.versionLabel', { version: view.dateLabel.version });
  const facts: [string, string][] = [
    ['settings.skillDetails.fact.name', view.manifestName],
    ['settings.skillDetails.fact.category', view.category || translate('settings.skillDetails.categoryFallback')],
    ['settings.skillDetails.fact.author', view.author],
    ['settings.skillDetails.fact.minimumCorvi', view.minimumCorvi || translate('settings.skillDetails.currentApp')],
    ['settings.skillDetails.fact.packageSize', view.size ?? ''],
  ];
  const fact = ([label, value]: [string, string]) => (
    <div key={label} className="corvi-settings-fact">
      <span className="text-on-surface-variant">{translate(label)}</span>
      <span className="corvi-settings-fact-value" data-testid={label}>
        {value}
      </span>
    </div>
  );
  return (
    <div className="flex max-h-[86vh] w-[640px] max-w-full flex-col overflow-y-auto" aria-label={translate('settings.skillDetails.aria', { title })}>
      <div className="relative aspect-[21/9] bg-surface-container-high">
        {view.cover ? (
          <img src={view.cover} alt={translate('settings.skills.previewAlt', { title })} className="h-full w-full object-cover" />
        ) : (
          <div className="grid h-full place-items-center text-on-surface-variant">
            <Icon name="extension" className="!text-[40px] opacity-50" />
          </div>
        )}
        <button
          type="button"
          className="corvi-press absolute right-2 top-2 grid h-8 w-8 place-items-center rounded-lg bg-surface/80 text-on-surface"
          aria-label={translate('settings.skillDetails.close')}
          onClick={onClose}
        >
          <Icon name="close" />
        </button>
      </div>
      <div className="flex flex-col gap-4 p-5">
        {details.error && (
          <div role="alert" className="corvi-settings-status" data-tone="error">
            {translate('settings.skills.detailsFailed')} {details.error}
          </div>
        )}
        <div className="flex flex-wrap gap-1 text-label-sm">
          {local && <span className={badge}>{translate(local.enabled ? 'settings.skills.view.enabled' : 'settings.skills.view.installed')}</span>}
          {typeof record?.record.channel === 'string' && <span className={badge}>{record.record.channel}</span>}
          {version && <span className={badge}>{translate('settings.skills.versionLabel', { version })}</span>}
          {details.loading && <span role="status">{translate('settings.skillDetails.loading')}</span>}
        </div>
        <div className="flex flex-col gap-1">
          <h2 id="settings-skill-details-title" className="text-headline-sm text-on-surface">
            {title}
          </h2>
          <p className="text-body-md text-on-surface-variant">{summary}</p>
        </div>
        {dateLabel && (
          <div className="corvi-settings-card flex items-center gap-2 !p-3 text-body-sm" data-testid="settings-skill-recently-updated">
            <Icon name="update" className="!text-[18px] text-on-surface-variant" />
            <span className="text-on-surface">{translate('settings.skillDetails.recentlyUpdated')}</span>
            <span className="text-on-surface-variant">{dateLabel}</span>
          </div>
        )}
        <Section title={translate('settings.skillDetails.whatItDoes')} testId="settings-skill-what">
          <p className="text-body-sm text-on-surface-variant">{view.whatItDoes || summary}</p>
          {view.uses.length > 0 && (
            <ul className="mt-2 flex flex-col gap-1 text-body-sm text-on-surface">
              {view.uses.slice(0, MAX_USES).map((use, index) => (
                <li key={`${index}:${use}`} className="flex items-start gap-2">
                  <Icon name="check" className="!text-[18px] text-success" />
                  <span>{use}</span>
                </li>
              ))}
            </ul>
          )}
        </Section>
        <Section title={translate('settings.skillDetails.info')} testId="settings-skill-info">
          {facts.filter(([, value]) => value).map(fact)}
        </Section>
        <Section title={translate('settings.skillDetails.capabilities')} testId="settings-skill-capabilities">
          {view.preferredTool && fact(['settings.skillDetails.fact.preferredTool', view.preferredTool])}
          {view.tools.length ? (
            <Badges items={view.tools} mono />
          ) : (
            <p className="text-body-sm text-on-surface-variant">{translate('settings.skillDetails.noRequiredTools')}</p>
          )}
        </Section>
        <Section title={translate('settings.skillDetails.worksBestWith')} testId="settings-skill-works-with">
          <Badges items={view.tags.length ? view.tags.slice(0, MAX_TAGS) : ['After Effects']} />
        </Section>
        {(view.images.length > 1 || view.examplePrompts.length > 0) && (
          <Section title={translate('settings.skillDetails.previewAssets')} testId="settings-skill-previews">
            {view.images.length > 0 && (
              <div className="mb-2 grid grid-cols-3 gap-2">
                {view.images.slice(0, MAX_PREVIEWS).map((image, index) => (
                  <img
                    key={image}
                    src={image}
                    alt={translate('settings.skills.previewAlt', { title: `${title} ${index + 1}` })}
                    className="aspect-video w-full rounded-lg object-cover"
                  />
                ))}
              </div>
            )}
            {view.examplePrompts.length > 0 && <Badges items={view.examplePrompts} />}
          </Section>
        )}
        <Section title={translate('settings.skillDetails.versions')} testId="settings-skill-versions">
          {details.versions.length ? (
            <ul className="flex flex-col gap-1 text-body-sm">
              {details.versions.slice(0, MAX_VERSIONS).map((entry) => {
                const uploaded = firstText(entry.record.uploadedAt, entry.record.updatedAt, entry.record.createdAt);
                return (
                  <li key={entry.version} className="flex items-center gap-2" data-testid="settings-skill-version">
                    <span className="font-mono">{entry.version}</span>
                    <span className="flex-1 text-on-surface-variant">
                      {uploaded
                        ? translate('settings.skillDetails.uploadedAt', { date: settingsShortDate(uploaded, locale) })
                        : translate('settings.skillDetails.uploadDateUnavailable')}
                    </span>
                    <span>{translate(entry.compatible ? 'settings.skillDetails.compatible' : 'settings.skillDetails.needsNewerCorvi')}</span>
                    {entry === selected && <span className="text-primary">{translate('settings.skillDetails.selected')}</span>}
                  </li>
                );
              })}
            </ul>
          ) : (
            <p className="text-body-sm text-on-surface-variant">
              {translate(details.loading ? 'settings.skillDetails.loading' : 'settings.skillDetails.noVersionHistory')}
            </p>
          )}
        </Section>
      </div>
    </div>
  );
}

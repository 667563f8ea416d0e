// The plugin page: the marketplace and the installed plugins, adding from
// the marketplace, a Git address or a folder, and one plugin's details with
// its software connections, connection values and hooks. A plugin that was
// installed or updated always passes through the trust dialog; nothing it
// connects or runs is allowed before the user says so. The native calls are
// the model's (pluginsModel); the page holds only which view and dialog show.
import { useState } from 'react';
import { useTranslate } from '../foundation/locale';
import { Icon } from '../primitives/Icon';
import { Menu } from '../primitives/Menu';
import { Tabs } from '../primitives/Tabs';
import { GitDialog, PreferencesDialog, PreviewDialog, RemoveDialog, TrustDialog } from './PluginDialogs';
import { PluginDetailsView } from './PluginDetailsView';
import type { MarketplaceEntry } from './pluginMarketplace';
import { MarketIcon, PluginErrorLine } from './pluginParts';
import { usePluginsModel } from './pluginsModel';

type Dialog = { kind: 'preview'; entry: MarketplaceEntry } | { kind: 'git' | 'preferences' | 'remove' };

export function PluginsPage() {
  const translate = useTranslate();
  const model = usePluginsModel();
  const { installed, market, busy, selected, plugin } = model;
  const [tab, setTab] = useState<'public' | 'personal'>('public');
  const [search, setSearch] = useState('');
  const [dialog, setDialog] = useState<Dialog>();
  const close = () => setDialog(undefined);

  const needle = search.trim().toLowerCase();
  const installedShown = installed.filter((entry) =>
    [entry.displayName, entry.name, entry.description, entry.category, entry.author].join(' ').toLowerCase().includes(needle),
  );
  const marketShown = market.filter((entry) =>
    [entry.displayName, entry.name, entry.description, entry.category].join(' ').toLowerCase().includes(needle),
  );

  const marketRow = (entry: MarketplaceEntry) => {
    const has = installed.some((item) => item.name === entry.name);
    return (
      <li key={entry.name}>
        <button
          type="button"
          className="corvi-settings-row w-full text-left hover:bg-surface-container-high"
          onClick={() => {
            if (has) void model.openDetails(entry.name);
            else {
              model.clearError();
              setDialog({ kind: 'preview', entry });
            }
          }}
        >
          <MarketIcon url={entry.iconUrl} />
          <span className="min-w-0 flex-1">
            <span className="block truncate text-body-md text-on-surface">{entry.displayName}</span>
            <span className="block truncate text-body-sm text-on-surface-variant">{entry.description || translate('settings.plugins.noDescription')}</span>
          </span>
          <span className="text-label-sm text-on-surface-variant">
            {translate(has ? 'settings.plugins.installed' : 'settings.plugins.install')}
          </span>
        </button>
      </li>
    );
  };

  const group = (title: string, entries: MarketplaceEntry[]) => (
    <section key={title} className="corvi-settings-group" aria-label={title}>
      <h3 className="corvi-settings-group-title">{title}</h3>
      <div className="corvi-settings-group-box">
        {entries.length ? (
          <ul>{entries.map(marketRow)}</ul>
        ) : (
          <p className="p-4 text-body-sm text-on-surface-variant">
            {translate(needle ? 'settings.plugins.noResults' : 'settings.plugins.empty')}
          </p>
        )}
      </div>
    </section>
  );

  const loading = (
    <p role="status" className="text-body-sm text-on-surface-variant">
      {translate('settings.plugins.loading')}
    </p>
  );

  const publicTab = model.loadingMarket ? (
    loading
  ) : (
    <div className="flex flex-col gap-4 pt-3">
      {model.marketFailed && (
        <div className="flex items-center gap-2 text-body-sm">
          <span role="alert" className="text-error">
            {translate('settings.plugins.marketFailed')}
          </span>
          <button type="button" className="corvi-settings-link" onClick={model.load}>
            {translate('settings.action.retry')}
          </button>
        </div>
      )}
      {!model.marketFailed && model.rejected > 0 && (
        <p className="text-body-sm text-on-surface-variant" data-testid="plugin-market-rejected">
          {translate('settings.plugins.marketRejected', { count: model.rejected })}
        </p>
      )}
      {needle
        ? group(translate('settings.plugins.results'), marketShown)
        : [
            group(translate('settings.plugins.hot'), market.filter((entry) => entry.hot)),
            group(translate('settings.plugins.new'), market.filter((entry) => entry.isNew)),
            group(translate('settings.plugins.all'), market),
          ]}
    </div>
  );

  const personalTab = model.loadingInstalled ? (
    loading
  ) : (
    <section className="corvi-settings-group pt-3" aria-label={translate('settings.plugins.installed')}>
      <h3 className="corvi-settings-group-title">{translate('settings.plugins.installed')}</h3>
      <div className="corvi-settings-group-box">
        {installedShown.length ? (
          <ul>
            {installedShown.map((entry) => (
              <li key={entry.name}>
                <button
                  type="button"
                  className="corvi-settings-row w-full text-left hover:bg-surface-container-high"
                  aria-label={translate('settings.plugins.manageName', { name: entry.displayName || entry.name })}
                  onClick={() => void model.openDetails(entry.name)}
                >
                  <Icon name="extension" />
                  <span className="min-w-0 flex-1">
                    <span className="block truncate text-body-md text-on-surface">{entry.displayName || entry.name}</span>
                    <span className="block truncate text-body-sm text-on-surface-variant">
                      {entry.description || translate('settings.plugins.noDescription')}
                    </span>
                  </span>
                  <span className="text-label-sm text-on-surface-variant">{translate('settings.plugins.installed')}</span>
                </button>
              </li>
            ))}
          </ul>
        ) : (
          <p className="p-4 text-body-sm text-on-surface-variant">
            {translate(needle ? 'settings.plugins.noResults' : 'settings.plugins.emptyInstalled')}
          </p>
        )}
      </div>
    </section>
  );

  return (
    <div className="flex flex-col gap-4" data-testid="settings-plugins">
      {selected ? (
        <PluginDetailsView model={model} name={selected} onRemove={() => setDialog({ kind: 'remove' })} />
      ) : (
        <>
          <PluginErrorLine model={model} />
          <div className="flex items-center gap-2">
            <input
              type="search"
              aria-label={translate('settings.plugins.search')}
              placeholder={translate('settings.plugins.search')}
              className="h-8 min-w-0 flex-1 rounded-md border border-outline-variant bg-transparent px-2 text-body-sm"
              value={search}
              onChange={(event) => setSearch(event.target.value)}
            />
            <Menu
              label={translate('settings.plugins.add')}
              trigger={
                <button type="button" className="button-primary" disabled={busy}>
                  {translate('settings.plugins.add')}
                </button>
              }
              items={[
                { key: 'git', label: translate('settings.plugins.addGit'), onSelect: () => setDialog({ kind: 'git' }) },
                {
                  key: 'local',
                  label: translate('settings.plugins.addLocal'),
                  onSelect: () => void model.addFromFolder(translate('settings.plugins.pickFolder')),
                },
              ]}
            />
            <Menu
              label={translate('settings.plugins.more')}
              trigger={
                <button type="button" className="corvi-settings-button" aria-label={translate('settings.plugins.more')} disabled={busy}>
                  <Icon name="more_horiz" className="!text-[18px]" />
                </button>
              }
              items={[
                { key: 'refresh', label: translate('settings.plugins.refresh'), disabled: busy || model.loadingInstalled, onSelect: model.load },
                { key: 'preferences', label: translate('settings.plugins.preferences'), onSelect: () => setDialog({ kind: 'preferences' }) },
              ]}
            />
          </div>
          <Tabs
            label={translate('settings.plugins.source')}
            value={tab}
            onChange={(value) => setTab(value === 'personal' ? 'personal' : 'public')}
            tabs={[
              { value: 'public', label: translate('settings.plugins.market'), content: publicTab },
              { value: 'personal', label: translate('settings.plugins.installedCount', { count: installed.length }), content: personalTab },
            ]}
          />
        </>
      )}

      {dialog?.kind === 'preview' && <PreviewDialog model={model} entry={dialog.entry} onClose={close} />}
      {dialog?.kind === 'git' && <GitDialog model={model} onClose={close} />}
      <TrustDialog model={model} />
      {dialog?.kind === 'preferences' && <PreferencesDialog model={model} onClose={close} />}
      {dialog?.kind === 'remove' && plugin && <RemoveDialog model={model} plugin={plugin} onClose={close} />}
    </div>
  );
}

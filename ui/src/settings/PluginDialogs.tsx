// The plugin page's five dialogs: a marketplace entry before it is installed,
// adding from a Git address, the trust dialog, the plugin settings and the
// removal. Each is open while the page renders it and runs its change
// through the page's model.
import { useState } from 'react';
import { useTranslate } from '../foundation/locale';
import { Switch } from '../primitives/Switch';
import { type MarketplaceEntry, serverCommandLine } from './pluginMarketplace';
import { HookActions, MarketIcon, PluginDialog } from './pluginParts';
import type { PluginRecord, PluginsModel } from './pluginsModel';

export function PreviewDialog({ model, entry, onClose }: { model: PluginsModel; entry: MarketplaceEntry; onClose: () => void }) {
  const translate = useTranslate();
  const { busy } = model;
  return (
    <PluginDialog busy={busy} onClose={onClose} title={entry.displayName} error={model.error} testId="plugin-preview">
      <div className="flex items-start gap-3">
        <MarketIcon url={entry.iconUrl} large />
        <p className="text-body-md text-on-surface-variant">{entry.description || translate('settings.plugins.noDescription')}</p>
      </div>
      <p className="text-body-sm text-on-surface-variant">{[entry.author, entry.category, entry.version].filter(Boolean).join(' · ')}</p>
      {entry.prompts.map((prompt) => (
        <p key={prompt} className="text-body-sm">
          “{prompt}”
        </p>
      ))}
      <div className="flex justify-end gap-2">
        <button type="button" className="corvi-settings-button" disabled={busy} onClick={onClose}>
          {translate('settings.plugins.closeDetails')}
        </button>
        <button type="button" className="button-primary" disabled={busy} onClick={() => void model.install(entry.install.source, entry.install, onClose)}>
          {translate(busy ? 'settings.plugins.installing' : 'settings.plugins.installPlugin')}
        </button>
      </div>
    </PluginDialog>
  );
}

export function GitDialog({ model, onClose }: { model: PluginsModel; onClose: () => void }) {
  const translate = useTranslate();
  const { busy } = model;
  const [repository, setRepository] = useState('');
  return (
    <PluginDialog busy={busy} onClose={onClose} title={translate('settings.plugins.addGit')} error={model.error} testId="plugin-git">
      <form
        className="flex flex-col gap-3"
        onSubmit={(event) => {
          event.preventDefault();
          if (repository.trim()) void model.install(repository, undefined, onClose);
        }}
      >
        <label className="flex flex-col gap-1 text-body-sm">
          {translate('settings.plugins.repository')}
          <input
            autoFocus
            required
            className="h-8 rounded-md border border-outline-variant bg-transparent px-2"
            value={repository}
            onChange={(event) => setRepository(event.target.value)}
          />
        </label>
        <p className="text-body-sm text-on-surface-variant">{translate('settings.plugins.addHint')}</p>
        <div className="flex justify-end gap-2">
          <button type="button" className="corvi-settings-button" disabled={busy} onClick={onClose}>
            {translate('common.cancel')}
          </button>
          <button type="submit" className="button-primary" disabled={busy || !repository.trim()}>
            {translate('settings.plugins.addPlugin')}
          </button>
        </div>
      </form>
    </PluginDialog>
  );
}

// What the plugin will connect and run, before anything of it is allowed.
export function TrustDialog({ model }: { model: PluginsModel }) {
  const translate = useTranslate();
  const { busy, trust, details } = model;
  if (!trust || !details || !model.plugin) return null;
  const onClose = () => model.askTrust(undefined);
  return (
    <PluginDialog
      busy={busy}
      onClose={onClose}
      title={translate(trust === 'hooks' ? 'settings.plugins.confirmHooks' : 'settings.plugins.confirmPermissions')}
      error={model.error}
      testId="plugin-trust"
    >
      <p className="text-body-sm text-on-surface-variant">{translate('settings.plugins.trustHint')}</p>
      {trust !== 'hooks' && (
        <section>
          <h3 className="text-label-md text-on-surface">{translate('settings.plugins.willConnect')}</h3>
          {details.servers.length ? (
            details.servers.map((server) => (
              <div key={server.name} className="flex flex-col text-body-sm">
                <span>{server.name}</span>
                <code className="font-mono text-label-sm">{serverCommandLine(server)}</code>
                {server.requiredEnv.length > 0 && (
                  <span className="text-on-surface-variant">
                    {translate('settings.plugins.requiredValues', {
                      names: server.requiredEnv.join(translate('settings.plugins.valueSeparator')),
                    })}
                  </span>
                )}
              </div>
            ))
          ) : (
            <p className="text-body-sm text-on-surface-variant">{translate('settings.plugins.noSoftware')}</p>
          )}
        </section>
      )}
      <section>
        <h3 className="text-label-md text-on-surface">{translate('settings.plugins.hooks')}</h3>
        <p className="text-body-sm text-on-surface-variant">
          {translate(trust === 'hooks' ? 'settings.plugins.hooksConfirmHint' : 'settings.plugins.hooksOffHint')}
        </p>
        <HookActions commands={details.hookCommands} />
      </section>
      <div className="flex justify-end gap-2">
        <button type="button" className="corvi-settings-button" disabled={busy} onClick={onClose}>
          {translate('settings.plugins.notNow')}
        </button>
        <button type="button" className="button-primary" disabled={busy} onClick={() => void model.confirmTrust()}>
          {translate(
            trust === 'hooks' ? 'settings.plugins.allowHooks' : details.servers.length ? 'settings.plugins.allowConnection' : 'settings.plugins.done',
          )}
        </button>
      </div>
    </PluginDialog>
  );
}

// Every installed plugin on or off.
export function PreferencesDialog({ model, onClose }: { model: PluginsModel; onClose: () => void }) {
  const translate = useTranslate();
  const { busy, installed } = model;
  return (
    <PluginDialog busy={busy} onClose={onClose} title={translate('settings.plugins.preferences')} error={model.error} testId="plugin-preferences">
      <p className="text-body-sm text-on-surface-variant">{translate('settings.plugins.preferencesHint')}</p>
      {installed.length ? (
        installed.map((entry) => (
          <div key={entry.name} className="flex items-center gap-2 text-body-md">
            <span className="flex-1">{entry.displayName || entry.name}</span>
            <Switch
              checked={entry.enabled}
              disabled={busy}
              label={translate('settings.plugins.enableName', { name: entry.displayName || entry.name })}
              onChange={() => void model.setEnabled(entry.name, !entry.enabled)}
            />
          </div>
        ))
      ) : (
        <p className="text-body-sm text-on-surface-variant">{translate('settings.plugins.noInstalled')}</p>
      )}
      <div className="flex justify-end">
        <button type="button" className="button-primary" disabled={busy} onClick={onClose}>
          {translate('settings.plugins.done')}
        </button>
      </div>
    </PluginDialog>
  );
}

export function RemoveDialog({ model, plugin, onClose }: { model: PluginsModel; plugin: PluginRecord; onClose: () => void }) {
  const translate = useTranslate();
  const { busy } = model;
  return (
    <PluginDialog busy={busy} onClose={onClose} title={translate('settings.plugins.removeTitle')} error={model.error} testId="plugin-remove">
      <p className="text-body-sm text-on-surface-variant">{translate('settings.plugins.removeHint')}</p>
      <div className="flex justify-end gap-2">
        <button type="button" className="corvi-settings-button" disabled={busy} onClick={onClose}>
          {translate('common.cancel')}
        </button>
        <button
          type="button"
          className="corvi-settings-button corvi-settings-button-danger"
          disabled={busy}
          onClick={async () => {
            if (await model.remove(plugin.name)) onClose();
          }}
        >
          {translate('settings.plugins.confirmRemove')}
        </button>
      </div>
    </PluginDialog>
  );
}

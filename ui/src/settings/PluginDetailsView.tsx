// One plugin's page inside the plugin settings: its prompts to try, its
// Skills, its software connections with their values, its hooks and the
// plugin's information. Changes go through the page's model.
import { type FormEvent, type ReactNode, useState } from 'react';
import { useTranslate } from '../foundation/locale';
import { Icon } from '../primitives/Icon';
import { Menu } from '../primitives/Menu';
import { Switch } from '../primitives/Switch';
import { Tooltip } from '../primitives/Tooltip';
import { useWorkspaceStore } from '../stores/workspace';
import { serverCommandLine } from './pluginMarketplace';
import { HookActions, MarketIcon, PluginErrorLine, SoftwareMark } from './pluginParts';
import type { PluginDetails, PluginRecord, PluginsModel } from './pluginsModel';

export function PluginDetailsView({ model, name, onRemove }: { model: PluginsModel; name: string; onRemove: () => void }) {
  const translate = useTranslate();
  const setDraft = useWorkspaceStore((state) => state.setDraft);
  const setSettingsOpen = useWorkspaceStore((state) => state.setSettingsOpen);
  const { busy, details, plugin, error } = model;

  const tryPrompt = (prompt: string) => {
    setDraft(prompt);
    setSettingsOpen(false);
  };

  return (
    <div className="flex flex-col gap-4">
      <nav aria-label={translate('settings.plugins.navigation')} className="flex items-center gap-1 text-body-sm">
        <button type="button" className="corvi-settings-link" disabled={busy} onClick={model.backToList}>
          {translate('settings.title.plugins')}
        </button>
        <Icon name="chevron_right" className="!text-[16px]" />
        <span className="text-on-surface">{details?.displayName || name}</span>
      </nav>
      <PluginErrorLine model={model} />
      {!details ? (
        !error && (
          <p role="status" className="text-body-sm text-on-surface-variant">
            {translate('settings.plugins.loadingDetails')}
          </p>
        )
      ) : (
        <>
          <div className="flex items-start gap-3" data-testid="plugin-details-header">
            <MarketIcon url={model.market.find((entry) => entry.name === name)?.iconUrl} large />
            <div className="min-w-0 flex-1">
              <div className="flex items-center gap-2">
                <h3 className="text-headline-sm text-on-surface">{details.displayName || name}</h3>
                <span className="rounded bg-surface-container-high px-1.5 text-label-sm">
                  {translate(plugin?.sourceKind === 'git' ? 'settings.plugins.gitSource' : 'settings.plugins.localSource')}
                </span>
              </div>
              <p className="text-body-sm text-on-surface-variant">{[plugin?.author, plugin?.description].filter(Boolean).join(' · ')}</p>
            </div>
            <Menu
              label={translate('settings.plugins.manage')}
              trigger={
                <button type="button" className="corvi-settings-button" aria-label={translate('settings.plugins.manage')} disabled={busy || !plugin}>
                  <Icon name="settings" className="!text-[18px]" />
                </button>
              }
              items={[
                {
                  key: 'enable',
                  label: translate(plugin?.enabled ? 'settings.plugins.disable' : 'settings.plugins.enable'),
                  onSelect: () => plugin && void model.setEnabled(plugin.name, !plugin.enabled),
                },
                { key: 'update', label: translate('settings.plugins.update'), onSelect: () => plugin && void model.update(plugin.name) },
                { key: 'remove', label: translate('settings.plugins.remove'), onSelect: onRemove },
              ]}
            />
            <button
              type="button"
              className="button-primary"
              disabled={busy || !plugin?.enabled}
              onClick={() => tryPrompt(details.prompts[0] ?? translate('settings.plugins.tryPrompt', { name: details.displayName || name }))}
            >
              {translate('settings.plugins.try')}
            </button>
          </div>
          {plugin && !plugin.enabled && <p className="text-body-sm text-warning">{translate('settings.plugins.disabled')}</p>}
          {details.prompts.length > 0 && (
            <div className="grid gap-2 min-[900px]:grid-cols-3">
              {details.prompts.map((prompt) => (
                <button key={prompt} type="button" className="corvi-settings-card text-left text-body-sm" disabled={!plugin?.enabled} onClick={() => tryPrompt(prompt)}>
                  “{prompt}”
                </button>
              ))}
            </div>
          )}
          <section>
            <h4 className="corvi-settings-group-title">{translate('settings.plugins.skillsCount', { count: details.skills.length })}</h4>
            {details.skills.length ? (
              <ul className="flex flex-col gap-1">
                {details.skills.map((skill) => (
                  <li key={skill.name} className="flex items-center gap-2 text-body-sm">
                    <Icon name="deployed_code" className="!text-[18px]" />
                    <span className="text-on-surface">{skill.displayName || skill.name}</span>
                    <span className="text-on-surface-variant">{skill.description}</span>
                  </li>
                ))}
              </ul>
            ) : (
              <p className="text-body-sm text-on-surface-variant">{translate('settings.plugins.noSkills')}</p>
            )}
          </section>
          <div className="grid gap-4 min-[900px]:grid-cols-2">
            <section className="flex flex-col gap-2" data-testid="plugin-software">
              <h4 className="corvi-settings-group-title">{translate('settings.plugins.software')}</h4>
              {details.servers.length ? (
                <>
                  {details.servers.map((server) => (
                    <Tooltip key={server.name} content={serverCommandLine(server)}>
                      <div className="corvi-settings-card flex items-center gap-2 !p-3" tabIndex={0}>
                        <SoftwareMark server={server} />
                        <span className="flex-1 text-body-sm text-on-surface">{server.software || server.name}</span>
                        <span className="text-label-sm">{translate(plugin?.mcpConfirmed ? 'settings.plugins.confirmed' : 'settings.plugins.pending')}</span>
                      </div>
                    </Tooltip>
                  ))}
                  <button
                    type="button"
                    className="corvi-settings-button self-start"
                    disabled={busy || !plugin}
                    onClick={() => (plugin?.mcpConfirmed ? void model.grant(plugin.name, { mcp: false }) : model.askTrust('mcp'))}
                  >
                    {translate(plugin?.mcpConfirmed ? 'settings.plugins.revoke' : 'settings.plugins.confirmConnection')}
                  </button>
                </>
              ) : (
                <p className="text-body-sm text-on-surface-variant">{translate('settings.plugins.noSoftware')}</p>
              )}
              <ConnectionValues model={model} details={details} />
            </section>
            <section className="flex flex-col gap-2">
              <h4 className="corvi-settings-group-title">{translate('settings.plugins.hooks')}</h4>
              <div className="flex items-center gap-2">
                <div className="flex-1 text-body-sm">
                  <div className="text-on-surface">{translate('settings.plugins.hooksDescription')}</div>
                  <div className="text-on-surface-variant">{translate('settings.plugins.hooksDefault')}</div>
                </div>
                <Switch
                  checked={plugin?.hooksEnabled ?? false}
                  disabled={busy || details.hookCommands.length === 0 || !plugin}
                  label={translate('settings.plugins.enableHooks')}
                  onChange={() => (plugin?.hooksEnabled ? void model.grant(plugin.name, { hooks: false }) : model.askTrust('hooks'))}
                />
              </div>
              <HookActions commands={details.hookCommands} />
            </section>
          </div>
          <PluginInformation plugin={plugin} details={details} busy={busy} onVisit={(url) => void model.visit(url)} />
          <p className="text-body-sm text-on-surface-variant">{translate('settings.plugins.newConversation')}</p>
        </>
      )}
    </div>
  );
}

// The values the plugin's software connections require. An edit is kept as
// typed (a field emptied sends null); a saved value is never shown again.
function ConnectionValues({ model, details }: { model: PluginsModel; details: PluginDetails }) {
  const translate = useTranslate();
  const { busy, plugin } = model;
  const [drafts, setDrafts] = useState<[string, string][]>([]);
  const requiredEnv = [...new Set(details.servers.flatMap((server) => server.requiredEnv))];
  if (requiredEnv.length === 0) return null;
  const draftOf = (name: string) => [...drafts].reverse().find(([key]) => key === name)?.[1] ?? '';

  const save = async (event: FormEvent) => {
    event.preventDefault();
    if (!plugin || drafts.length === 0) return;
    if (await model.saveEnv(plugin.name, drafts)) setDrafts([]);
  };

  return (
    <form className="flex flex-col gap-2" onSubmit={(event) => void save(event)} aria-label={translate('settings.plugins.connectionInfo')}>
      <h5 className="text-label-md text-on-surface">{translate('settings.plugins.connectionInfo')}</h5>
      {requiredEnv.map((name) => (
        <label key={name} className="flex flex-col gap-1 text-body-sm">
          <span className="font-mono">{name}</span>
          <input
            type="password"
            autoComplete="off"
            className="h-8 rounded-md border border-outline-variant bg-transparent px-2"
            placeholder={translate(plugin?.envNames.includes(name) ? 'settings.plugins.savedValue' : 'settings.plugins.enterValue')}
            value={draftOf(name)}
            onChange={(event) => setDrafts([...drafts, [name, event.target.value]])}
          />
        </label>
      ))}
      <button type="submit" className="corvi-settings-button self-start" disabled={busy || drafts.length === 0}>
        {translate('settings.plugins.saveConnection')}
      </button>
    </form>
  );
}

function PluginInformation({
  plugin,
  details,
  busy,
  onVisit,
}: {
  plugin: PluginRecord | undefined;
  details: PluginDetails;
  busy: boolean;
  onVisit: (url: string) => void;
}) {
  const translate = useTranslate();
  const features = [
    details.skills.length > 0 && 'settings.plugins.skills',
    details.commandCount > 0 && 'settings.plugins.commands',
    details.servers.length > 0 && 'settings.plugins.connections',
    details.hookCommands.length > 0 && 'settings.plugins.hooks',
  ].filter((key): key is string => Boolean(key));
  const notProvided = translate('settings.plugins.notProvided');
  const rows: [string, ReactNode][] = [
    ['settings.plugins.features', features.length ? features.map((key) => translate(key)).join(' · ') : translate('settings.plugins.none')],
    ['settings.plugins.developer', plugin?.author || notProvided],
    ['settings.plugins.category', details.category || translate('settings.plugins.uncategorized')],
    ['settings.plugins.version', plugin?.version || notProvided],
    [
      'settings.plugins.website',
      /^https?:\/\//i.test(details.homepage) ? (
        <button type="button" className="corvi-settings-link" disabled={busy} onClick={() => onVisit(details.homepage)}>
          {translate('settings.plugins.visitWebsite')}
        </button>
      ) : (
        notProvided
      ),
    ],
  ];
  return (
    <section>
      <h4 className="corvi-settings-group-title">{translate('settings.plugins.information')}</h4>
      <dl className="grid grid-cols-[max-content_1fr] gap-x-4 gap-y-1 text-body-sm">
        {rows.map(([label, value]) => (
          <div key={label} className="contents">
            <dt className="text-on-surface-variant">{translate(label)}</dt>
            <dd className="text-on-surface">{value}</dd>
          </div>
        ))}
      </dl>
    </section>
  );
}

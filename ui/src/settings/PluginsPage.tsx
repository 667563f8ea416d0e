// The plugin page: the marketplace and the installed plugins, adding from
// the marketplace, a Git address or a folder, and one plugin's details with
// its software connections, connection values and hooks. A plugin that was
// installed or updated always passes through the trust dialog; nothing it
// connects or runs is allowed before the user says so.
import { type FormEvent, type ReactNode, useCallback, useEffect, useRef, useState } from 'react';
import { isObject } from '../conversation/values';
import { openInSystemBrowser } from '../foundation/browser';
import { callFrameworkCommand } from '../foundation/commands';
import { useTranslate } from '../foundation/locale';
import {
  getPluginMarketplace,
  pluginDetails,
  pluginEnvSet,
  pluginInstall,
  pluginList,
  pluginRemove,
  pluginSetEnabled,
  pluginTrustSet,
  pluginUpdate,
} from '../foundation/native';
import { Icon } from '../primitives/Icon';
import { Menu } from '../primitives/Menu';
import { Modal } from '../primitives/Modal';
import { Switch } from '../primitives/Switch';
import { Tabs } from '../primitives/Tabs';
import { Tooltip } from '../primitives/Tooltip';
import { connectionFor } from '../stores/settings';
import { useWorkspaceStore, workspaceApi } from '../stores/workspace';
import { envChanges, type MarketplaceEntry, type PluginServer, readMarketplace, serverCommandLine, softwareIcon } from './pluginMarketplace';

const text = (value: unknown) => (typeof value === 'string' ? value : '');
const texts = (value: unknown) => (Array.isArray(value) ? value.filter((item): item is string => typeof item === 'string' && item.trim() !== '') : []);
const objects = (value: unknown) => (Array.isArray(value) ? value.filter(isObject) : []);

export interface PluginRecord {
  name: string;
  displayName: string;
  description: string;
  category: string;
  author: string;
  version: string;
  sourceKind: string;
  enabled: boolean;
  mcpConfirmed: boolean;
  hooksEnabled: boolean;
  envNames: string[];
}

export function readPlugin(value: unknown): PluginRecord {
  const record = isObject(value) ? value : {};
  return {
    name: text(record.name),
    displayName: text(record.displayName),
    description: text(record.description),
    category: text(record.category),
    author: isObject(record.author) ? text(record.author.name) : '',
    version: text(record.version),
    sourceKind: text(record.sourceKind),
    enabled: record.enabled === true,
    mcpConfirmed: record.mcpConfirmed === true,
    hooksEnabled: record.hooksEnabled === true,
    envNames: isObject(record.env) ? Object.keys(record.env) : [],
  };
}

interface Details {
  displayName: string;
  category: string;
  homepage: string;
  commandCount: number;
  prompts: string[];
  skills: { name: string; displayName: string; description: string }[];
  servers: (PluginServer & { requiredEnv: string[] })[];
  hookCommands: string[];
}

function readDetails(value: unknown, market: MarketplaceEntry | undefined): Details {
  const record = isObject(value) ? value : {};
  const prompts = texts(record.prompts);
  return {
    displayName: text(record.displayName),
    category: text(record.category) || (market?.category ?? ''),
    homepage: text(record.homepage),
    commandCount: Array.isArray(record.commands) ? record.commands.length : 0,
    prompts: prompts.length ? prompts : (market?.prompts ?? []),
    skills: objects(record.skills).map((skill) => ({
      name: text(skill.name),
      displayName: text(skill.displayName),
      description: text(skill.description),
    })),
    servers: objects(record.servers).map((server) => ({
      name: text(server.name),
      software: text(server.software),
      command: text(server.command),
      args: texts(server.args),
      url: text(server.url),
      requiredEnv: texts(server.requiredEnv),
    })),
    hookCommands: objects(record.hooks).flatMap((hook) => objects(hook.actions).map((action) => text(action.command))),
  };
}

type TrustMode = 'install' | 'mcp' | 'hooks';
type ErrorKey = '' | 'settings.plugins.loadFailed' | 'settings.plugins.detailsFailed' | 'settings.plugins.actionFailed';

// The marketplace needs no sign-in: its connection carries no tokens.
function marketplaceConfig() {
  const { baseUrl, installationId, modelId } = connectionFor(workspaceApi.getState().settings, {});
  return { baseUrl, installationId, modelId };
}

function SoftwareMark({ server }: { server: PluginServer }) {
  const icon = softwareIcon(server);
  if (!icon) return <Icon name="extension" className="!text-[20px] text-on-surface-variant" />;
  // Our own monogram of the software, not its maker's mark.
  const monogram = icon.replace(/^adobe/, '').slice(0, 2).replace(/^./, (first) => first.toUpperCase());
  return (
    <svg aria-hidden="true" viewBox="0 0 24 24" className="h-6 w-6 flex-none" data-icon={icon}>
      <rect width="24" height="24" rx="6" className="fill-surface-container-highest" />
      <text x="12" y="16" textAnchor="middle" fontSize="10" fontWeight="600" className="fill-on-surface" fontFamily="sans-serif">
        {monogram}
      </text>
    </svg>
  );
}

// A marketplace entry's icon (the reader keeps only https addresses), else the
// generic one; an icon that fails to load falls back to the generic one too.
function MarketIcon({ url, large = false }: { url?: string; large?: boolean }) {
  const [failed, setFailed] = useState<string>();
  const size = large ? 'h-8 w-8' : 'h-6 w-6';
  if (!url || failed === url) return <Icon name="extension" className={large ? '!text-[32px]' : ''} />;
  return <img src={url} alt="" className={`${size} flex-none rounded`} onError={() => setFailed(url)} data-testid="plugin-market-icon" />;
}

function Dialog({
  open,
  busy,
  onClose,
  title,
  error,
  children,
  testId,
}: {
  open: boolean;
  busy: boolean;
  onClose: () => void;
  title: string;
  error: ErrorKey;
  children: ReactNode;
  testId: string;
}) {
  const translate = useTranslate();
  const titleId = `${testId}-title`;
  return (
    <Modal open={open} onClose={() => !busy && onClose()} titleId={titleId} testId={testId}>
      <div className="flex w-[480px] max-w-full flex-col gap-3 p-5">
        <h2 id={titleId} className="text-headline-sm text-on-surface">
          {title}
        </h2>
        {error && (
          <p role="alert" className="text-body-sm text-error">
            {translate(error)}
          </p>
        )}
        {children}
      </div>
    </Modal>
  );
}

export function PluginsPage() {
  const translate = useTranslate();
  const setDraft = useWorkspaceStore((state) => state.setDraft);
  const setSettingsOpen = useWorkspaceStore((state) => state.setSettingsOpen);
  const [installed, setInstalled] = useState<PluginRecord[]>([]);
  const [market, setMarket] = useState<MarketplaceEntry[]>([]);
  const [rejected, setRejected] = useState(0);
  const [marketFailed, setMarketFailed] = useState(false);
  const [loadingInstalled, setLoadingInstalled] = useState(true);
  const [loadingMarket, setLoadingMarket] = useState(true);
  const [tab, setTab] = useState<'public' | 'personal'>('public');
  const [search, setSearch] = useState('');
  const [error, setError] = useState<ErrorKey>('');
  const [busy, setBusy] = useState(false);
  const busyRef = useRef(false);
  const [preview, setPreview] = useState<MarketplaceEntry>();
  const [gitOpen, setGitOpen] = useState(false);
  const [repository, setRepository] = useState('');
  const [selected, setSelected] = useState<string>();
  const [details, setDetails] = useState<Details>();
  const [trust, setTrust] = useState<TrustMode>();
  const [removeOpen, setRemoveOpen] = useState(false);
  const [preferencesOpen, setPreferencesOpen] = useState(false);
  const [drafts, setDrafts] = useState<[string, string][]>([]);
  const generation = useRef(0);
  const live = useRef(true);
  useEffect(
    () => () => {
      live.current = false;
      generation.current += 1;
    },
    [],
  );

  const load = useCallback(() => {
    setError('');
    setLoadingInstalled(true);
    setLoadingMarket(true);
    pluginList()
      .then((answer) => live.current && setInstalled(objects(answer).map(readPlugin)))
      .catch(() => live.current && setError('settings.plugins.loadFailed'))
      .finally(() => live.current && setLoadingInstalled(false));
    getPluginMarketplace(marketplaceConfig())
      .then((answer) => {
        if (!live.current) return;
        const read = readMarketplace(answer);
        setMarket(read.entries);
        setRejected(read.rejected);
        setMarketFailed(false);
      })
      .catch(() => live.current && setMarketFailed(true))
      .finally(() => live.current && setLoadingMarket(false));
  }, []);

  useEffect(() => load(), [load]);

  const keep = (answer: unknown) => {
    const record = readPlugin(answer);
    if (!record.name) return record;
    setInstalled((current) => [...current.filter((plugin) => plugin.name !== record.name), record]);
    return record;
  };

  // Every change: busy while it runs, one error key when it fails.
  const act = async (action: () => Promise<void>): Promise<boolean> => {
    if (busyRef.current) return false;
    busyRef.current = true;
    setBusy(true);
    setError('');
    try {
      await action();
      return true;
    } catch {
      if (live.current) setError('settings.plugins.actionFailed');
      return false;
    } finally {
      busyRef.current = false;
      if (live.current) setBusy(false);
    }
  };

  const openDetails = async (name: string) => {
    const mine = ++generation.current;
    setSelected(name);
    setDetails(undefined);
    setDrafts([]);
    setError('');
    try {
      const answer = await pluginDetails(name);
      if (mine !== generation.current) return;
      setDetails(readDetails(answer, market.find((entry) => entry.name === name)));
    } catch {
      if (mine === generation.current) setError('settings.plugins.detailsFailed');
    }
  };

  const backToList = () => {
    generation.current += 1;
    setSelected(undefined);
    setDetails(undefined);
  };

  const install = (source: string, location?: MarketplaceEntry['install']) =>
    act(async () => {
      const record = keep(await pluginInstall(source.trim(), location));
      setPreview(undefined);
      setGitOpen(false);
      setRepository('');
      await openDetails(record.name);
      setTrust('install');
    });

  const addFromFolder = () =>
    act(async () => {
      const chosen = await callFrameworkCommand<unknown>('dialog:open', {
        directory: true,
        multiple: false,
        title: translate('settings.plugins.pickFolder'),
      });
      if (typeof chosen !== 'string' || !chosen) return;
      const record = keep(await pluginInstall(chosen));
      await openDetails(record.name);
      setTrust('install');
    });

  const plugin = installed.find((entry) => entry.name === selected);
  const needle = search.trim().toLowerCase();
  const installedShown = installed.filter((entry) =>
    [entry.displayName, entry.name, entry.description, entry.category, entry.author].join(' ').toLowerCase().includes(needle),
  );
  const marketShown = market.filter((entry) =>
    [entry.displayName, entry.name, entry.description, entry.category].join(' ').toLowerCase().includes(needle),
  );

  const errorLine = error && (
    <div className="flex items-center gap-2 text-body-sm">
      <span role="alert" className="text-error">
        {translate(error)}
      </span>
      <button type="button" className="corvi-settings-link" disabled={busy} onClick={() => (selected ? void openDetails(selected) : load())}>
        {translate('settings.plugins.reload')}
      </button>
    </div>
  );

  const marketRow = (entry: MarketplaceEntry) => {
    const has = installed.some((item) => item.name === entry.name);
    return (
      <li key={entry.name}>
        <button
          type="button"
          className="corvi-settings-row w-full text-left hover:bg-surface-container-high"
          onClick={() => {
            if (has) void openDetails(entry.name);
            else {
              setError('');
              setPreview(entry);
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

  const publicTab = loadingMarket ? (
    loading
  ) : (
    <div className="flex flex-col gap-4 pt-3">
      {marketFailed && (
        <div className="flex items-center gap-2 text-body-sm">
          <span role="alert" className="text-error">
            {translate('settings.plugins.marketFailed')}
          </span>
          <button type="button" className="corvi-settings-link" onClick={load}>
            {translate('settings.action.retry')}
          </button>
        </div>
      )}
      {!marketFailed && rejected > 0 && (
        <p className="text-body-sm text-on-surface-variant" data-testid="plugin-market-rejected">
          {translate('settings.plugins.marketRejected', { count: rejected })}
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

  const personalTab = loadingInstalled ? (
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
                  onClick={() => void openDetails(entry.name)}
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

  const tryPrompt = (prompt: string) => {
    setDraft(prompt);
    setSettingsOpen(false);
  };

  const requiredEnv = [...new Set(details?.servers.flatMap((server) => server.requiredEnv) ?? [])];
  const draftOf = (name: string) => [...drafts].reverse().find(([key]) => key === name)?.[1] ?? '';

  const saveEnv = (event: FormEvent) => {
    event.preventDefault();
    if (!plugin || drafts.length === 0) return;
    void act(async () => {
      for (const { key, value } of envChanges(drafts)) keep(await pluginEnvSet(plugin.name, key, value));
      setDrafts([]);
    });
  };

  const trustPrimary = async () => {
    if (!plugin || !trust) return;
    const ok =
      trust === 'hooks'
        ? await act(async () => void keep(await pluginTrustSet(plugin.name, { hooks: true })))
        : details?.servers.length
          ? await act(async () => void keep(await pluginTrustSet(plugin.name, { mcp: true })))
          : true;
    if (ok) setTrust(undefined);
  };

  const detailsView = selected && (
    <div className="flex flex-col gap-4">
      <nav aria-label={translate('settings.plugins.navigation')} className="flex items-center gap-1 text-body-sm">
        <button type="button" className="corvi-settings-link" disabled={busy} onClick={backToList}>
          {translate('settings.title.plugins')}
        </button>
        <Icon name="chevron_right" className="!text-[16px]" />
        <span className="text-on-surface">{details?.displayName || selected}</span>
      </nav>
      {errorLine}
      {!details ? (
        !error && (
          <p role="status" className="text-body-sm text-on-surface-variant">
            {translate('settings.plugins.loadingDetails')}
          </p>
        )
      ) : (
        <>
          <div className="flex items-start gap-3" data-testid="plugin-details-header">
            <MarketIcon url={market.find((entry) => entry.name === selected)?.iconUrl} large />
            <div className="min-w-0 flex-1">
              <div className="flex items-center gap-2">
                <h3 className="text-headline-sm text-on-surface">{details.displayName || selected}</h3>
                <span className="rounded bg-surface-container-high px-1.5 text-label-sm">
                  {translate(plugin?.sourceKind === 'git' ? 'settings.plugins.gitSource' : 'settings.plugins.localSource')}
                </span>
              </div>
              <p className="text-body-sm text-on-surface-variant">{[plugin?.author, plugin?.description].filter(Boolean).join(' · ')}</p>
            </div>
            <Menu
              label={translate('settings.plugins.manage')}
              trigger={
                <button
                  type="button"
                  className="corvi-settings-button"
                  aria-label={translate('settings.plugins.manage')}
                  disabled={busy || !plugin}
                >
                  <Icon name="settings" className="!text-[18px]" />
                </button>
              }
              items={[
                {
                  key: 'enable',
                  label: translate(plugin?.enabled ? 'settings.plugins.disable' : 'settings.plugins.enable'),
                  onSelect: () => plugin && void act(async () => void keep(await pluginSetEnabled(plugin.name, !plugin.enabled))),
                },
                {
                  key: 'update',
                  label: translate('settings.plugins.update'),
                  onSelect: () =>
                    plugin &&
                    void act(async () => {
                      const record = keep(await pluginUpdate(plugin.name));
                      await openDetails(record.name || plugin.name);
                      setTrust('install');
                    }),
                },
                { key: 'remove', label: translate('settings.plugins.remove'), onSelect: () => setRemoveOpen(true) },
              ]}
            />
            <button
              type="button"
              className="button-primary"
              disabled={busy || !plugin?.enabled}
              onClick={() =>
                tryPrompt(details.prompts[0] ?? translate('settings.plugins.tryPrompt', { name: details.displayName || selected }))
              }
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
                        <span className="text-label-sm">
                          {translate(plugin?.mcpConfirmed ? 'settings.plugins.confirmed' : 'settings.plugins.pending')}
                        </span>
                      </div>
                    </Tooltip>
                  ))}
                  <button
                    type="button"
                    className="corvi-settings-button self-start"
                    disabled={busy || !plugin}
                    onClick={() =>
                      plugin?.mcpConfirmed
                        ? void act(async () => void keep(await pluginTrustSet(plugin.name, { mcp: false })))
                        : setTrust('mcp')
                    }
                  >
                    {translate(plugin?.mcpConfirmed ? 'settings.plugins.revoke' : 'settings.plugins.confirmConnection')}
                  </button>
                </>
              ) : (
                <p className="text-body-sm text-on-surface-variant">{translate('settings.plugins.noSoftware')}</p>
              )}
              {requiredEnv.length > 0 && (
                <form className="flex flex-col gap-2" onSubmit={saveEnv} aria-label={translate('settings.plugins.connectionInfo')}>
                  <h5 className="text-label-md text-on-surface">{translate('settings.plugins.connectionInfo')}</h5>
                  {requiredEnv.map((name) => (
                    <label key={name} className="flex flex-col gap-1 text-body-sm">
                      <span className="font-mono">{name}</span>
                      <input
                        type="password"
                        autoComplete="off"
                        className="h-8 rounded-md border border-outline-variant bg-transparent px-2"
                        placeholder={translate(
                          plugin?.envNames.includes(name) ? 'settings.plugins.savedValue' : 'settings.plugins.enterValue',
                        )}
                        value={draftOf(name)}
                        onChange={(event) => setDrafts([...drafts, [name, event.target.value]])}
                      />
                    </label>
                  ))}
                  <button type="submit" className="corvi-settings-button self-start" disabled={busy || drafts.length === 0}>
                    {translate('settings.plugins.saveConnection')}
                  </button>
                </form>
              )}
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
                  onChange={() =>
                    plugin?.hooksEnabled
                      ? void act(async () => void keep(await pluginTrustSet(plugin.name, { hooks: false })))
                      : setTrust('hooks')
                  }
                />
              </div>
              <HookActions commands={details.hookCommands} />
            </section>
          </div>
          <PluginInformation plugin={plugin} details={details} busy={busy} onVisit={(url) => void act(async () => void (await openInSystemBrowser(url)))} />
          <p className="text-body-sm text-on-surface-variant">{translate('settings.plugins.newConversation')}</p>
        </>
      )}
    </div>
  );

  return (
    <div className="flex flex-col gap-4" data-testid="settings-plugins">
      {selected ? (
        detailsView
      ) : (
        <>
          {errorLine}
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
                { key: 'git', label: translate('settings.plugins.addGit'), onSelect: () => setGitOpen(true) },
                { key: 'local', label: translate('settings.plugins.addLocal'), onSelect: () => void addFromFolder() },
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
                { key: 'refresh', label: translate('settings.plugins.refresh'), disabled: busy || loadingInstalled, onSelect: load },
                { key: 'preferences', label: translate('settings.plugins.preferences'), onSelect: () => setPreferencesOpen(true) },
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

      {preview && (
        <Dialog open busy={busy} onClose={() => setPreview(undefined)} title={preview.displayName} error={error} testId="plugin-preview">
          <div className="flex items-start gap-3">
            <MarketIcon url={preview.iconUrl} large />
            <p className="text-body-md text-on-surface-variant">{preview.description || translate('settings.plugins.noDescription')}</p>
          </div>
          <p className="text-body-sm text-on-surface-variant">{[preview.author, preview.category, preview.version].filter(Boolean).join(' · ')}</p>
          {preview.prompts.map((prompt) => (
            <p key={prompt} className="text-body-sm">
              “{prompt}”
            </p>
          ))}
          <div className="flex justify-end gap-2">
            <button type="button" className="corvi-settings-button" disabled={busy} onClick={() => setPreview(undefined)}>
              {translate('settings.plugins.closeDetails')}
            </button>
            <button type="button" className="button-primary" disabled={busy} onClick={() => void install(preview.install.source, preview.install)}>
              {translate(busy ? 'settings.plugins.installing' : 'settings.plugins.installPlugin')}
            </button>
          </div>
        </Dialog>
      )}

      {gitOpen && (
        <Dialog open busy={busy} onClose={() => setGitOpen(false)} title={translate('settings.plugins.addGit')} error={error} testId="plugin-git">
          <form
            className="flex flex-col gap-3"
            onSubmit={(event) => {
              event.preventDefault();
              if (repository.trim()) void install(repository);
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
              <button type="button" className="corvi-settings-button" disabled={busy} onClick={() => setGitOpen(false)}>
                {translate('common.cancel')}
              </button>
              <button type="submit" className="button-primary" disabled={busy || !repository.trim()}>
                {translate('settings.plugins.addPlugin')}
              </button>
            </div>
          </form>
        </Dialog>
      )}

      {trust && plugin && details && (
        <Dialog
          open
          busy={busy}
          onClose={() => setTrust(undefined)}
          title={translate(trust === 'hooks' ? 'settings.plugins.confirmHooks' : 'settings.plugins.confirmPermissions')}
          error={error}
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
            <button type="button" className="corvi-settings-button" disabled={busy} onClick={() => setTrust(undefined)}>
              {translate('settings.plugins.notNow')}
            </button>
            <button type="button" className="button-primary" disabled={busy} onClick={() => void trustPrimary()}>
              {translate(
                trust === 'hooks'
                  ? 'settings.plugins.allowHooks'
                  : details.servers.length
                    ? 'settings.plugins.allowConnection'
                    : 'settings.plugins.done',
              )}
            </button>
          </div>
        </Dialog>
      )}

      {preferencesOpen && (
        <Dialog open busy={busy} onClose={() => setPreferencesOpen(false)} title={translate('settings.plugins.preferences')} error={error} testId="plugin-preferences">
          <p className="text-body-sm text-on-surface-variant">{translate('settings.plugins.preferencesHint')}</p>
          {installed.length ? (
            installed.map((entry) => (
              <div key={entry.name} className="flex items-center gap-2 text-body-md">
                <span className="flex-1">{entry.displayName || entry.name}</span>
                <Switch
                  checked={entry.enabled}
                  disabled={busy}
                  label={translate('settings.plugins.enableName', { name: entry.displayName || entry.name })}
                  onChange={() => void act(async () => void keep(await pluginSetEnabled(entry.name, !entry.enabled)))}
                />
              </div>
            ))
          ) : (
            <p className="text-body-sm text-on-surface-variant">{translate('settings.plugins.noInstalled')}</p>
          )}
          <div className="flex justify-end">
            <button type="button" className="button-primary" disabled={busy} onClick={() => setPreferencesOpen(false)}>
              {translate('settings.plugins.done')}
            </button>
          </div>
        </Dialog>
      )}

      {removeOpen && plugin && (
        <Dialog open busy={busy} onClose={() => setRemoveOpen(false)} title={translate('settings.plugins.removeTitle')} error={error} testId="plugin-remove">
          <p className="text-body-sm text-on-surface-variant">{translate('settings.plugins.removeHint')}</p>
          <div className="flex justify-end gap-2">
            <button type="button" className="corvi-settings-button" disabled={busy} onClick={() => setRemoveOpen(false)}>
              {translate('common.cancel')}
            </button>
            <button
              type="button"
              className="corvi-settings-button corvi-settings-button-danger"
              disabled={busy}
              onClick={async () => {
                const ok = await act(async () => {
                  await pluginRemove(plugin.name);
                  setInstalled((current) => current.filter((entry) => entry.name !== plugin.name));
                });
                if (ok) {
                  setRemoveOpen(false);
                  backToList();
                }
              }}
            >
              {translate('settings.plugins.confirmRemove')}
            </button>
          </div>
        </Dialog>
      )}
    </div>
  );
}

function PluginInformation({
  plugin,
  details,
  busy,
  onVisit,
}: {
  plugin: PluginRecord | undefined;
  details: Details;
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

function HookActions({ commands }: { commands: string[] }) {
  const translate = useTranslate();
  if (commands.length === 0) return <p className="text-body-sm text-on-surface-variant">{translate('settings.plugins.noHooks')}</p>;
  return (
    <ul className="flex flex-col gap-1 text-body-sm">
      {commands.map((command, index) => (
        <li key={`${index}-${command}`}>
          {command ? <code className="font-mono text-label-sm">{command}</code> : translate('settings.plugins.promptAction')}
        </li>
      ))}
    </ul>
  );
}


// The plugin page's model: the installed plugins and the marketplace as the
// native side answers them, one plugin's details, and every change the page
// makes. A change runs alone (busy while it runs, one error key when it
// fails); an install or an update always ends in the trust dialog, so nothing
// a plugin connects or runs is allowed before the user says so.
import { useCallback, useEffect, useRef, useState } from 'react';
import { isObject } from '../conversation/values';
import { openInSystemBrowser } from '../foundation/browser';
import { callFrameworkCommand } from '../foundation/commands';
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
import { connectionFor } from '../stores/settings';
import { workspaceApi } from '../stores/workspace';
import { envChanges, type MarketplaceEntry, type PluginServer, readMarketplace } from './pluginMarketplace';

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

export interface PluginDetails {
  displayName: string;
  category: string;
  homepage: string;
  commandCount: number;
  prompts: string[];
  skills: { name: string; displayName: string; description: string }[];
  servers: (PluginServer & { requiredEnv: string[] })[];
  hookCommands: string[];
}

export function readDetails(value: unknown, market: MarketplaceEntry | undefined): PluginDetails {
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

// What the trust dialog asks for: everything after an install or update, or
// one of the two grants on its own.
export type TrustMode = 'install' | 'mcp' | 'hooks';
export type PluginErrorKey = '' | 'settings.plugins.loadFailed' | 'settings.plugins.detailsFailed' | 'settings.plugins.actionFailed';

// The marketplace needs no sign-in: its connection carries no tokens.
function marketplaceConfig() {
  const { baseUrl, installationId, modelId } = connectionFor(workspaceApi.getState().settings, {});
  return { baseUrl, installationId, modelId };
}

export function usePluginsModel() {
  const [installed, setInstalled] = useState<PluginRecord[]>([]);
  const [market, setMarket] = useState<MarketplaceEntry[]>([]);
  const [rejected, setRejected] = useState(0);
  const [marketFailed, setMarketFailed] = useState(false);
  const [loadingInstalled, setLoadingInstalled] = useState(true);
  const [loadingMarket, setLoadingMarket] = useState(true);
  const [error, setError] = useState<PluginErrorKey>('');
  const [busy, setBusy] = useState(false);
  const busyRef = useRef(false);
  const [selected, setSelected] = useState<string>();
  const [details, setDetails] = useState<PluginDetails>();
  const [trust, setTrust] = useState<TrustMode>();
  const generation = useRef(0);
  const live = useRef(true);
  const plugin = installed.find((entry) => entry.name === selected);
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

  // A new or changed plugin: its details, then the trust dialog over them.
  const review = async (answer: unknown, fallbackName = '') => {
    const record = keep(answer);
    await openDetails(record.name || fallbackName);
    setTrust('install');
  };

  // `onInstalled` closes the dialog the install came from before the details open.
  const install = (source: string, location: MarketplaceEntry['install'] | undefined, onInstalled: () => void) =>
    act(async () => {
      const answer = await pluginInstall(source.trim(), location);
      onInstalled();
      await review(answer);
    });

  const addFromFolder = (title: string) =>
    act(async () => {
      const chosen = await callFrameworkCommand<unknown>('dialog:open', { directory: true, multiple: false, title });
      if (typeof chosen !== 'string' || !chosen) return;
      await review(await pluginInstall(chosen));
    });

  const update = (name: string) => act(async () => review(await pluginUpdate(name), name));
  const setEnabled = (name: string, enabled: boolean) => act(async () => void keep(await pluginSetEnabled(name, enabled)));
  const grant = (name: string, grants: { mcp: boolean } | { hooks: boolean }) =>
    act(async () => void keep(await pluginTrustSet(name, grants)));

  // The trust dialog's primary button: the grant it asked for, if any.
  const confirmTrust = async () => {
    if (!plugin || !trust) return;
    const ok =
      trust === 'hooks'
        ? await grant(plugin.name, { hooks: true })
        : details?.servers.length
          ? await grant(plugin.name, { mcp: true })
          : true;
    if (ok) setTrust(undefined);
  };

  // Edited connection values in edit order, one call per changed name.
  const saveEnv = (name: string, drafts: [string, string][]) =>
    act(async () => {
      for (const { key, value } of envChanges(drafts)) keep(await pluginEnvSet(name, key, value));
    });

  const remove = async (name: string) => {
    const ok = await act(async () => {
      await pluginRemove(name);
      setInstalled((current) => current.filter((entry) => entry.name !== name));
    });
    if (ok) backToList();
    return ok;
  };

  const visit = (url: string) => act(async () => void (await openInSystemBrowser(url)));

  return {
    installed,
    market,
    rejected,
    marketFailed,
    loadingInstalled,
    loadingMarket,
    error,
    clearError: () => setError(''),
    busy,
    selected,
    details,
    plugin,
    trust,
    askTrust: setTrust,
    confirmTrust,
    load,
    openDetails,
    backToList,
    install,
    addFromFolder,
    update,
    setEnabled,
    grant,
    saveEnv,
    remove,
    visit,
  };
}

export type PluginsModel = ReturnType<typeof usePluginsModel>;

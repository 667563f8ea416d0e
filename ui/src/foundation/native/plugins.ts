// Agent plugins: the installed list, one plugin's details, install, update,
// removal, and its switches, trust grants and connection values.
import { callCommand } from '../commands';
import { whenHost } from './host';

export const pluginList = () => whenHost(() => callCommand('plugin_list'));
export const pluginDetails = (name: string) => whenHost(() => callCommand('plugin_details', { name }));
export const pluginInstall = (source: string, location?: unknown) =>
  whenHost(() => callCommand('plugin_install', location === undefined ? { source } : { source, location }));
export const pluginUpdate = (name: string) => whenHost(() => callCommand('plugin_update', { name }));
export const pluginRemove = (name: string) => whenHost(() => callCommand('plugin_remove', { name }));
export const pluginSetEnabled = (name: string, enabled: boolean) =>
  whenHost(() => callCommand('plugin_set_enabled', { name, enabled }));
export const pluginTrustSet = (name: string, trust: { mcp: boolean } | { hooks: boolean }) =>
  whenHost(() => callCommand('plugin_trust_set', { name, ...trust }));
export const pluginEnvSet = (name: string, key: string, value: string | null) =>
  whenHost(() => callCommand('plugin_env_set', { name, key, value }));

// The plugin marketplace manifest as the plugin page reads it: the manifest
// check, then each entry on its own, so a bad entry is skipped and never
// reaches an install. Also how a plugin's software connection is shown.
import { isObject, type JsonObject } from '../conversation/values';

export interface MarketplaceInstall {
  source: string;
  expectedName: string;
  pluginPath?: string;
  gitRef?: string;
  gitSha?: string;
}

export interface MarketplaceEntry {
  name: string;
  displayName: string;
  description: string;
  category: string;
  author: string;
  version: string;
  iconUrl?: string;
  prompts: string[];
  hot: boolean;
  isNew: boolean;
  install: MarketplaceInstall;
}

export interface Marketplace {
  entries: MarketplaceEntry[];
  rejected: number;
}

const text = (value: unknown) => (typeof value === 'string' ? value : '');
// Control characters: C0, DEL and C1.
const CONTROL = /[\u0000-\u001f\u007f-\u009f]/;
const SPACE_OR_CONTROL = /[\s\u0000-\u001f\u007f-\u009f]/;
const MANIFEST_NAME = /^[A-Za-z0-9][A-Za-z0-9._-]*$/;
const PLUGIN_NAME = /^[a-z][a-z0-9-]{0,127}$/;
const SSH_SHORT = /^git@[A-Za-z0-9.-]+:[A-Za-z0-9_./-]+$/;
const GITHUB_PART = /^[A-Za-z0-9_.-]+$/;

export function pluginPath(value: string): string {
  const path = value.trim().replace(/^\.\//, '');
  const segments = path.split('/');
  if (
    !path ||
    path.startsWith('/') ||
    path.includes('\\') ||
    path.includes(':') ||
    CONTROL.test(path) ||
    segments.some((segment) => segment === '' || segment === '.' || segment === '..')
  )
    throw new Error('Invalid plugin path');
  return path;
}

export function repositoryAddress(value: string): string {
  const address = value.trim();
  if (!address || SPACE_OR_CONTROL.test(address)) throw new Error('Invalid plugin repository');
  if (SSH_SHORT.test(address)) return address;
  let url: URL;
  try {
    url = new URL(address);
  } catch {
    throw new Error('Invalid plugin repository');
  }
  const scheme = url.protocol.replace(/:$/, '');
  if (
    (scheme !== 'https' && scheme !== 'ssh') ||
    url.password ||
    url.search ||
    url.hash ||
    address.includes('?') ||
    address.includes('#') ||
    (scheme === 'https' && url.username)
  )
    throw new Error('Invalid plugin repository');
  return address;
}

export function githubCloneAddress(value: string): string {
  const parts = value.trim().split('/');
  if (parts.length !== 2 || parts.some((part) => !GITHUB_PART.test(part) || part === '.' || part === '..'))
    throw new Error('Invalid GitHub repository');
  return `https://github.com/${parts[0]}/${parts[1]}.git`;
}

function gitRef(value: unknown): string {
  const ref = text(value).trim();
  if (!ref || ref.startsWith('-') || SPACE_OR_CONTROL.test(ref)) throw new Error('Invalid git ref');
  return ref;
}

function gitSha(value: unknown): string {
  const sha = text(value);
  if (!/^[0-9a-fA-F]{40}$/.test(sha)) throw new Error('Invalid git sha');
  return sha;
}

function iconUrl(value: string): string {
  let url: URL;
  try {
    url = new URL(value);
  } catch {
    throw new Error('Invalid icon URL');
  }
  if (url.protocol !== 'https:') throw new Error('Invalid icon URL');
  return value;
}

function installOf(entry: JsonObject, name: string, manifest: JsonObject): MarketplaceInstall {
  const source = entry.source;
  if (typeof source === 'string') {
    const corvi = isObject(manifest.corvi) ? manifest.corvi : {};
    const repository = repositoryAddress(text(corvi.repository));
    const root = isObject(manifest.metadata) ? text(manifest.metadata.pluginRoot) : '';
    if (source === '.' || source === './') return { source: repository, expectedName: name };
    const path = source.startsWith('./') || !root ? source : `${root}/${source}`;
    return { source: repository, expectedName: name, pluginPath: pluginPath(path) };
  }
  if (!isObject(source)) throw new Error('Unsupported plugin source');
  const kind = text(source.source);
  const url = text(source.url);
  let address: string;
  if (kind === 'github') address = githubCloneAddress(text(source.repo));
  else if (kind === 'url') address = repositoryAddress(url);
  else if (kind === 'git-subdir') {
    const shortForm = !url.includes(':') && url.trim().split('/').length === 2;
    address = shortForm ? githubCloneAddress(url) : repositoryAddress(url);
  } else throw new Error('Unsupported plugin source');
  const install: MarketplaceInstall = { source: address, expectedName: name };
  if (source.path !== undefined) install.pluginPath = pluginPath(text(source.path));
  else if (kind === 'git-subdir') throw new Error('Missing plugin path');
  if (source.ref !== undefined) install.gitRef = gitRef(source.ref);
  if (source.sha !== undefined) install.gitSha = gitSha(source.sha);
  return install;
}

function readEntry(entry: unknown, manifest: JsonObject, taken: ReadonlySet<string>): MarketplaceEntry {
  if (!isObject(entry)) throw new Error('Invalid plugin entry');
  const name = text(entry.name).trim();
  if (name === 'corvi' || !PLUGIN_NAME.test(name) || taken.has(name)) throw new Error('Invalid plugin name');
  const install = installOf(entry, name, manifest);
  const corvi = isObject(entry.corvi) ? entry.corvi : {};
  const presented = (field: string) => text(corvi[field] ?? entry[field]);
  const icon = text(corvi.iconUrl).trim();
  return {
    name,
    displayName: presented('displayName').trim() || name,
    description: text(entry.description),
    category: presented('category'),
    author: isObject(entry.author) ? text(entry.author.name) : '',
    version: text(entry.version),
    ...(icon ? { iconUrl: iconUrl(icon) } : {}),
    prompts: (Array.isArray(corvi.prompts) ? corvi.prompts : [])
      .filter((prompt): prompt is string => typeof prompt === 'string' && prompt.trim() !== '')
      .slice(0, 3),
    hot: corvi.hot === true,
    isNew: corvi.isNew === true,
    install,
  };
}

// The manifest (an object or its JSON text) as entries; a manifest that does
// not validate fails as a whole, a bad entry is skipped and counted.
export function readMarketplace(answer: unknown): Marketplace {
  let manifest: unknown = answer;
  if (typeof answer === 'string') {
    try {
      manifest = JSON.parse(answer);
    } catch {
      throw new Error('Invalid marketplace manifest');
    }
  }
  const name = isObject(manifest) ? text(manifest.name).trim() : '';
  if (
    !isObject(manifest) ||
    !MANIFEST_NAME.test(name) ||
    name.includes('..') ||
    !isObject(manifest.owner) ||
    !text(manifest.owner.name).trim() ||
    !Array.isArray(manifest.plugins)
  )
    throw new Error('Invalid marketplace manifest');
  const entries: MarketplaceEntry[] = [];
  const taken = new Set<string>();
  let rejected = 0;
  for (const entry of manifest.plugins) {
    try {
      const parsed = readEntry(entry, manifest, taken);
      taken.add(parsed.name);
      entries.push(parsed);
    } catch {
      rejected += 1;
    }
  }
  return { entries, rejected };
}

// ---- software connections ------------------------------------------------------

export const SOFTWARE_ICONS = [
  'adobeaftereffects',
  'adobeillustrator',
  'adobephotoshop',
  'adobepremierepro',
  'blender',
  'cinema4d',
  'davinciresolve',
  'figma',
] as const;
export type SoftwareIcon = (typeof SOFTWARE_ICONS)[number];

export interface PluginServer {
  name?: string;
  software?: string;
  command?: string;
  args?: string[];
  url?: string;
}

export function serverCommandLine(server: PluginServer): string {
  if (!server.command) return server.url ?? '';
  return [server.command, ...(server.args ?? []).map((arg) => (/\s/.test(arg) ? JSON.stringify(arg) : arg))].join(' ');
}

const reduced = (value: string | undefined) => (value ?? '').toLowerCase().replace(/[^a-z0-9]/g, '');

// The built-in icon of the software a connection reaches, if one matches.
export function softwareIcon(server: PluginServer): SoftwareIcon | undefined {
  const file = (server.command ?? '').split(/[/\\]/).pop()?.replace(/\.(exe|cmd|bat)$/i, '');
  const names = new Set([reduced(server.software), reduced(server.name), reduced(file)]);
  return SOFTWARE_ICONS.find((icon) => names.has(icon));
}

// The connection values to send: each edited name once, in the order first
// edited, with its text, or null for a field that was emptied.
export function envChanges(edits: readonly [string, string][]): { key: string; value: string | null }[] {
  const order: string[] = [];
  const latest = new Map<string, string>();
  for (const [key, value] of edits) {
    if (!latest.has(key)) order.push(key);
    latest.set(key, value);
  }
  return order.map((key) => ({ key, value: latest.get(key) ? (latest.get(key) as string) : null }));
}

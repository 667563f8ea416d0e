// The Dock: the user's After Effects script buttons, kept as one JSON memory
// file per account. Validation, normalisation and the three-way merge.
import { codePoints, isObject, type JsonObject } from '../conversation/values';

export interface DockButton {
  id: string;
  name: string;
  icon: { type: 'text'; text: string } | { type: 'svg'; svg: string };
  action: { type: 'jsx' | 'expression'; code: string };
  createdAt: string;
  updatedAt: string;
}

export interface Dock {
  version: 1;
  updatedAt: string;
  buttons: DockButton[];
}

const KIB = 1024;
const MAX_DOCK_BYTES = 1024 * KIB;
const MAX_SVG_BYTES = 4 * KIB;
const MAX_CODE_BYTES = 64 * KIB;
const MAX_NAME_CHARS = 12;
const MAX_ICON_CHARS = 2;
export const EPOCH = '1970-01-01T00:00:00.000Z';

export const utf8Bytes = (value: string) => new TextEncoder().encode(value).length;
const nonBlank = (value: unknown): value is string => typeof value === 'string' && value.trim() !== '';

export function isDockTime(value: unknown): value is string {
  return typeof value === 'string' && /^\d{4}-\d{2}-\d{2}T/.test(value) && !Number.isNaN(Date.parse(value));
}

export function emptyDock(): Dock {
  return { version: 1, updatedAt: EPOCH, buttons: [] };
}

export const dockText = (dock: Dock) => JSON.stringify(dock, null, 2);

function parseIcon(value: unknown): DockButton['icon'] {
  if (isObject(value)) {
    if (value.type === 'text' && nonBlank(value.text) && codePoints(value.text).length <= MAX_ICON_CHARS)
      return { type: 'text', text: value.text };
    if (value.type === 'svg' && nonBlank(value.svg) && utf8Bytes(value.svg) <= MAX_SVG_BYTES)
      return { type: 'svg', svg: value.svg };
  }
  throw new Error('Invalid Dock icon');
}

function parseButton(value: unknown, seen: Set<string>): DockButton {
  const raw = isObject(value) ? value : {};
  const action = isObject(raw.action) ? raw.action : undefined;
  const valid =
    nonBlank(raw.id) &&
    !seen.has(raw.id) &&
    nonBlank(raw.name) &&
    codePoints(raw.name).length <= MAX_NAME_CHARS &&
    isDockTime(raw.createdAt) &&
    isDockTime(raw.updatedAt) &&
    isObject(raw.icon) &&
    action !== undefined &&
    (action.type === 'jsx' || action.type === 'expression') &&
    nonBlank(action.code) &&
    utf8Bytes(action.code) <= MAX_CODE_BYTES;
  if (!valid) throw new Error('Invalid Dock button');
  seen.add(raw.id as string);
  return {
    id: raw.id as string,
    name: raw.name as string,
    icon: parseIcon(raw.icon),
    action: { type: action.type as 'jsx' | 'expression', code: action.code as string },
    createdAt: raw.createdAt as string,
    updatedAt: raw.updatedAt as string,
  };
}

export function parseDock(text: string): Dock {
  if (utf8Bytes(text) > MAX_DOCK_BYTES) throw new Error('Dock exceeds 1 MiB');
  const raw: unknown = JSON.parse(text);
  if (isObject(raw) && Object.keys(raw).length === 0) return emptyDock();
  if (!isObject(raw) || raw.version !== 1 || !isDockTime(raw.updatedAt) || !Array.isArray(raw.buttons))
    throw new Error('Invalid Dock');
  const seen = new Set<string>();
  return { version: 1, updatedAt: raw.updatedAt, buttons: raw.buttons.map((button) => parseButton(button, seen)) };
}

const same = (a: unknown, b: unknown) => JSON.stringify(a) === JSON.stringify(b);
const latest = (...times: string[]) => times.reduce((a, b) => (Date.parse(b) > Date.parse(a) ? b : a));

// A deletion on either side wins; otherwise a local change wins over a remote one.
export function mergeDock(base: string | null | undefined, local: string, remote: string): string {
  const baseDock = base == null ? emptyDock() : parseDock(base);
  const localDock = parseDock(local);
  const remoteDock = parseDock(remote);
  const index = (dock: Dock) => new Map(dock.buttons.map((button) => [button.id, button]));
  const [inBase, inLocal, inRemote] = [index(baseDock), index(localDock), index(remoteDock)];
  const localIds = localDock.buttons.map((button) => button.id);
  const baseIds = baseDock.buttons.map((button) => button.id);
  const order = same(localIds, baseIds)
    ? [...remoteDock.buttons, ...localDock.buttons]
    : [...localDock.buttons, ...remoteDock.buttons];
  const buttons: DockButton[] = [];
  const visited = new Set<string>();
  for (const { id } of order) {
    if (visited.has(id)) continue;
    visited.add(id);
    const [was, mine, theirs] = [inBase.get(id), inLocal.get(id), inRemote.get(id)];
    if (was && (!mine || !theirs)) continue;
    const chosen = mine && !same(mine, was) ? mine : (theirs ?? mine);
    if (chosen) buttons.push(chosen);
  }
  const merged: JsonObject = {
    version: 1,
    updatedAt: latest(baseDock.updatedAt, localDock.updatedAt, remoteDock.updatedAt),
    buttons,
  };
  return dockText(parseDock(JSON.stringify(merged)));
}

// Account memory sync: the profile, the Dock and the memory notes of the
// signed-in account are merged three ways with their copies on Corvi-Server
// and written to both sides, each write guarded by what it was based on.
import { isObject, type JsonObject } from '../conversation/values';
import { emitWindowEvent, isDesktopHost, listenWindowEvent, type Unlisten } from '../foundation/commands';
import { type BackendCommandConfig, currentConnection } from '../foundation/connection';
import {
  dockMirrorReconcile,
  memoryRequest,
  memorySyncCommit,
  memorySyncSnapshot,
  setMemorySyncHooks,
} from '../foundation/native';
import { AUTH_CHANGED, getCurrentUser } from '../session/store';
import { dockText, emptyDock, mergeDock, parseDock, utf8Bytes } from './dock';
import { mergeLines, splitLines } from './lineMerge';

export const LOCAL_ACCOUNT_ID = '__local__';
export const MEMORY_CHANGED = 'corvi-memory-changed';
export const MEMORY_SYNCED = 'corvi-memory-synced';
export const SYNC_INTERVAL_MS = 60_000;
const MAX_NOTE_NAME_BYTES = 512;
const MAX_CONTENT_BYTES = 1024 * 1024;
const MAX_PROFILE_CHARS = 2000;
const DOCK_NEEDS_DESKTOP = '请在 Corvi 中修改按钮。';
const DOCK_CHANGED = '按钮已变更，请重新查看。';
const ACCOUNT_CHANGED = 'Account changed';

// ---- names and kinds -------------------------------------------------------

const NOTE_PREFIX = 'memory/';
const KIND_PREFIX = 'memory-';

export function kindForName(name: string): string {
  if (name === 'profile' || name === 'dock') return name;
  if (name.startsWith(NOTE_PREFIX)) {
    const bytes = new TextEncoder().encode(name.slice(NOTE_PREFIX.length));
    if (bytes.length >= 1 && bytes.length <= MAX_NOTE_NAME_BYTES)
      return KIND_PREFIX + [...bytes].map((byte) => byte.toString(16).padStart(2, '0')).join('');
  }
  throw new Error('Invalid memory name');
}

export function nameForKind(kind: string): string {
  if (kind === 'profile' || kind === 'dock') return kind;
  const hex = kind.startsWith(KIND_PREFIX) ? kind.slice(KIND_PREFIX.length) : '';
  if (!/^(?:[0-9a-f]{2}){1,512}$/.test(hex)) throw new Error('Invalid memory kind');
  const bytes = Uint8Array.from(hex.match(/../g) ?? [], (pair) => Number.parseInt(pair, 16));
  return NOTE_PREFIX + new TextDecoder('utf-8', { fatal: true }).decode(bytes);
}

// ---- merging ----------------------------------------------------------------

const profileText = (content: string | null | undefined): string => {
  if (content == null) return '';
  const parsed: unknown = JSON.parse(content);
  return isObject(parsed) && typeof parsed.text === 'string' ? parsed.text : '';
};
const profileContent = (text: string) => JSON.stringify({ text });

// A note's leading front matter: "---", any lines, "---".
function splitFrontMatter(text: string): { head: string | undefined; body: string } {
  const lines = splitLines(text);
  if (lines[0] !== '---') return { head: undefined, body: text };
  const end = lines.indexOf('---', 1);
  if (end < 0) return { head: undefined, body: text };
  return { head: lines.slice(0, end + 1).join('\n'), body: lines.slice(end + 1).join('\n') };
}

export function mergeMemoryContent(name: string, base: string | null | undefined, local: string, remote: string): string {
  if (name === 'dock') return mergeDock(base, local, remote);
  if (name === 'profile') return profileContent(mergeLines(base == null ? null : profileText(base), profileText(local), profileText(remote)));
  const [b, l, r] = [base == null ? undefined : splitFrontMatter(base), splitFrontMatter(local), splitFrontMatter(remote)];
  const head = l.head ?? r.head;
  const body = mergeLines(b?.body, l.body, r.body);
  return head === undefined ? body : body === '' ? head : `${head}\n${body}`;
}

// ---- the local and server sides ---------------------------------------------

interface SyncItem {
  name: string;
  version: number;
  base: string | null;
}

interface SyncState {
  format: 2;
  items: Record<string, SyncItem>;
}

interface Snapshot {
  files: Record<string, string>;
  rawState: unknown;
  state: SyncState;
  deletions: Record<string, number>;
}

interface ServerItem {
  kind: string;
  version: number;
  content: string | null;
}

function syncStateOf(value: unknown): SyncState {
  if (!isObject(value) || value.format !== 2 || !isObject(value.items)) return { format: 2, items: {} };
  return { format: 2, items: value.items as Record<string, SyncItem> };
}

async function snapshotOf(accountId: string): Promise<Snapshot> {
  const answer = await memorySyncSnapshot(accountId);
  const raw = isObject(answer) ? answer : {};
  const files = Object.fromEntries(
    Object.entries(isObject(raw.files) ? raw.files : {}).filter(([, content]) => typeof content === 'string'),
  ) as Record<string, string>;
  const deletions = Object.fromEntries(
    Object.entries(isObject(raw.deletions) ? raw.deletions : {}).filter(([, at]) => typeof at === 'number'),
  ) as Record<string, number>;
  return { files, rawState: raw.state ?? null, state: syncStateOf(raw.state), deletions };
}

function serverItemOf(value: unknown, kind: string): ServerItem {
  if (
    !isObject(value) ||
    value.kind !== kind ||
    !Number.isSafeInteger(value.version) ||
    (value.version as number) < 0 ||
    !(value.content === null || value.content === undefined || typeof value.content === 'string')
  )
    throw new Error('Invalid memory response');
  return { kind, version: value.version as number, content: (value.content as string | null | undefined) ?? null };
}

async function serverKinds(config: BackendCommandConfig): Promise<string[]> {
  const listing = await memoryRequest(config, 'GET');
  if (!isObject(listing) || !Array.isArray(listing.data)) throw new Error('Invalid memory listing');
  return listing.data.map((item) => {
    if (!isObject(item) || typeof item.kind !== 'string') throw new Error('Invalid memory listing');
    return item.kind;
  });
}

// The server keeps the profile as plain text; locally it is JSON {text}.
const toLocal = (name: string, content: string | null) =>
  content === null || name !== 'profile' ? content : profileContent(content);
const toServer = (name: string, content: string) => (name === 'profile' ? profileText(content) : content);

// ---- one pass ---------------------------------------------------------------

interface Pass {
  userId: string;
  config: BackendCommandConfig;
}

function ensureSameUser(pass: Pass): void {
  if (getCurrentUser()?.id !== pass.userId) throw new Error(ACCOUNT_CHANGED);
}

async function commit(accountId: string, request: JsonObject): Promise<void> {
  await memorySyncCommit(accountId, request);
}

async function syncName(pass: Pass, name: string): Promise<void> {
  const kind = kindForName(name);
  ensureSameUser(pass);
  const snapshot = await snapshotOf(pass.userId);
  const item = snapshot.state.items[kind] as SyncItem | undefined;
  const local = snapshot.files[name] ?? null;
  ensureSameUser(pass);
  const remote = serverItemOf(await memoryRequest(pass.config, 'GET', kind), kind);
  const remoteLocal = toLocal(name, remote.content);
  const noteName = name.startsWith(NOTE_PREFIX) ? name.slice(NOTE_PREFIX.length) : undefined;
  const deletionAt = noteName === undefined ? undefined : snapshot.deletions[noteName];
  const deletedLocally = deletionAt !== undefined || (local === null && item?.base != null);
  const base = item?.base ?? null;
  const remoteUnchanged = item !== undefined && remote.version === item.version;

  let result: string | null;
  if (name === 'dock') {
    for (const text of [base, local, remoteLocal]) if (text !== null) parseDock(text);
    if (item && local === base) result = remoteLocal ?? '{}';
    else if (remoteUnchanged) result = local ?? '{}';
    else result = mergeDock(base, local ?? '{}', remoteLocal ?? '{}');
    result = dockText(parseDock(result));
  } else if (deletedLocally || (remote.content === null && remote.version > (item?.version ?? 0))) {
    result = null;
  } else if (item && local === base) {
    result = remoteLocal;
  } else if (remoteUnchanged || remoteLocal === null) {
    result = local;
  } else if (local === null) {
    result = remoteLocal;
  } else {
    result = mergeMemoryContent(name, base, local, remoteLocal);
  }
  if (result !== null && (utf8Bytes(result) > MAX_CONTENT_BYTES || (name === 'profile' && [...profileText(result)].length > MAX_PROFILE_CHARS)))
    throw new Error('Memory exceeds local limits');

  let written = remote;
  if (result !== remoteLocal || (result === null && deletedLocally && remote.version === 0)) {
    ensureSameUser(pass);
    const body = result === null ? { version: remote.version } : { version: remote.version, content: toServer(name, result) };
    written = serverItemOf(await memoryRequest(pass.config, result === null ? 'DELETE' : 'PUT', kind, body), kind);
  }
  if (name === 'dock') {
    if (written.content === null) throw new Error('Invalid Dock response');
    parseDock(written.content);
  }
  const content = toLocal(name, written.content);
  const nextItem: SyncItem = { name, version: written.version, base: content };
  const unchanged = content === local && JSON.stringify(item) === JSON.stringify(nextItem) && deletionAt === undefined;
  if (unchanged) return;
  ensureSameUser(pass);
  await commit(pass.userId, {
    expectedState: snapshot.rawState,
    state: { format: 2, items: { ...snapshot.state.items, [kind]: nextItem } },
    name,
    expectedContent: local,
    content,
    ...(deletionAt !== undefined ? { ackName: noteName, ackTimestamp: deletionAt } : {}),
  });
  if (content !== local && getCurrentUser()?.id === pass.userId) window.dispatchEvent(new Event(MEMORY_SYNCED));
}

async function syncWithServer(pass: Pass): Promise<void> {
  const kinds = await serverKinds(pass.config);
  const snapshot = await snapshotOf(pass.userId);
  const names = new Set<string>();
  for (const kind of kinds) names.add(nameForKind(kind));
  for (const name of Object.keys(snapshot.files)) names.add(name);
  for (const item of Object.values(snapshot.state.items)) if (typeof item?.name === 'string') names.add(item.name);
  for (const note of Object.keys(snapshot.deletions)) names.add(NOTE_PREFIX + note);
  let failed = false;
  for (const name of names) {
    try {
      await syncName(pass, name);
    } catch (error) {
      if (error instanceof Error && error.message === ACCOUNT_CHANGED) throw error;
      failed = true;
    }
  }
  if (failed) throw new Error('Memory will retry');
}

async function onePass(): Promise<void> {
  for (;;) {
    const accountId = getCurrentUser()?.id ?? LOCAL_ACCOUNT_ID;
    await dockMirrorReconcile(accountId).catch(() => {});
    if ((getCurrentUser()?.id ?? LOCAL_ACCOUNT_ID) !== accountId) continue;
    if (accountId === LOCAL_ACCOUNT_ID) return;
    await syncWithServer({ userId: accountId, config: currentConnection() });
    return;
  }
}

let running: Promise<void> | undefined;
let rerun = false;

// Calls during a pass share it and cause exactly one more pass after it.
export function syncMemory(): Promise<void> {
  if (!isDesktopHost()) return Promise.resolve();
  if (running) {
    rerun = true;
    return running;
  }
  running = (async () => {
    do {
      rerun = false;
      await onePass().catch(() => {});
    } while (rerun);
  })().finally(() => {
    running = undefined;
  });
  return running;
}

setMemorySyncHooks({ startPass: syncMemory, waitForPass: () => running ?? syncMemory() });

export function startMemorySync(intervalMs = SYNC_INTERVAL_MS): () => void {
  const trigger = () => void syncMemory();
  const onAuth = () => {
    void dockMirrorReconcile(getCurrentUser()?.id ?? LOCAL_ACCOUNT_ID)
      .catch(() => {})
      .then(trigger);
  };
  let stopped = false;
  let unlisten: Unlisten | undefined;
  trigger();
  const timer = setInterval(trigger, intervalMs);
  window.addEventListener('online', trigger);
  window.addEventListener('focus', trigger);
  window.addEventListener(AUTH_CHANGED, onAuth);
  listenWindowEvent(MEMORY_CHANGED, trigger)
    .then((stop) => (stopped ? stop() : (unlisten = stop)))
    .catch(() => {});
  return () => {
    stopped = true;
    clearInterval(timer);
    window.removeEventListener('online', trigger);
    window.removeEventListener('focus', trigger);
    window.removeEventListener(AUTH_CHANGED, onAuth);
    unlisten?.();
  };
}

// ---- placeholder memory -------------------------------------------------------

// What was written while nobody was signed in stays under the placeholder
// until the signed-in user chooses to keep it; then it is merged into their
// account and removed from the placeholder.
export async function keepPlaceholderMemory(): Promise<void> {
  const userId = getCurrentUser()?.id;
  if (!isDesktopHost() || !userId) return;
  const placeholder = await snapshotOf(LOCAL_ACCOUNT_ID);
  for (const [name, content] of Object.entries(placeholder.files)) {
    if (name === 'dock' && parseDock(content).buttons.length === 0) continue;
    if (getCurrentUser()?.id !== userId) throw new Error(ACCOUNT_CHANGED);
    const account = await snapshotOf(userId);
    const existing = account.files[name];
    const merged =
      existing === undefined
        ? name === 'dock'
          ? dockText(parseDock(content))
          : content
        : mergeMemoryContent(name, null, existing, content);
    await commit(userId, {
      expectedState: account.rawState,
      state: account.state,
      name,
      expectedContent: existing ?? null,
      content: merged,
    });
    await commit(LOCAL_ACCOUNT_ID, {
      expectedState: placeholder.rawState,
      state: placeholder.state,
      name,
      expectedContent: content,
      content: name === 'dock' ? dockText(emptyDock()) : null,
    });
  }
  void syncMemory();
}

// ---- the Dock for the Dock tools ------------------------------------------------

export async function readDock(accountId: string): Promise<string | null> {
  if (!isDesktopHost()) throw new Error(DOCK_NEEDS_DESKTOP);
  return (await snapshotOf(accountId)).files.dock ?? null;
}

export async function writeDock(accountId: string, content: string, expectedContent: string | null): Promise<string | null> {
  if (!isDesktopHost()) throw new Error(DOCK_NEEDS_DESKTOP);
  const snapshot = await snapshotOf(accountId);
  if ((snapshot.files.dock ?? null) !== expectedContent) throw new Error(DOCK_CHANGED);
  await commit(accountId, {
    expectedState: snapshot.rawState,
    // A state of another format is replaced by an empty one of this format.
    state: isObject(snapshot.rawState) && snapshot.rawState.format === 2 ? snapshot.rawState : { format: 2, items: {} },
    name: 'dock',
    expectedContent,
    content,
  });
  await emitWindowEvent(MEMORY_CHANGED, { accountId, name: 'dock' }).catch(() => {});
  return readDock(accountId);
}

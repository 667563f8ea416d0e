// A stand-in for the native conversation store behind the fake host: per
// account, conversations with revisions, archive with recovery records, and
// the workspace state with its own revision, refusing stale writes with the
// same marker words the native side uses.
import type { FakeHost } from './fakeHost';

type Json = Record<string, unknown>;

interface StoredConversation {
  meta: Json;
  revision: number;
  events: unknown[];
  archived: boolean;
}

interface AccountData {
  conversations: Map<string, StoredConversation>;
  state: unknown;
  stateRevision: number;
  recoveries: { id: string; state: unknown }[];
  archivedRecoveries: { originalId: string; body: unknown }[];
}

export interface RevisionedStore {
  account(id?: string | null): AccountData;
  // Changes a stored conversation as another window would.
  touch(id: string, change?: (meta: Json) => Json, account?: string | null): void;
  // The next call of `command` fails with `message`.
  failNext(command: string, message: string): void;
}

const keyOf = (account: unknown) =>
  account && typeof account === 'object' ? String((account as Json).corviUserId ?? '') : '';

export function installRevisionedStore(host: FakeHost): RevisionedStore {
  const accounts = new Map<string, AccountData>();
  const failures = new Map<string, string>();
  const data = (account: unknown): AccountData => {
    const key = typeof account === 'string' || account == null ? (account ?? '') : keyOf(account);
    let entry = accounts.get(key);
    if (!entry) {
      entry = { conversations: new Map(), state: null, stateRevision: 0, recoveries: [], archivedRecoveries: [] };
      accounts.set(key, entry);
    }
    return entry;
  };
  const handle = (command: string, run: (args: Json) => unknown) =>
    host.handle(command, (args) => {
      const failure = failures.get(command);
      if (failure !== undefined) {
        failures.delete(command);
        throw failure;
      }
      return structuredClone(run(args as Json));
    });

  handle('initialize_conversation_store', () => null);
  handle('import_local_workspace_snapshot', (args) => {
    const store = data(args.account);
    if (store.conversations.size > 0 || store.state !== null) return false;
    const snapshot = args.snapshot as Json;
    for (const session of (snapshot.sessions as Json[]) ?? []) {
      const { events, ...meta } = session;
      store.conversations.set(String(meta.id), { meta, revision: 1, events: (events as unknown[]) ?? [], archived: false });
    }
    return true;
  });
  handle('list_conversations', (args) =>
    [...data(args.account).conversations.values()]
      .filter((item) => !item.archived)
      .sort((a, b) => String(b.meta.updatedAt).localeCompare(String(a.meta.updatedAt)))
      .map(({ meta, revision }) => ({ meta, revision })),
  );
  handle('load_conversation', (args) => {
    const stored = data(args.account).conversations.get(String(args.id));
    if (!stored || stored.archived) throw 'conversation_not_found';
    return { meta: stored.meta, revision: stored.revision, events: stored.events };
  });
  handle('save_conversation', (args) => {
    const store = data(args.account);
    const id = String(args.id);
    const meta = args.meta as Json;
    if (meta.id !== id) throw 'invalid conversation id';
    const stored = store.conversations.get(id);
    const keep = Number(args.keep);
    if (!stored) {
      if (args.revision !== 0 || keep !== 0) throw 'conversation_conflict: not stored';
      store.conversations.set(id, { meta, revision: 1, events: [...(args.events as unknown[])], archived: false });
      return 1;
    }
    if (stored.archived) throw 'conversation_archived';
    if (stored.revision !== args.revision) throw `conversation_conflict: stored revision ${stored.revision}`;
    if (stored.events.length < keep) throw 'invalid conversation keep';
    stored.meta = meta;
    stored.events = [...stored.events.slice(0, keep), ...(args.events as unknown[])];
    stored.revision += 1;
    return stored.revision;
  });
  handle('archive_conversation', (args) => {
    const store = data(args.account);
    const stored = store.conversations.get(String(args.id));
    if (stored?.archived) throw 'conversation_archived';
    if (!stored || stored.revision !== args.revision) throw 'conversation_conflict';
    store.archivedRecoveries.push({ originalId: String(args.id), body: { ...stored.meta, events: stored.events } });
    stored.archived = true;
    stored.events = [];
    return true;
  });
  handle('list_archived_conversation_recoveries', (args) => data(args.account).archivedRecoveries);
  handle('load_conversation_workspace_state', (args) => {
    const store = data(args.account);
    return { state: store.state, revision: store.stateRevision, recoveries: store.recoveries };
  });
  handle('save_conversation_workspace_state', (args) => {
    const store = data(args.account);
    if (args.revision !== store.stateRevision) throw 'workspace_state_conflict';
    if (store.state !== null) store.recoveries.push({ id: `r${store.stateRevision}`, state: store.state });
    store.state = args.state;
    store.stateRevision += 1;
    return store.stateRevision;
  });

  return {
    account: (id) => data(id ?? ''),
    touch: (id, change = (meta) => ({ ...meta, title: `${String(meta.title)} (elsewhere)` }), account) => {
      const stored = data(account ?? '').conversations.get(id);
      if (!stored) throw new Error(`no stored conversation ${id}`);
      stored.meta = change(stored.meta);
      stored.revision += 1;
    },
    failNext: (command, message) => void failures.set(command, message),
  };
}

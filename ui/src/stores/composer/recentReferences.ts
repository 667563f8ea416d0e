// The references an account picked lately, newest first, kept by the native
// side per account and cached here for the life of the page.
import { create } from 'zustand';
import { readRecentReferences, writeRecentReferences } from '../../foundation/native';
import { type AeReference, normaliseReference } from '../composerDraft';

export const RECENT_REFERENCES_KEPT = 20;

interface RecentReferences {
  accounts: Record<string, AeReference[]>;
  errors: Record<string, string>;
}

export const useRecentReferences = create<RecentReferences>()(() => ({ accounts: {}, errors: {} }));

const loading = new Map<string, Promise<void>>();
const errorText = (error: unknown) => (error instanceof Error ? error.message : String(error));

function setError(accountId: string, error: string | undefined): void {
  const errors = { ...useRecentReferences.getState().errors };
  if (error === undefined) delete errors[accountId];
  else errors[accountId] = error;
  useRecentReferences.setState({ errors });
}

// Once per account; a second request joins the first.
export function loadRecentReferences(accountId: string): Promise<void> {
  const running = loading.get(accountId);
  if (running) return running;
  const load = (async () => {
    try {
      const answer = await readRecentReferences(accountId);
      const listed = Array.isArray(answer) ? answer : [];
      const references = listed.map(normaliseReference).filter((item): item is AeReference => item !== undefined);
      const { accounts } = useRecentReferences.getState();
      useRecentReferences.setState({ accounts: { ...accounts, [accountId]: references.slice(0, RECENT_REFERENCES_KEPT) } });
      setError(accountId, undefined);
    } catch (error) {
      loading.delete(accountId);
      setError(accountId, errorText(error));
    }
  })();
  loading.set(accountId, load);
  return load;
}

// Project, kind and target: two records of the same thing share it.
export function recentIdentity(reference: AeReference): string {
  const fallback = [reference.compName, reference.type === 'layer' ? reference.layerName : undefined, reference.propertyMatchNamePath];
  return JSON.stringify([reference.projectName ?? null, reference.kind ?? reference.type, reference.target ?? fallback]);
}

export async function recordRecentReference(accountId: string, reference: AeReference): Promise<void> {
  await loadRecentReferences(accountId);
  const old = useRecentReferences.getState().accounts[accountId] ?? [];
  const identity = recentIdentity(reference);
  const references = [reference, ...old.filter((item) => recentIdentity(item) !== identity)].slice(0, RECENT_REFERENCES_KEPT);
  useRecentReferences.setState({ accounts: { ...useRecentReferences.getState().accounts, [accountId]: references } });
  try {
    await writeRecentReferences(accountId, references);
    setError(accountId, undefined);
  } catch (error) {
    setError(accountId, errorText(error));
  }
}

// For tests.
export function forgetRecentReferences(): void {
  loading.clear();
  useRecentReferences.setState({ accounts: {}, errors: {} }, true);
}

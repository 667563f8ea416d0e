// Commands of project files and account memory.
import { callCommand } from '../commands';
import { memorySyncHooks, requireHost, whenHost } from './host';

const PROFILES_NEED_HOST = 'User profiles require the desktop host';
const MEMORY_NEEDS_HOST = 'Memory requires the desktop host';

export const corviFilesPaths = (aepPath?: string) => whenHost(() => callCommand('corvi_files_paths', { aepPath }));
export const ensureProjectDirs = (aepPath?: string) => whenHost(() => callCommand('ensure_project_dirs', { aepPath }));
export const setProjectFilesEnabled = (enabled: boolean) =>
  whenHost(() => callCommand('set_project_files_enabled', { enabled }));

export const readRecentReferences = (accountId: string) =>
  whenHost(() => callCommand('read_recent_references', { accountId }));
export const writeRecentReferences = async (accountId: string, references: unknown[]): Promise<void> => {
  await whenHost(() => callCommand('write_recent_references', { accountId, references }));
};

export const readUserProfile = (accountId: string) =>
  requireHost(PROFILES_NEED_HOST, async () => {
    const profile = await callCommand('read_user_profile', { accountId });
    memorySyncHooks().startPass().catch(() => {});
    return profile;
  });
export const writeUserProfile = (accountId: string, text: string, expected: string) =>
  requireHost(PROFILES_NEED_HOST, () => callCommand('write_user_profile', { accountId, text, expected }));

export const listAccountMemory = (accountId: string) =>
  requireHost(MEMORY_NEEDS_HOST, async () => {
    await memorySyncHooks().waitForPass();
    return callCommand('list_account_memory', { accountId });
  });
export const readAccountMemory = (accountId: string, name: string) =>
  requireHost(MEMORY_NEEDS_HOST, () => callCommand('read_account_memory', { accountId, name }));
export const writeAccountMemory = (accountId: string, name: string, content: string, expected: string) =>
  requireHost(MEMORY_NEEDS_HOST, () => callCommand('write_account_memory', { accountId, name, content, expected }));

export interface ProjectRecord {
  projectRoot: string;
  projectName: string;
  // Null for an open project that was never saved.
  projectPath: string | null;
}
export const readSettingsProjectMemory = () => callCommand('read_settings_project_memory');
export const writeSettingsProjectMemory = (project: ProjectRecord, expected: string, text: string) =>
  callCommand('write_settings_project_memory', {
    projectRoot: project.projectRoot,
    projectName: project.projectName,
    projectPath: project.projectPath,
    expected,
    text,
  });

export const memorySyncSnapshot = (accountId: string) => callCommand('memory_sync_snapshot', { accountId });
export const memorySyncCommit = (accountId: string, request: unknown) =>
  callCommand('memory_sync_commit', { accountId, request });
export const dockMirrorReconcile = (accountId: string) => callCommand('dock_mirror_reconcile', { accountId });
export const rememberMemory = (args: Record<string, unknown>) => whenHost(() => callCommand('remember_memory', args));

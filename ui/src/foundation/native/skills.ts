// Skills, the VadudOze catalogue install and files the agent delivered.
import { callBackendCommand, callCommand, DESKTOP_HOST_UNAVAILABLE } from '../commands';
import type { BackendCommandConfig } from '../connection';
import { requireHost, whenHost } from './host';

type Request = Record<string, unknown>;

export const listLocalSkills = () => whenHost(() => callCommand('list_local_skills'));
export const listTrashedSkills = () => whenHost(() => callCommand('list_trashed_skills'));
export const emptySkillTrash = () => whenHost(() => callCommand('empty_skill_trash'));
export const deleteLocalSkill = (request: Request) => whenHost(() => callCommand('delete_local_skill', { request }));
export const permanentlyDeleteTrashedSkill = (request: Request) =>
  whenHost(() => callCommand('permanently_delete_trashed_skill', { request }));
export const openLocalSkillFolder = (skillId?: string) =>
  whenHost(() => callCommand('open_local_skill_folder', skillId ? { request: { skillId } } : {}));
export const installVadudozeSkill = (config: BackendCommandConfig, request: Request) =>
  whenHost(() => callBackendCommand('backend_install_vadudoze_skill', { config, request }));
export const setLocalSkillEnabled = (config: BackendCommandConfig, request: Request) =>
  whenHost(() => callBackendCommand('set_local_skill_enabled', { config, request }));

export const describeLocalFiles = (paths: string[], aeProjectDirectory?: string) =>
  whenHost(() => callCommand('describe_local_files', { paths, aeProjectDirectory }));

export const installLocalSkill = async (sourceDir: string, aeProjectDirectory?: string): Promise<void> => {
  await requireHost(DESKTOP_HOST_UNAVAILABLE, () => callCommand('install_local_skill', { sourceDir, aeProjectDirectory }));
};
export const openLocalDeliveryFile = async (path: string, aeProjectDirectory?: string): Promise<void> => {
  await requireHost(DESKTOP_HOST_UNAVAILABLE, () => callCommand('open_local_delivery_file', { path, aeProjectDirectory }));
};
export const readLocalDeliveryExpression = (path: string, aeProjectDirectory?: string) =>
  requireHost(DESKTOP_HOST_UNAVAILABLE, () => callCommand('read_local_delivery_expression', { path, aeProjectDirectory }));

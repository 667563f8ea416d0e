// The notes of the open After Effects project as the Memory page edits them:
// the answer read from the host, the key a draft is kept under, and the state
// a failure text stands for.
import { isObject } from '../conversation/values';
import type { ProjectRecord } from '../foundation/native';

export interface ProjectNotes extends ProjectRecord {
  loaded: string;
  draft: string;
}

export type ProjectNotesState = 'loading' | 'ready' | 'saving' | 'none' | 'unavailable' | 'waiting' | 'failed';

export function readProjectNotes(answer: unknown): ProjectNotes {
  const field = (name: string) => (isObject(answer) && typeof answer[name] === 'string' ? (answer[name] as string) : undefined);
  const text = field('text');
  const projectRoot = field('projectRoot');
  const projectName = field('projectName');
  // An open project that was never saved has no path yet.
  const path = isObject(answer) ? answer.projectPath : undefined;
  const projectPath = typeof path === 'string' ? path : path === null ? null : undefined;
  if (text === undefined || projectRoot === undefined || projectPath === undefined || projectName === undefined)
    throw new Error('Invalid project notes');
  return { projectRoot, projectPath, projectName, loaded: text, draft: text };
}

export const projectKey = (project: ProjectRecord) =>
  JSON.stringify([project.projectRoot, project.projectPath, project.projectName]);

// The last segment of the project's path, else its name.
export const projectLabel = (project: ProjectRecord) =>
  project.projectPath?.split(/[/\\]/).filter(Boolean).pop() || project.projectName;

const STATES: readonly [string, ProjectNotesState][] = [
  ['No active AE project', 'none'],
  ['AE connection unavailable', 'unavailable'],
  ['AE project request timed out', 'waiting'],
];

export const projectNotesState = (failure: string): ProjectNotesState =>
  STATES.find(([text]) => failure.includes(text))?.[1] ?? 'failed';

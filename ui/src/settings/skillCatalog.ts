// The Skills page's reading of its answers: local and trashed Skills, the
// VadudOze catalogue and its versions, which version to install, whether an
// update is offered, preview images, package sizes and the two list filters.
import { isObject, type JsonObject } from '../conversation/values';
import { bundledSkillTexts } from '../composer/bundledSkills';

// Sent as the application version and standing in for a missing Skill version.
export const SKILLS_APP_VERSION = '0.10.0';

export interface PreviewImage {
  url: string;
  mimeType: string;
  animated: boolean;
}

export interface LocalSkill {
  id: string;
  name: string;
  displayName: string;
  description: string;
  summary: string;
  category: string;
  version: string;
  source: string;
  enabled: boolean;
  toolCount: number;
  domains: string[];
  requiredTools: string[];
  useWhen: string[];
  previewCover: string;
  previewExamples: PreviewImage[];
  updatedAt: string;
}

export interface TrashedSkill {
  id: string;
  displayName: string;
  deletedAt: string;
}

// A catalogue record keeps every field it came with; these are read often.
export interface HubSkill {
  id: string;
  slug: string;
  title: string;
  description: string;
  author: string;
  category: string;
  tags: string[];
  latestVersion: string;
  minCorviVersion: string;
  record: JsonObject;
}

export interface HubCategory {
  id: string;
  title: string;
  count?: number;
}

export interface HubVersion {
  version: string;
  compatible: boolean;
  archiveSha256?: string;
  archiveBytes?: number;
  record: JsonObject;
}

const text = (value: unknown) => (typeof value === 'string' ? value : '');
const texts = (value: unknown) => (Array.isArray(value) ? value.filter((item): item is string => typeof item === 'string' && item.trim() !== '') : []);
const list = (value: unknown) => (Array.isArray(value) ? value.filter(isObject) : []);

export function readLocalSkill(entry: JsonObject): LocalSkill {
  const skill: LocalSkill = {
    id: text(entry.id),
    name: text(entry.name),
    displayName: text(entry.displayName) || text(entry.name),
    description: text(entry.description),
    summary: text(entry.summary),
    category: text(entry.category),
    version: text(entry.version),
    source: text(entry.source),
    enabled: entry.enabled === true,
    toolCount: typeof entry.toolCount === 'number' ? entry.toolCount : 0,
    domains: texts(entry.domains),
    requiredTools: texts(entry.requiredTools),
    useWhen: texts(entry.useWhen),
    previewCover: text(entry.previewCover),
    previewExamples: list(entry.previewExamples).flatMap((example) => {
      const url = text(example.dataUrl).trim();
      return url ? [{ url, mimeType: text(example.mimeType) || 'image/*', animated: example.animated === true }] : [];
    }),
    updatedAt: text(entry.updatedAt),
  };
  // Skills shipped with the application show their names in the current language.
  const shipped = bundledSkillTexts(skill);
  return shipped ? { ...skill, displayName: shipped.name, summary: shipped.summary, description: shipped.summary } : skill;
}

export const readSkillList = (answer: unknown) => (isObject(answer) ? list(answer.skills) : []);

export const readTrashedSkill = (entry: JsonObject): TrashedSkill => ({
  id: text(entry.id),
  displayName: text(entry.displayName) || text(entry.id),
  deletedAt: text(entry.deletedAt),
});

export function readHubSkill(record: JsonObject): HubSkill {
  return {
    id: text(record.id),
    slug: text(record.slug),
    title: text(record.title),
    description: text(record.description),
    author: text(record.author),
    category: text(record.category),
    tags: texts(record.tags),
    latestVersion: text(record.latestVersion),
    minCorviVersion: text(record.minCorviVersion),
    record,
  };
}

export function readCatalogue(answer: unknown): { skills: HubSkill[]; categories: HubCategory[] } {
  const raw = isObject(answer) ? answer : {};
  const skills = Array.isArray(raw.skills) ? raw.skills : Array.isArray(raw.data) ? raw.data : [];
  return {
    skills: list(skills).map(readHubSkill),
    categories: list(raw.categories).map((category) => ({
      id: text(category.id),
      title: text(category.title),
      ...(typeof category.count === 'number' ? { count: category.count } : {}),
    })),
  };
}

export function readVersions(answer: unknown): HubVersion[] {
  return list(isObject(answer) ? answer.data : undefined).map((record) => ({
    version: text(record.version),
    compatible: record.compatible !== false,
    ...(typeof record.archiveSha256 === 'string' ? { archiveSha256: record.archiveSha256 } : {}),
    ...(typeof record.archiveBytes === 'number' ? { archiveBytes: record.archiveBytes } : {}),
    record,
  }));
}

// ---- versions -----------------------------------------------------------------

function versionPieces(version: string): number[] {
  const pieces = version
    .trim()
    .replace(/^v/i, '')
    .split(/[.\-_+]/)
    .map((piece) => /^\d+/.exec(piece)?.[0])
    .filter((piece): piece is string => piece !== undefined)
    .map(Number);
  return pieces.length ? pieces : [0];
}

export function compareVersions(a: string, b: string): number {
  const left = versionPieces(a);
  const right = versionPieces(b);
  for (let index = 0; index < Math.max(left.length, right.length); index += 1) {
    const difference = (left[index] ?? 0) - (right[index] ?? 0);
    if (difference !== 0) return Math.sign(difference);
  }
  return 0;
}

// An update is offered for a VadudOze Skill whose catalogue record is newer.
export const updateOffered = (local: LocalSkill, hub: HubSkill | undefined) =>
  local.source === 'vadudoze' && Boolean(hub?.latestVersion) && compareVersions(local.version, hub?.latestVersion ?? '') < 0;

// The version to install: the wanted one when it is compatible, else the
// first compatible one, else the first listed.
export function chooseVersion(versions: readonly HubVersion[], wanted: string): HubVersion | undefined {
  const compatible = versions.filter((version) => version.compatible);
  return compatible.find((version) => version.version === wanted) ?? compatible[0] ?? versions[0];
}

// ---- images and sizes ------------------------------------------------------------

const isGif = (url: string, type: string) => /gif/i.test(type) || /\.gif(?:\?.*)?$/i.test(url);

export function previewImages(record: JsonObject): PreviewImage[] {
  const entries = Array.isArray(record.previewImages) ? record.previewImages : [];
  return entries.flatMap((entry): PreviewImage[] => {
    const url = (typeof entry === 'string' ? entry : isObject(entry) ? text(entry.dataUrl) || text(entry.url) : '').trim();
    if (!url) return [];
    const type = isObject(entry) ? `${text(entry.mimeType)} ${text(entry.type)}` : '';
    if (isGif(url, type)) return [{ url, mimeType: 'image/gif', animated: true }];
    return [{ url, mimeType: 'image/*', animated: isObject(entry) && entry.animated === true }];
  });
}

export const hubCover = (record: JsonObject) => text(record.coverUrl) || text(record.coverImageUrl) || text(record.iconImageUrl);

export function sizeText(bytes: unknown): string | undefined {
  if (typeof bytes !== 'number' || !Number.isFinite(bytes) || bytes <= 0) return undefined;
  if (bytes >= 1024 * 1024) return `${(bytes / (1024 * 1024)).toFixed(1)} MB`;
  if (bytes >= 1024) return `${Math.round(bytes / 1024)} KB`;
  return `${bytes} B`;
}

export function hubDate(record: JsonObject): string {
  return text(record.latestVersionUpdatedAt) || text(record.updatedAt) || text(record.latestVersionCreatedAt) || text(record.createdAt);
}

export const versionBadge = (version: string) => (!version ? '' : /^v/i.test(version) ? version : `v${version}`);

// ---- filters ---------------------------------------------------------------------

// The lowercased text a search looks in, built once per record (records are
// replaced, never changed in place); a search has no line breaks, so joining
// the fields with one keeps each match inside one field.
const searchTexts = new WeakMap<object, string>();
function searchText(record: object, values: () => readonly unknown[]): string {
  let text = searchTexts.get(record);
  if (text === undefined) {
    text = values()
      .flat()
      .map((value) => String(value).toLowerCase())
      .join('\n');
    searchTexts.set(record, text);
  }
  return text;
}

export function filterInstalled(
  skills: readonly LocalSkill[],
  options: { search: string; enabledOnly: boolean; toolCountText: (count: number) => string },
): LocalSkill[] {
  const search = options.search.trim().toLowerCase();
  return skills.filter(
    (skill) =>
      (!options.enabledOnly || skill.enabled) &&
      (!search ||
        searchText(skill, () => [
          skill.id,
          skill.name,
          skill.displayName,
          skill.description,
          skill.summary,
          skill.category,
          skill.version,
          skill.source,
          skill.domains,
          skill.requiredTools,
        ]).includes(search) ||
        options.toolCountText(skill.toolCount).toLowerCase().includes(search)),
  );
}

export function filterCatalogue(
  skills: readonly HubSkill[],
  options: { search: string; enabledOnly: boolean; category: string; local: readonly LocalSkill[] },
): HubSkill[] {
  const search = options.search.trim().toLowerCase();
  return skills.filter(
    (skill) =>
      (!options.enabledOnly || options.local.some((local) => local.id === skill.id && local.enabled)) &&
      (options.category === 'all' || skill.category === options.category) &&
      (!search ||
        searchText(skill, () => [
          skill.id,
          skill.slug,
          skill.title,
          skill.description,
          skill.author,
          skill.category,
          skill.latestVersion,
          skill.minCorviVersion,
          skill.tags,
        ]).includes(search)),
  );
}

// What the Skill details dialog shows, worked out from whatever is known about
// one Skill: the catalogue record (or its loaded detail), the chosen version
// with its manifest, and the Skill installed on this computer. Each value takes
// the first source that has it.
import { isObject, type JsonObject } from '../conversation/values';
import { type HubSkill, type HubVersion, hubCover, hubDate, type LocalSkill, previewImages, sizeText } from './skillCatalog';

export interface Details {
  hub?: HubSkill;
  local?: LocalSkill;
  detail?: HubSkill;
  versions: HubVersion[];
  selected?: HubVersion;
  manifest?: JsonObject;
  loading: boolean;
  error?: string;
}

// A local Skill in the catalogue's shape, for details without server data.
export function localAsHub(skill: LocalSkill): HubSkill {
  return {
    id: skill.id,
    slug: skill.name,
    title: skill.displayName,
    description: skill.description || skill.summary,
    author: '',
    category: skill.category,
    tags: skill.domains,
    latestVersion: skill.version,
    minCorviVersion: '',
    record: {
      coverImageUrl: skill.previewCover || null,
      updatedAt: skill.updatedAt,
      schema: {
        version: skill.version,
        displayName: skill.displayName,
        summary: skill.summary || skill.description,
        category: skill.category,
        domains: skill.domains,
        useWhen: skill.useWhen,
        requires: { tools: skill.requiredTools },
      },
    },
  };
}

// The local Skill a catalogue record would be, when none is installed.
const localFromRecord = (record: HubSkill): LocalSkill => ({
  id: record.id,
  name: record.slug || record.id,
  displayName: record.title || record.id,
  description: record.description,
  summary: record.description,
  category: record.category || 'vadudoze',
  version: record.latestVersion,
  source: 'vadudoze',
  enabled: false,
  toolCount: 0,
  domains: [],
  requiredTools: [],
  useWhen: [],
  previewCover: '',
  previewExamples: [],
  updatedAt: '',
});

const schemaOf = (record: JsonObject | undefined): JsonObject | undefined => {
  const schema = record?.schema ?? record?.skillSchema;
  return isObject(schema) ? schema : undefined;
};
export const firstText = (...values: unknown[]) =>
  values.find((value): value is string => typeof value === 'string' && value.trim() !== '') ?? '';
const textList = (value: unknown) =>
  Array.isArray(value) ? value.filter((item): item is string => typeof item === 'string' && item.trim() !== '') : [];
const orElse = (first: string[], second: string[]) => (first.length ? first : second);

export type DateLabel = { kind: 'updated'; date: string } | { kind: 'version'; version: string };

export interface DetailsView {
  record?: HubSkill;
  title: string;
  // Empty when nothing describes the Skill; the dialog says so.
  summary: string;
  whatItDoes: string;
  uses: string[];
  category: string;
  tags: string[];
  tools: string[];
  preferredTool: string;
  examplePrompts: string[];
  images: string[];
  cover: string;
  version: string;
  manifestName: string;
  author: string;
  minimumCorvi: string;
  size?: string;
  dateLabel?: DateLabel;
}

export function detailsView(details: Details): DetailsView {
  const { hub, local, selected } = details;
  const record = details.detail ?? hub;
  const shape = local ?? (record ? localFromRecord(record) : undefined);
  const schema =
    schemaOf(selected?.record) ?? schemaOf(details.detail?.record) ?? schemaOf(hub?.record) ?? schemaOf(shape && localAsHub(shape).record) ?? {};
  const title = firstText(schema.displayName, record?.title, local?.displayName, record?.id);
  const summary = firstText(schema.summary, local?.summary, record?.description, local?.description);
  const category = firstText(schema.category, record?.category, local?.category);
  const domains = orElse(textList(schema.domains), local?.domains ?? []);
  const requires = isObject(schema.requires) ? textList(schema.requires.tools) : [];
  const execution = isObject(schema.execution) ? schema.execution : {};
  const preview = isObject(schema.preview) ? schema.preview : {};
  const images = [
    ...new Set([
      ...(record ? previewImages(record.record).map((image) => image.url) : []),
      ...(local?.previewExamples.map((example) => example.url) ?? []),
    ]),
  ];
  const manifest = details.manifest ?? (isObject(record?.record.manifest) ? record.record.manifest : undefined);
  const recordDate = record ? hubDate(record.record) : '';
  const updated = recordDate || local?.updatedAt;
  return {
    record,
    title,
    summary,
    whatItDoes: firstText(record?.description, local?.description, summary),
    uses: orElse(textList(schema.useWhen), local?.useWhen ?? []),
    category,
    tags: [...new Set([...(record?.tags ?? []), ...domains, category].map((tag) => tag.trim()).filter(Boolean))],
    tools: orElse(requires, local?.requiredTools ?? []),
    preferredTool: firstText(execution.preferredTool),
    examplePrompts: textList(preview.examples),
    images,
    cover: firstText(local?.previewCover, record ? hubCover(record.record) : '', images[0]),
    version: firstText(selected?.version, record?.latestVersion, local?.version),
    manifestName: firstText(manifest?.displayName, manifest?.name, title),
    author: record?.author || 'Corvi',
    minimumCorvi: firstText(record?.minCorviVersion, selected?.record.minCorviVersion),
    size: sizeText(selected?.archiveBytes ?? record?.record.archiveBytes),
    dateLabel: updated ? { kind: 'updated', date: updated } : local?.version ? { kind: 'version', version: local.version } : undefined,
  };
}

// The file tools: copying into the project's files, handing files to the
// user, composing a picture, and viewing local images. All but the hand-over
// run on the host.
import { failedAnswer, type ToolAnswer, type ToolFailure } from '../../conversation/toolResults';
import { asObject, isObject, text } from '../../conversation/values';
import { describeLocalFiles } from '../../foundation/native';
import type { DispatchContext } from '../toolDispatch';
import type { ToolCall } from '../toolRegistry';
import { projectDirectory, runOnHost } from './onHost';
import { ASSETS, bool, int, list, object, oneOf, str, WITH_USER } from './schema';
import type { ToolSpec } from './spec';

// ---- deliver_files ------------------------------------------------------------------

const INTERNAL_CORVI_FOLDERS = ['accounts', 'memory', 'tmp', 'renders', 'plans', 'cache', 'builtin'];
const INTERNAL_CORVI_FILES = ['corvi.md', 'settings.json', 'profile.json', 'sync-state.json'];

const isAbsolute = (path: string) => path.startsWith('/') || /^[a-zA-Z]:[/\\]/.test(path) || path.startsWith('\\\\');

function normalisedPath(raw: string): string | undefined {
  const path = raw.trim().replace(/\\/g, '/');
  if (!isAbsolute(path)) return undefined;
  const lead = path.startsWith('//') ? '//' : '';
  const segments = path.slice(lead.length).split('/');
  const out: string[] = [];
  segments.forEach((segment, index) => {
    if (segment === '.' || (segment === '' && index > 0)) return;
    if (segment === '..') {
      if (out.length > 1) out.pop();
      return;
    }
    out.push(segment);
  });
  return (lead + out.join('/')).toLowerCase();
}

export function isInternalPath(raw: string, kind?: string): boolean {
  const path = normalisedPath(raw);
  if (!path) return false;
  const segments = path.split('/');
  if (path.endsWith('/dock.json') || path === 'dock.json') return true;
  if (segments.includes('corvi-snapshots') || segments.includes('.corvi-snapshots')) return true;
  const at = segments.lastIndexOf('.corvi-files');
  if (at < 0) return false;
  const below = segments.slice(at + 1);
  if (below.length === 0) return false;
  if (INTERNAL_CORVI_FOLDERS.includes(below[0]!)) return true;
  if (below[0] === 'skills') return (kind !== undefined && kind !== 'skill') || below.length !== 2;
  if (below.length === 1 && INTERNAL_CORVI_FILES.includes(below[0]!)) return true;
  return below.length === 2 && below[0] === 'storyboard' && below[1] === 'build-plan.json';
}

function validDeliveryPath(path: unknown): boolean {
  if (typeof path !== 'string' || !isAbsolute(path) || path.includes('\0')) return false;
  return !path.split(/[/\\]/).some((segment) => segment === '.' || segment === '..') && !isInternalPath(path);
}

async function deliver(call: ToolCall, context: DispatchContext): Promise<ToolAnswer> {
  const { paths, note, ...others } = call.arguments;
  const fail = (failure: ToolFailure) => failedAnswer(call.id, call.name, failure);
  const valid =
    Array.isArray(paths) &&
    paths.length >= 1 &&
    paths.length <= 20 &&
    paths.every(validDeliveryPath) &&
    (note === undefined || typeof note === 'string') &&
    Object.keys(others).length === 0;
  if (!valid) {
    const internal = Array.isArray(paths) && paths.some((path) => typeof path === 'string' && isInternalPath(path));
    return fail({
      code: 'INVALID_ARGUMENT',
      message: '请提供要交付的文件。',
      hint: internal
        ? 'That path is internal to Corvi. Only Skill folders containing SKILL.md may be delivered from .corvi-files/skills/<name>.'
        : 'Call deliver_files with 1–20 absolute file or Skill folder paths (containing SKILL.md), without traversal or other Corvi internal files, and an optional string note.',
      details: { received: { paths, note } },
    });
  }
  try {
    const folder = await projectDirectory(context);
    const described = await describeLocalFiles(paths as string[], folder);
    if (described === undefined || described === null) {
      return fail({ code: 'RUNTIME_UNAVAILABLE', message: '暂时无法读取文件信息。', hint: 'Open Corvi Desktop before calling deliver_files again.' });
    }
    const entries = (Array.isArray(described) ? described : (asObject(described)?.files as unknown[]) ?? []).filter(isObject);
    const existing = entries.filter((entry) => entry.exists !== false);
    if (existing.some((entry) => isInternalPath(String(entry.path ?? ''), text(entry.kind)))) {
      return fail({
        code: 'INVALID_ARGUMENT',
        message: '请提供要交付的 Skill 文件夹。',
        hint: 'Only folders containing SKILL.md may be delivered from .corvi-files/skills/<name>.',
      });
    }
    const missing = entries.filter((entry) => entry.exists === false).map((entry) => String(entry.path ?? ''));
    if (existing.length === 0) {
      return fail({
        code: 'INVALID_ARGUMENT',
        message: '找不到要交付的文件。',
        hint: `No file at ${missing.join(', ')}. Write it first, or check the path.`,
        details: { missing },
      });
    }
    return {
      toolCallId: call.id,
      status: 'completed',
      output: { ok: true, toolName: call.name, summary: '已交付文件。', data: { files: entries, missing, projectDirectory: folder ?? null } },
    };
  } catch (error) {
    return fail({
      code: 'FILE_READ_FAILED',
      message: '暂时无法读取文件信息。',
      hint: 'Check that these are regular files or folders containing SKILL.md in an allowed local folder without symbolic links, then retry deliver_files.',
      details: { received: error instanceof Error ? error.message : String(error) },
    });
  }
}

export const copyFiles: ToolSpec = {
  name: 'copy_files',
  definition: {
      brief: 'Copy files or folders into a .corvi-files directory.',
      resident: false,
      area: ASSETS,
      catalogOrder: 40,
      displayName: '复制文件',
      category: 'corvi.core',
      affects: ['filesystem'],
      changesProject: true,
      summaryTemplate: '已复制文件。',
      description:
        'Copy files or directories into .corvi-files and return per-item results, committed bytes and copied/failed counts. Use to bring existing files into project/system storage; use deliver_files to hand files to the user. Absolute paths only, no symlinks at any level; a trailing / appends the source name; overwrite defaults false and true merges directories/replaces files without type conflicts; files publish atomically, but failed directories may retain completed files; inspect failures before retrying; sources stay unchanged.',
      inputSchema: object(
        {
          items: list(
            object(
              {
                from: str('Absolute source file or directory path.', { minLength: 1 }),
                to: str('Absolute destination inside .corvi-files; end in / to append the source name.', { minLength: 1 }),
              },
              ['from', 'to'],
            ),
            '1–200 files/directories; limits: 2 GiB per file, 10 GiB total per call, 20,000 entries and 64 directory levels per item.',
            { minItems: 1, maxItems: 200 },
          ),
          overwrite: bool(
            'Replace existing files and merge directories; default false fails existing destinations independently.',
            { default: false },
          ),
        },
        ['items'],
      ),
  },
  host: true,
  run: runOnHost,
};

export const deliverFiles: ToolSpec = {
  name: 'deliver_files',
  definition: {
      brief: 'Hand files to the user as file cards.',
      resident: true,
      area: WITH_USER,
      displayName: '交付文件',
      category: 'corvi.core',
      affects: [],
      changesProject: false,
      summaryTemplate: '已交付文件。',
      description:
        'Hand files or Skill folders containing SKILL.md to the user as cards with Run, Import, Open or Add to Corvi Skills actions. Use for every file handoff, including earlier files or user-supplied files; writing a file alone does not deliver it. Main conversation only, absolute paths; do not write paths or describe where the file cards are in the reply, or ask whether to add a Dock button or copy to a scripts directory.',
      inputSchema: object(
        {
          paths: list(
            str(undefined, { minLength: 1 }),
            'Absolute paths of 1–20 files or Skill folders containing SKILL.md; .corvi-files/skills/<name> is allowed; other Corvi internal paths cannot be delivered.',
            { minItems: 1, maxItems: 20 },
          ),
          note: str('Optional delivery note.'),
        },
        ['paths'],
      ),
  },
  run: deliver,
};

export const composeImage: ToolSpec = {
  name: 'compose_image',
  definition: {
      brief: 'Compose SVG and PNG layers into one PNG.',
      resident: false,
      area: ASSETS,
      catalogOrder: 39,
      displayName: '合成图片',
      category: 'corvi.core',
      affects: ['filesystem'],
      changesProject: false,
      summaryTemplate: '图片已合成。',
      description:
        "Compose SVG/PNG layers offline into one PNG and return its path, dimensions, hash and readback evidence. Use to combine existing art; use generate_image for new art and view_frames to inspect the result. Inputs and output are relative to the current project's .corvi-files, with no symlinks; width and height are required, last layer is on top, and SVG must be static without resources, filters or active content.",
      inputSchema: object(
        {
          outputPath: str("Portable PNG path relative to the current project's .corvi-files, e.g. images/composed.png.", {
            pattern: '^[a-zA-Z0-9_-][a-zA-Z0-9_.-]*(?:/[a-zA-Z0-9_-][a-zA-Z0-9_.-]*)*\\.png$',
          }),
          width: int(1, 16384, 'Width 1–16384 px; canvas at most 16777216 pixels.'),
          height: int(1, 16384, 'Height 1–16384 px.'),
          background: str('Canvas #RRGGBB or #RRGGBBAA; default white.', {
            pattern: '^#[0-9a-fA-F]{6}([0-9a-fA-F]{2})?$',
            default: '#FFFFFF',
          }),
          layers: list(
            object(
              {
                path: str(
                  "SVG/PNG path relative to the current project's .corvi-files, e.g. assets/hero.png or assets/overlay.svg.",
                ),
                x: int(-2147483648, 2147483647, 'X offset in pixels, signed 32-bit integer; default 0.', { default: 0 }),
                y: int(-2147483648, 2147483647, 'Y offset in pixels, signed 32-bit integer; default 0.', { default: 0 }),
                scale: {
                  type: 'number',
                  exclusiveMinimum: 0,
                  maximum: 16,
                  default: 1,
                  description: 'Scale factor greater than 0 and at most 16; default 1.',
                },
                opacity: { type: 'number', minimum: 0, maximum: 1, default: 1, description: 'Opacity fraction 0–1; default 1.' },
                blendMode: oneOf(['normal', 'multiply', 'screen'], 'normal (default), multiply or screen.', {
                  default: 'normal',
                }),
              },
              ['path'],
            ),
            'Up to 100 layers, 64 MB total input; each SVG at most 256 KB, PNG 16 MB and 16777216 pixels.',
            { maxItems: 100 },
          ),
        },
        ['outputPath', 'width', 'height', 'layers'],
      ),
  },
  host: true,
  run: runOnHost,
};

// A runtime tool: only a view of local images alone runs on the host here;
// comp frames, videos and ranges are the runtime's.
export const viewFrames: ToolSpec = {
  name: 'view_frames',
  declaredBy: 'runtime',
  host: true,
  titleKey: 'thread.toolTitle.ae.view_frames',
  runsHere: ({ arguments: { range, reference, frames } }) =>
    range === undefined &&
    reference === undefined &&
    Array.isArray(frames) &&
    frames.length > 0 &&
    frames.every((frame) => isObject(frame) && typeof frame.image === 'string'),
  run: runOnHost,
};

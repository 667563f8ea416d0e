// The thirteen tools the interface runs, as the agent sees them. They head
// every tool catalogue, in this order; the texts are the agent's instructions.
import type { JsonObject } from '../conversation/values';

export interface ToolDefinition {
  name: string;
  description: string;
  displayName: string;
  inputSchema: JsonObject;
  category: string;
  affects?: string[];
  changesProject: boolean;
  summaryTemplate?: string;
  resident: boolean;
  brief: string;
  area: string;
  catalogOrder?: number;
}

type Schema = JsonObject;

const WITH_USER = 'Working with the user';
const ASSETS = 'Assets and generation';

const str = (description?: string, limits: JsonObject = {}): Schema => ({
  type: 'string',
  ...limits,
  ...(description !== undefined ? { description } : {}),
});
const oneOf = (values: string[], description?: string, extra: JsonObject = {}): Schema =>
  str(description, { enum: values, ...extra });
const int = (minimum: number, maximum: number, description: string, extra: JsonObject = {}): Schema => ({
  type: 'integer',
  minimum,
  maximum,
  ...extra,
  description,
});
const bool = (description: string, extra: JsonObject = {}): Schema => ({ type: 'boolean', ...extra, description });
const list = (items: Schema, description?: string, limits: JsonObject = {}): Schema => ({
  type: 'array',
  items,
  ...limits,
  ...(description !== undefined ? { description } : {}),
});
const object = (properties: Record<string, Schema>, required: string[] = [], description?: string): Schema => ({
  type: 'object',
  properties,
  ...(required.length > 0 ? { required } : {}),
  additionalProperties: false,
  ...(description !== undefined ? { description } : {}),
});

const SIZES = ['square', 'landscape_4_3', 'landscape_16_9', 'portrait_4_3', 'portrait_16_9'];

export const INTERFACE_TOOL_DEFINITIONS: readonly ToolDefinition[] = [
  {
    name: 'consult_craft',
    brief: 'Look up AE production advice.',
    resident: true,
    area: WITH_USER,
    displayName: '查询 AE 制作建议',
    category: 'corvi.core',
    affects: [],
    changesProject: false,
    description:
      'Look up AE production advice on expressions, rigging, effects, stylization, color, typography, motion, timing, transitions, layout, space-3d, audio and output; return matching techniques, property paths, matchNames, effect uses and parameter meanings, and expression API syntax. Use when unsure, once before new production and once before delivery; use get_layer or list_installed for names in this installation. Read-only; if no advice matches, use your own judgment and identify it as such.',
    inputSchema: object(
      {
        question: str('AE technique question, 1–2000 characters.', { minLength: 1, maxLength: 2000 }),
        scope: str('Optional topic scope, at most 100 characters.', { maxLength: 100 }),
      },
      ['question'],
    ),
  },
  {
    name: 'suggest_craft',
    brief: 'Record general AE tips from user corrections or confirmed in Skill study; max 10 per turn.',
    resident: false,
    area: WITH_USER,
    catalogOrder: 42,
    displayName: '记录一条经验',
    category: 'corvi.core',
    affects: [],
    changesProject: false,
    description:
      'Record one reusable AE technique as a local candidate for admin review. Use after an explicit user correction has been applied and verified, or for a general technique confirmed while studying a project by following a Skill. Use remember for personal preferences and report tool bugs as feedback. Main conversation only, up to 10 candidates per turn without repeating the same content; mere value, colour or duration changes are not candidates and current rules do not change.',
    inputSchema: object(
      {
        userDoing: str('User activity or general technique context, 1–300 characters.', { minLength: 1, maxLength: 300 }),
        corviDid: str("Corvi's previous approach or a common mistake, 1–300 characters.", { minLength: 1, maxLength: 300 }),
        userExpects: str('The expected general technique or confirmed practice, 1–300 characters.', {
          minLength: 1,
          maxLength: 300,
        }),
        topicHint: str('Optional technique topic, at most 100 characters.', { maxLength: 100 }),
      },
      ['userDoing', 'corviDid', 'userExpects'],
    ),
  },
  {
    name: 'deliver_files',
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
  {
    name: 'dock_find_icon',
    brief: 'Search icons for a Dock button.',
    resident: false,
    area: WITH_USER,
    catalogOrder: 46,
    displayName: '查找图标',
    category: 'corvi.core',
    affects: [],
    changesProject: false,
    summaryTemplate: '已查找图标。',
    description:
      'Search bundled Lucide icons and return matching names. Use before choosing a Dock button icon; use dock_button to store the button. Main conversation only; English action keywords, partial names and typos are supported; use a returned lucide:name.',
    inputSchema: object(
      {
        query: str('English action keywords or a partial icon name.', { minLength: 1, maxLength: 64 }),
        limit: int(1, 12, 'Maximum results, default 12.'),
      },
      ['query'],
    ),
  },
  {
    name: 'dock_button',
    brief: 'Add, change or remove a Corvi Dock button.',
    resident: false,
    area: WITH_USER,
    catalogOrder: 45,
    displayName: '管理按钮',
    category: 'corvi.core',
    affects: ['dock'],
    changesProject: false,
    summaryTemplate: '已管理按钮。',
    description:
      "Add, update or remove an account Dock button and return its id. Use when the user requests a button or clicks the delivery card’s Dock action; read the corvi-dock Skill first, execute final code successfully, then confirm adding or changing it with the user. Use deliver_files for file handoff; after rejection do not ask again for the same code this session. Main conversation only; add needs name/icon/content, update needs id and a changed field, remove needs id; omitted fields stay; use dock_find_icon for icons, repair validation once at most and never blindly retry unknown writes.",
    inputSchema: object(
      {
        action: oneOf(['add', 'update', 'remove'], 'add, update or remove an account button.'),
        id: str('Existing button id returned by dock_button; required for update/remove.', { minLength: 1 }),
        name: str("Short verb-first button name in the user's language; at most 12 Unicode characters.", {
          minLength: 1,
        }),
        icon: {
          description: 'Lucide icon or static SVG; prefer dock_find_icon results.',
          oneOf: [
            object(
              {
                type: { type: 'string', const: 'icon' },
                name: str('A lucide:<name> from dock_find_icon, resolved offline to SVG; search English action keywords first.'),
              },
              ['type', 'name'],
            ),
            object(
              {
                type: { type: 'string', const: 'svg' },
                svg: str(
                  'At most 4 KiB static geometric SVG, normalized to 24×24 monochrome; scripts, events and resources are rejected.',
                ),
              },
              ['type', 'svg'],
            ),
          ],
        },
        content: object(
          {
            type: oneOf(['jsx', 'expression'], 'jsx script or expression code.'),
            code: str(
              'At most 64 KiB of successfully executed, self-contained code; no secrets, absolute paths, URLs, project IDs, file access or networking.',
              { minLength: 1 },
            ),
            verifiedBy: str(
              'The tool call ID of the earlier successful execute_raw_jsx (jsx) or set_property with expression (expression) call itself in this conversation; its final code must match content.code; dryRun is not verification.',
              { minLength: 1 },
            ),
          },
          ['type', 'code', 'verifiedBy'],
          'Self-contained final code with its successful verification call id.',
        ),
      },
      ['action'],
    ),
  },
  {
    name: 'copy_files',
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
  {
    name: 'compose_image',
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
  {
    name: 'design_image_prompt',
    brief: 'Turn a plain description into production image prompts.',
    resident: false,
    area: ASSETS,
    catalogOrder: 37,
    displayName: 'Design Image Prompt',
    category: 'corvi.core',
    affects: ['credits'],
    changesProject: false,
    summaryTemplate: 'Compiled a production image prompt.',
    description:
      'Compile an image brief into Chinese/English production prompts, possibly split into several elements. Use before generate_image and pass each promptEn as its prompt; use compose_image to composite existing art. Transparent assets use native alpha with no green backdrop; green is only the keying fallback.',
    inputSchema: object(
      {
        brief: str('Plain-language description of the image(s) you need.'),
        transparent: bool('true selects native alpha for cut-outs, overriding background; do not request green.'),
        purpose: oneOf(['asset', 'scene', 'moodboard', 'skill_cover'], 'asset (default), scene, moodboard or skill_cover.'),
        background: oneOf(
          ['green', 'transparent', 'opaque'],
          'transparent for cut-outs, green only for Keylight fallback or opaque for full scenes.',
        ),
        referenceAttachmentIds: list(
          str(),
          'Optional server attachment ids to extract elements from or use as reference.',
        ),
        elementHint: str('Optional hint about the element type (character, prop, logo, texture, background, effect).'),
        size: oneOf(SIZES, 'square, landscape_4_3, landscape_16_9, portrait_4_3 or portrait_16_9.'),
      },
      ['brief'],
    ),
  },
  {
    name: 'generate_3d',
    brief: 'Generate a 3D prop model (GLB).',
    resident: false,
    area: ASSETS,
    catalogOrder: 38,
    displayName: 'generate_3d',
    category: 'corvi.core',
    changesProject: true,
    description:
      'Generate one prop-level GLB and return its local path, face count, bounds and credits. Use for a single 3D object; use generate_image for flat art. Supply imageAttachmentId or prompt; a clean single-object image is preferred, download goes to .corvi-files/assets; import_asset imports separately when supported; inspect 2–4 turntable views before user confirmation.',
    inputSchema: object({
      imageAttachmentId: str('Source image attachment id, 1–128 characters; choose this or prompt.', {
        minLength: 1,
        maxLength: 128,
      }),
      prompt: str('Prop description, 1–1024 characters; choose this or imageAttachmentId.', {
        minLength: 1,
        maxLength: 1024,
      }),
      maxFaces: int(40000, 500000, 'Target maximum faces, 40000–500000; default 50000.', { default: 50000 }),
      textured: bool('Generate textures; default true.', { default: true }),
      purpose: str('Usage label, 1–128 characters.', { minLength: 1, maxLength: 128 }),
    }),
  },
  {
    name: 'generate_image',
    brief: 'Generate an image, optionally transparent, and download it.',
    resident: false,
    area: ASSETS,
    catalogOrder: 36,
    displayName: 'Generate Image',
    category: 'corvi.core',
    affects: ['filesystem', 'credits'],
    changesProject: false,
    summaryTemplate: 'Generated an image with Corvi Server.',
    description:
      'Generate/download an image and return its path, dimensions, alpha, attachment/job ids, reuse details and actual credits. For assets, write a production prompt following corvi-generate-asset; use compose_image for existing SVG/PNG layers. Prefer transparent:true for cut-outs and standard mode; hard needs modeReason; inspect hasAlpha, then import_asset or view_frames; references are uploaded to Corvi Server and generation follows per-image billing; for a different reused image set reuse.fresh and exclude the previous reuse.itemId.',
    inputSchema: object(
      {
        prompt: str(
          'The compiled English prompt from design_image_prompt (or a full production prompt you wrote to the same standard); For transparent:true, request native alpha without a green backdrop; Only the keying fallback uses a solid pure-green background.',
        ),
        transparent: bool('true requests native alpha for cut-outs, false preserves background; inspect hasAlpha before import.'),
        mode: oneOf(['standard', 'hard'], 'standard (default) or hard with a non-empty modeReason.'),
        modeReason: str('Required and non-empty when mode is hard; Explain why this brief needs hard mode; recorded with the result.'),
        reuse: object(
          {
            allow: bool('Allow matching existing assets.'),
            fresh: bool('Request a fresh image instead of reuse.'),
            excludeItemIds: list(
              str(undefined, { minLength: 1, maxLength: 128 }),
              'Up to 100 reuse item ids to exclude, each 1–128 characters.',
              { maxItems: 100 },
            ),
          },
          [],
          'Reuse matching assets or request fresh output and exclude prior item ids.',
        ),
        promptElementId: str('Optional id of the design_image_prompt element this generation fulfils.'),
        size: oneOf(SIZES, 'square (default), landscape_4_3, landscape_16_9, portrait_4_3 or portrait_16_9.'),
        quality: oneOf(['low', 'medium', 'high'], 'low, medium (default) or high.'),
        background: oneOf(['auto', 'transparent', 'opaque'], 'auto, transparent for cut-outs or opaque for full scenes.'),
        referenceAttachmentIds: list(str(), 'Optional server attachment ids to use as reference/edit images.'),
        referencePaths: list(
          str(undefined, { minLength: 1 }),
          'Up to 8 absolute PNG/JPEG/WebP/GIF or static SVG paths in project/Corvi media folders; uploaded as references, SVG rasterized to PNG up to 4096 px; no symlinks/non-images; billed per image.',
          { maxItems: 8 },
        ),
        purpose: oneOf(['asset', 'skill_cover', 'moodboard', 'other'], 'asset (default), skill_cover, moodboard or other.'),
        verbose: bool('Include the original prompt, size and mode reason in the result.'),
      },
      ['prompt'],
    ),
  },
  {
    name: 'update_plan',
    brief: 'Show or update the task plan for multi-step work and get approval.',
    resident: false,
    area: WITH_USER,
    catalogOrder: 41,
    displayName: 'Update Plan',
    category: 'corvi.core',
    affects: ['runtime'],
    changesProject: false,
    summaryTemplate: "Updated Corvi's visible plan.",
    description:
      'Show or update a task plan and return stable step ids. Use for 3+ steps or independent goals; do a single edit directly. Main conversation only; read only until approval, which is needed once before execution; updates to an approved unfinished plan continue without re-approval. Include only real work, never routine verification/reporting tail steps; titles use the user’s language without paths, tool names or jargon; at most one in_progress; reuse ids, optionally pass planStepId on writes, mark done as you go or skipped with a reason; continue execution after updating.',
    inputSchema: object(
      {
        title: str('Short goal summary for the plan header; never repeat step 1.'),
        explanation: str('Optional one-line explanation for this plan update.'),
        plan: list(
          object(
            {
              id: str('Stable step id (s1..sN) from a prior update; omit for a new step and Corvi assigns one.'),
              title: str(
                "Short action title in the user's language (at most 12 characters); Supply title or legacy step text.",
                { maxLength: 12 },
              ),
              step: str(
                "Optional one-sentence detail in the user's language; no verification, readback or check wording; Updates to an approved unfinished plan do not require re-approval; use note for execution details.",
              ),
              kind: oneOf(
                ['read', 'edit', 'verify', 'deliver'],
                'read = inspect; edit = change the comp; verify = overall readback check (frames only for visual judgment); deliver = report; save only when the user explicitly requests it.',
              ),
              status: oneOf(
                ['pending', 'in_progress', 'completed', 'failed', 'skipped'],
                'pending, in_progress, completed, failed or skipped; at most one in_progress; verified edits can complete a step.',
              ),
              note: str('Optional short note, e.g. a skip reason or an error code.'),
            },
            ['kind', 'status'],
          ),
          'The full ordered plan (send every step each time, not a delta).',
        ),
      },
      ['plan'],
    ),
  },
  {
    name: 'request_user_input',
    brief: 'Ask the user a question and wait for their answer.',
    resident: true,
    area: WITH_USER,
    displayName: 'Request User Input',
    category: 'corvi.core',
    affects: ['runtime'],
    changesProject: false,
    summaryTemplate: 'Requested structured user input.',
    description:
      'Ask the user a question and wait for their answer in a question card. Use for a missing key input, ambiguous target or irreversible action; read the scene when it can answer instead. Use images to show local pictures. Main conversation only; never ask in reply text, and call in the same response as announcing the question.',
    inputSchema: object(
      {
        images: list(str(), 'Optional images to show with the questions.'),
        questions: list(
          object(
            {
              id: str('Optional stable identifier; defaults to question-1, question-2, etc.'),
              header: str('Short label.'),
              question: str('Single-sentence prompt.'),
              options: list(
                object({ label: str('User-facing label.'), description: str('Choice description.') }, [
                  'label',
                  'description',
                ]),
                'Concrete mutually exclusive choices with user-facing labels and descriptions.',
              ),
            },
            ['header', 'question', 'options'],
          ),
          'Questions with concrete options, shown together; wait for the user’s answers.',
        ),
      },
      ['questions'],
    ),
  },
  {
    name: 'corvi_run_skill',
    brief: "Run a script Skill's installed runner.",
    resident: false,
    area: WITH_USER,
    catalogOrder: 44,
    displayName: 'Run Skill',
    category: 'corvi.skill',
    affects: ['skills', 'ae.edit'],
    changesProject: true,
    summaryTemplate: 'Executed an installed Skill and verified live AE state.',
    description:
      'Run an installed script Skill’s exact runner and return live AE readback evidence. Use after loading its SKILL.md with Skill; use execute_raw_jsx for one-off scripts. Select installed name and task parameters from the Skill; Corvi resolves the installed version and runs the complete script without exposing runner source.',
    inputSchema: object(
      {
        name: str('Installed Skill name from the available-Skills list.'),
        parameters: {
          type: 'object',
          additionalProperties: true,
          description: 'Task-specific parameters described by the selected SKILL.md.',
        },
      },
      ['name'],
    ),
  },
];

// The session's `coreToolNames`: the same tools in their fixed order.
export const INTERFACE_TOOL_NAMES = [
  'consult_craft',
  'suggest_craft',
  'copy_files',
  'deliver_files',
  'compose_image',
  'design_image_prompt',
  'generate_image',
  'generate_3d',
  'update_plan',
  'request_user_input',
  'dock_find_icon',
  'dock_button',
  'corvi_run_skill',
] as const;

export const isInterfaceTool = (name: string) => (INTERFACE_TOOL_NAMES as readonly string[]).includes(name);

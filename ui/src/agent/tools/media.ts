// The media tools: image prompts, images and 3D models from Corvi-Server's
// jobs. The host runs them in host mode; the interface runs its own client
// jobs otherwise.
import { designPrompt, generate3d, generateImage, type MediaContext } from '../mediaTools';
import type { ToolAnswer } from '../../conversation/toolResults';
import type { DispatchContext } from '../toolDispatch';
import type { ToolCall } from '../toolRegistry';
import { projectDirectory } from './onHost';
import { ASSETS, bool, int, list, object, oneOf, SIZES, str } from './schema';
import type { ToolSpec } from './spec';

const media =
  (run: (call: ToolCall, context: MediaContext) => Promise<ToolAnswer>) =>
  (call: ToolCall, context: DispatchContext) =>
    run(call, { ...context, projectDirectory: () => projectDirectory(context) });

export const designImagePrompt: ToolSpec = {
  name: 'design_image_prompt',
  definition: {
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
  host: true,
  run: media(designPrompt),
};

export const generateImageTool: ToolSpec = {
  name: 'generate_image',
  definition: {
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
  host: true,
  run: media(generateImage),
};

export const generate3dTool: ToolSpec = {
  name: 'generate_3d',
  definition: {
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
  host: true,
  run: media(generate3d),
};

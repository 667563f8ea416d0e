// The tools the interface runs or answers, one spec each. The thirteen with a
// definition are the interface-run tools: in this order their definitions head
// every tool catalogue and their names are the session's `coreToolNames`.
// Everything else about them, the dispatcher's routing and the webview-mode
// answers included, is read from here.
import { consultCraft, remember, suggestCraft } from './craft';
import { dockButton, dockFindIcon } from './dock';
import { composeImage, copyFiles, deliverFiles, viewFrames } from './files';
import { designImagePrompt, generate3dTool, generateImageTool } from './media';
import { requestUserInput, updatePlan } from './plan';
import { runSkill } from './skill';
import { type ToolDefinition, type ToolSpec, titleKeyOf } from './spec';

export type { ToolDefinition, ToolSpec } from './spec';
export { isInternalPath } from './files';
export { userInputEvent } from './plan';
export { idempotencyKey } from './onHost';

export const INTERFACE_TOOLS: readonly ToolSpec[] = [
  consultCraft,
  suggestCraft,
  deliverFiles,
  dockFindIcon,
  dockButton,
  copyFiles,
  composeImage,
  designImagePrompt,
  generate3dTool,
  generateImageTool,
  updatePlan,
  requestUserInput,
  runSkill,
  // Declared by the harness or the runtime, answered here too.
  remember,
  viewFrames,
];

const declared = INTERFACE_TOOLS.filter((spec) => spec.definition !== undefined);

export const INTERFACE_TOOL_DEFINITIONS: readonly ToolDefinition[] = declared.map((spec) => ({ name: spec.name, ...spec.definition! }));

// The session's `coreToolNames`.
export const INTERFACE_TOOL_NAMES: readonly string[] = declared.map((spec) => spec.name);

// Tools that change the project beyond those whose definition says so: the
// media tools and the runtime's import of a generated asset.
export const PROJECT_CHANGING = ['generate_image', 'generate_3d', 'import_generated_asset'];

const BY_NAME = new Map(INTERFACE_TOOLS.map((spec) => [spec.name, spec]));

export const interfaceTool = (name: string): ToolSpec | undefined => BY_NAME.get(name);

// What the host's tool check reads: each spec as who declares it, whether the
// host's registry answers it too, whether something here handles it, and its
// title key.
export function toolManifest() {
  return {
    tools: INTERFACE_TOOLS.map((spec) => ({
      name: spec.name,
      declaredBy: spec.definition ? 'interface' : (spec.declaredBy ?? null),
      host: spec.host === true,
      handled: spec.run !== undefined || spec.asksUser === true || spec.answer !== undefined,
      titleKey: titleKeyOf(spec),
    })),
  };
}

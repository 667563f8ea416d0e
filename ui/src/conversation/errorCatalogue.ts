// The tool error codes the interface knows, by group, with the side that
// raises each one. Only the source is read (for the failed-tool title); the
// meanings document the codes for whoever reads a failure's details.

export type ErrorSource = 'runtime' | 'host' | 'panel' | 'host / runtime' | 'runtime / host';

export interface CatalogueEntry {
  source: ErrorSource;
  meaning: string;
}

export interface CatalogueGroup {
  title: string;
  codes: Readonly<Record<string, CatalogueEntry>>;
}

const runtime = (meaning: string): CatalogueEntry => ({ source: 'runtime', meaning });
const host = (meaning: string): CatalogueEntry => ({ source: 'host', meaning });
const panel = (meaning: string): CatalogueEntry => ({ source: 'panel', meaning });

export const ERROR_CATALOGUE: readonly CatalogueGroup[] = [
  {
    title: 'Audio analysis',
    codes: {
      INVALID_RANGE: runtime('The requested audio interval is empty or reversed.'),
      RANGE_TOO_LONG: runtime('The requested audio interval exceeds 600 seconds.'),
      DECODE_FAILED: runtime('The audio source could not be decoded.'),
      CANCELLED: runtime('The audio analysis was cancelled.'),
      TIMEOUT: runtime('The audio analysis did not finish in time.'),
      PRECOMP_UNSUPPORTED: host('Audio inside a precomposition cannot be analysed.'),
      TIME_REMAP_UNSUPPORTED: host('Audio of a time-remapped layer cannot be analysed.'),
      SOURCE_MISSING: { source: 'host / runtime', meaning: 'The layer has no readable source file.' },
      NO_AUDIO: { source: 'host / runtime', meaning: 'The source has no audio stream.' },
      REVERSED_UNSUPPORTED: { source: 'host / runtime', meaning: 'Audio of a reversed layer cannot be analysed.' },
    },
  },
  {
    title: 'Connection and scheduling (runtime / panel)',
    codes: {
      CEP_PANEL_NOT_CONNECTED: runtime(
        'The Corvi panel in After Effects is not connected to the runtime. Nothing was executed.',
      ),
      DEADLINE_EXCEEDED_NOT_STARTED: runtime(
        'AE did not start the request before its deadline. Nothing was executed; a retry is safe.',
      ),
      CANCELLED_NOT_STARTED: runtime('The request was cancelled before AE started it. Nothing was executed.'),
      AE_OUTCOME_UNKNOWN: runtime(
        'AE started the request but no result arrived in time. Read the AE state before retrying.',
      ),
      CEP_HOST_SCRIPT_LOAD_FAILED: panel('The panel could not load its host script into AE.'),
      CEP_EXTENSION_NOT_INSTALLED: panel('The Corvi panel is not installed in After Effects.'),
      AE_OPERATION_FAILED: panel('AE reported a failure while running the operation.'),
      AE_RESPONSE_DECODE_FAILED: panel('The answer from AE could not be decoded; the operation may have run.'),
      UNSUPPORTED_ACTION: host(
        'The Corvi panel in AE does not know this action (the panel is older than the runtime); reinstall or refresh the panel.',
      ),
    },
  },
  {
    title: 'Tool call and arguments',
    codes: {
      UNKNOWN_TOOL: runtime('No tool of this name exists.'),
      INVALID_TOOL_ARGUMENTS: runtime(
        'The arguments did not match the tool schema (details.issues lists them). Nothing was executed.',
      ),
      TOOL_INTERNAL_ERROR: runtime('The tool failed inside the runtime.'),
      PATH_ROOTS_UNAVAILABLE: runtime('The allowed file roots are not known yet.'),
      PATH_OUTSIDE_ALLOWED_ROOTS: runtime('A path lies outside the folders the tool may use.'),
      BATCH_OP_FAILED: runtime(
        'An operation inside batch_ops failed; earlier operations stayed applied (one undo step). details.received.failedIndex names it.',
      ),
      INVALID_ARGUMENT: host('An argument has a value AE cannot use.'),
      VIDEO_SOURCE_CLEANUP_FAILED: host('The temporary video source could not be removed.'),
      VIDEO_SOURCE_INVALID: { source: 'runtime / host', meaning: 'The video source is missing or unreadable.' },
    },
  },
  {
    title: 'Targets (compositions, layers, properties, items)',
    codes: {
      AE_NO_PROJECT: host('No project is open in AE.'),
      NO_ACTIVE_COMP: host('No composition is active in AE.'),
      COMP_NOT_FOUND: host('No composition matches the given name or id.'),
      COMP_AMBIGUOUS: host('Several compositions match the given name.'),
      LAYER_NOT_FOUND: host('No layer matches the given name, id or index.'),
      LAYER_AMBIGUOUS: host('Several layers match the given name.'),
      PROPERTY_NOT_FOUND: host(
        'The property path or matchName does not exist on the layer; details.received.available lists up to 20 child matchNames at the failing parent; error.hint suggests those paths.',
      ),
      PROPERTY_AMBIGUOUS: host('Several properties match the given path.'),
      EFFECT_NOT_FOUND: host('The layer has no effect of this name.'),
      PROJECT_ITEM_NOT_FOUND: host('No project item matches the given name or id.'),
      PROJECT_ITEM_AMBIGUOUS: host('Several project items match the given name.'),
      STALE_REFERENCE: host('A captured @ reference no longer matches the project; resolve it again.'),
    },
  },
  {
    title: 'Edits',
    codes: {
      AE_RENDERER_UNSUPPORTED: host('The composition renderer does not support this edit.'),
      AE_3D_PROPERTY_UNSUPPORTED: host('The property exists only on 3D layers.'),
      AE_PREVIEW_UNSUPPORTED: host('AE cannot preview this item.'),
      AE_PROPERTY_NOT_SETTABLE: host('The property cannot be set by a script.'),
      PROPERTY_HAS_KEYFRAMES: host(
        'A static value was requested for a property with keyframes. Pass replaceExisting:true or write keyframes.',
      ),
      KEYFRAME_NOT_FOUND: host('No keyframe exists at the given index or time.'),
      EXPRESSION_ERROR: host('AE rejected the expression.'),
      EFFECT_NOT_AVAILABLE: host('The effect is not installed in AE.'),
      FONT_NOT_FOUND: host('The font is not installed.'),
      LAYER_LOCKED: host('The layer is locked.'),
      AE_UNDO_GROUP_FAILED: host('AE could not open or close the undo group.'),
      AE_MODAL_DIALOG_OPEN: host('A dialog is open in AE and blocks scripting.'),
      AE_SCRIPT_ERROR: host('The script raised an error in AE.'),
    },
  },
  {
    title: 'Project and assets',
    codes: {
      PROJECT_NOT_SAVED: host('The project has never been saved, so it has no folder.'),
      FOOTAGE_EXPORT_FAILED: host('The footage could not be exported.'),
      PROJECT_DIRTY: host(
        'The current project has unsaved changes (or its dirty state cannot be read). Save it first or explicitly pass discardChanges:true; nothing was closed.',
      ),
      PROJECT_OPEN_FAILED: host('AE could not open the project.'),
      CHECKPOINT_NOT_FOUND: host('No checkpoint of this name exists.'),
      CHECKPOINT_IO_ERROR: host('The checkpoint file could not be read or written.'),
      CHECKPOINT_REVERT_FAILED: host('AE could not revert to the checkpoint.'),
      ASSET_FILE_NOT_FOUND: host('The asset file does not exist.'),
      ASSET_FOLDER_CREATE_FAILED: host('The asset folder could not be created.'),
      ASSET_COPY_FAILED: host('The asset could not be copied into the project folder.'),
      ASSET_IMPORT_UNSUPPORTED: host('AE cannot import this kind of file.'),
      IMPORT_OPTIONS_UNAVAILABLE: host('The requested import options are not available for this file.'),
      TEXTURE_NO_TARGET: host('No layer was given to receive the texture.'),
      COMP_ALREADY_EXISTS: host('A composition of this name already exists.'),
    },
  },
  {
    title: 'Paths, shape contents, capture, and MG tools',
    codes: {
      INVALID_PATH: host('The path data is malformed.'),
      PATH_IS_PARAMETRIC: host('The shape is parametric; convert it to a path first.'),
      AE_MENU_COMMAND_NO_EFFECT: host('The menu command ran but changed nothing.'),
      AE_RENDER_TIMEOUT: host('The frame capture did not finish in time.'),
      FILE_NOT_FOUND: host('The file does not exist.'),
      INVALID_LAYER_TYPE: host('The layer is not of a type this tool works on.'),
      REVIEW_RANGE_INVALID: {
        source: 'runtime / host',
        meaning:
          'Sampling requires 0 <= from < to <= source duration, video times in [0,duration), fps in (0,30], and enough sheet space for readable tiles.',
      },
    },
  },
  {
    title: 'Verification',
    codes: {
      READBACK_MISMATCH: runtime(
        'The edit ran, but live AE readback did not match the requested values (evidence.expected vs evidence.actual).',
      ),
      READBACK_FAILED: runtime('The edit may have run, but the readback call failed. Read the target before retrying.'),
    },
  },
];

export const ERROR_CODES: Readonly<Record<string, CatalogueEntry>> = Object.assign(
  {},
  ...ERROR_CATALOGUE.map((group) => group.codes),
);

// Codes the host raises when it refuses to run a call at all.
export const DENIED_CODES: ReadonlySet<string> = new Set([
  'TOOL_DENIED',
  'PLAN_APPROVAL_REQUIRED',
  'RAW_JSX_SCRIPT_MISSING',
  'RAW_JSX_JSON_REQUIRED',
  'TOOL_RETRY_LIMIT_REACHED',
  'TOOL_CONSECUTIVE_FAILURE_LIMIT_REACHED',
]);

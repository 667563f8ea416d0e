// The tools of the stand-in runtime: what each takes, what the desktop and the
// agent read of it, and how it answers from the simulated project.

import path from 'node:path';
import { writeContactSheet } from './contact_sheet.js';
import { TRANSFORM_PROPERTIES, summary, ToolFailure } from './project.js';

export class InvalidArguments extends Error {}

function text(args, key, { required = true } = {}) {
  const value = args[key];
  if (value === undefined || value === null) {
    if (required) throw new InvalidArguments(`${key} is required`);
    return undefined;
  }
  if (typeof value !== 'string' || value.trim() === '') throw new InvalidArguments(`${key} must be a non-empty string`);
  return value.trim();
}

function number(args, key, fallback) {
  const value = args[key] ?? fallback;
  if (typeof value !== 'number' || !Number.isFinite(value) || value <= 0) {
    throw new InvalidArguments(`${key} must be a positive number`);
  }
  return value;
}

// { layerIndex } or { layerName }, whichever the arguments give.
function layerTarget(args) {
  if (args.layerIndex !== undefined) {
    if (!Number.isInteger(args.layerIndex) || args.layerIndex < 1) {
      throw new InvalidArguments('layerIndex must be a whole number from 1');
    }
    return { layerIndex: args.layerIndex };
  }
  return { layerName: text(args, 'layerName') };
}

function isProjectPath(value) {
  return path.isAbsolute(value) && /\.aepx?$/i.test(value) && !value.split(/[\\/]/).some((p) => p === '..' || p === '.');
}

const string = { type: 'string' };
const integer = { type: 'integer', minimum: 1 };
const positive = { type: 'number', exclusiveMinimum: 0 };
const schema = (properties, required = []) => ({ type: 'object', properties, required });
const meta = (corvi) => ({ corvi });
const read = (displayName, area) => meta({ displayName, category: 'read', area, changesProject: false, risk: 'none' });
const edit = (displayName, area) => meta({ displayName, category: 'edit', area, changesProject: true, risk: 'low' });
const internal = meta({ internal: true });

// A failure the stand-in plays on request, so the desktop's failure paths run
// end to end: CORVI_RUNTIME_STAND_IN_CASE is "No AE Project" (After Effects
// without an open project), "AE Closed" (presence.js) or one of the failure
// codes below.
export const standInCase = (process.env.CORVI_RUNTIME_STAND_IN_CASE ?? '').trim();
const CASE_FAILURES = {
  AE_NO_PROJECT: ['No After Effects project is open.', 'Open or create a project in After Effects.', 'recoverable'],
  CEP_PANEL_NOT_CONNECTED: [
    'The Corvi panel is not connected to the runtime.',
    'Open After Effects and the Corvi panel (Window > Extensions).',
    'recoverable',
  ],
  DEADLINE_EXCEEDED_NOT_STARTED: [
    'After Effects did not start the request in time.',
    'Wait for After Effects to finish what it is doing, then try again.',
    'recoverable',
  ],
};

function playCase() {
  const failure = CASE_FAILURES[standInCase];
  if (failure) throw new ToolFailure(standInCase, ...failure);
}

const MAX_FRAMES = 12;

// The comp frames `view_frames` asks for, each at the whole frame its time
// falls in, as After Effects shows it.
function compFrames(args, project) {
  if (args.range !== undefined || args.reference !== undefined) {
    throw new InvalidArguments('the stand-in runtime views comp frames only: frames [{ comp: { id } or { name }, time }]');
  }
  const { frames } = args;
  if (!Array.isArray(frames) || frames.length === 0 || frames.length > MAX_FRAMES) {
    throw new InvalidArguments(`frames must list 1 to ${MAX_FRAMES} comp frames`);
  }
  return frames.map((frame) => {
    const target = frame?.comp;
    if (!target || typeof target !== 'object') throw new InvalidArguments('each frame needs a comp { id } or { name }');
    const comp = Number.isInteger(target.id) ? project.compById(target.id) : project.comp(text(target, 'name'));
    const time = frame.time ?? comp.time;
    if (typeof time !== 'number' || !Number.isFinite(time) || time < 0) throw new InvalidArguments('time must be a number of seconds from 0');
    if (time >= comp.duration) {
      throw new ToolFailure('AE_TIME_OUT_OF_RANGE', `${time} s is past the end of "${comp.name}" (${comp.duration} s).`, 'Give a time within the composition.');
    }
    const number = Math.floor(time * comp.frameRate + 1e-9);
    return { comp, frame: number, time: number / comp.frameRate };
  });
}

export const TOOLS = [
  {
    name: 'get_project_info',
    description: 'Name, path and saved state of the open After Effects project.',
    inputSchema: schema({}),
    _meta: read('Project info', 'project'),
    run: (_, project) => {
      playCase();
      if (standInCase === 'No AE Project') {
        return { summary: 'No project is open.', data: { projectName: 'No AE Project', projectPath: null, isSaved: false } };
      }
      const { projectName, projectPath, isSaved } = project.info();
      return { summary: `${projectName} is open.`, data: { projectName, projectPath, isSaved } };
    },
  },
  {
    name: 'get_project',
    description: 'The open project with its folder and active composition.',
    inputSchema: schema({ detail: string }),
    _meta: read('Project', 'project'),
    run: (_, project) => ({ summary: `${project.name} is open.`, data: project.info() }),
  },
  {
    name: 'get_project_tree',
    description: 'Every item of the project, with the layers of each composition.',
    inputSchema: schema({}),
    _meta: read('Project tree', 'project'),
    run: (_, project) => ({
      summary: `${project.items.length} items.`,
      data: {
        projectName: project.name,
        items: project.items.map(({ itemId, name, type, layers }) => ({
          itemId,
          name,
          type,
          ...(layers ? { layers: layers.map(summary) } : {}),
        })),
      },
    }),
  },
  {
    name: 'get_active_context',
    description: 'The active composition with its time and frame rate, and the selected layers.',
    inputSchema: schema({}),
    _meta: read('Active context', 'project'),
    run: (_, project) => {
      playCase();
      const context = project.activeContext();
      return {
        summary: context.activeComp ? `"${context.activeComp.name}" is active at ${context.currentTime} s.` : 'No composition is active.',
        data: context,
      };
    },
  },
  {
    name: 'view_frames',
    description: 'A contact sheet (PNG) of composition frames at the given times.',
    inputSchema: schema(
      {
        frames: {
          type: 'array',
          maxItems: MAX_FRAMES,
          items: schema({ comp: schema({ id: integer, name: string }), time: { type: 'number', minimum: 0 } }, ['comp']),
        },
      },
      ['frames'],
    ),
    _meta: read('View frames', 'review'),
    run: (args, project) => {
      playCase();
      const frames = compFrames(args, project);
      const { sheetPath, width, height } = writeContactSheet(frames);
      return {
        summary: `Viewed ${frames.length} ${frames.length === 1 ? 'frame' : 'frames'} of "${frames[0].comp.name}".`,
        data: {
          sheetPath,
          width,
          height,
          frames: frames.map(({ comp, frame, time }, index) => ({ index, time, frame, comp: { id: comp.itemId, name: comp.name } })),
        },
      };
    },
  },
  {
    name: 'find_layer',
    description: 'Layers with the given name, in one composition or in all.',
    inputSchema: schema({ name: string, compName: string }, ['name']),
    _meta: read('Find layer', 'layers'),
    run: (args, project) => {
      const name = text(args, 'name');
      const compName = text(args, 'compName', { required: false });
      const comps = compName ? [project.comp(compName)] : project.comps();
      const matches = comps.flatMap((comp) =>
        comp.layers.filter((l) => l.name === name).map((l) => ({ compName: comp.name, ...summary(l) })),
      );
      return { summary: `${matches.length} layers named "${name}".`, data: { matches } };
    },
  },
  {
    name: 'get_layer_property_tree',
    description: 'The properties of one layer.',
    inputSchema: schema({ compName: string, layerIndex: integer, layerName: string }, ['compName']),
    _meta: read('Layer properties', 'layers'),
    run: (args, project) => {
      const comp = project.comp(text(args, 'compName'));
      const l = project.layer(comp, layerTarget(args));
      const properties = { Transform: { ...l.transform } };
      if (l.type === 'text') properties.Text = { sourceText: l.text };
      return { summary: `Properties of "${l.name}".`, data: { compName: comp.name, layer: summary(l), properties } };
    },
  },
  {
    name: 'create_composition',
    description: 'Adds a composition and makes it active.',
    inputSchema: schema(
      { name: string, width: integer, height: integer, duration: positive, frameRate: positive },
      ['name'],
    ),
    _meta: edit('Create composition', 'compositions'),
    run: (args, project) => {
      const comp = project.addComp({
        name: text(args, 'name'),
        width: number(args, 'width', 1920),
        height: number(args, 'height', 1080),
        duration: number(args, 'duration', 10),
        frameRate: number(args, 'frameRate', 30),
      });
      const { layers, time, selected, ...facts } = comp;
      return { summary: `Created "${comp.name}".`, data: facts };
    },
  },
  {
    name: 'add_layer',
    description: 'Adds a solid, text, shape or null layer on top of a composition.',
    inputSchema: schema(
      { compName: string, type: { enum: ['solid', 'text', 'shape', 'null'] }, name: string, text: string },
      ['compName', 'type'],
    ),
    _meta: edit('Add layer', 'layers'),
    run: (args, project) => {
      const comp = project.comp(text(args, 'compName'));
      const type = text(args, 'type');
      if (!['solid', 'text', 'shape', 'null'].includes(type)) {
        throw new InvalidArguments('type must be solid, text, shape or null');
      }
      const added = project.addLayer(comp, {
        type,
        name: text(args, 'name', { required: false }) ?? `${type[0].toUpperCase()}${type.slice(1)} ${comp.layers.length + 1}`,
        text: text(args, 'text', { required: false }),
      });
      return { summary: `Added "${added.name}" to "${comp.name}".`, data: { compName: comp.name, layer: summary(added) } };
    },
  },
  {
    name: 'set_layer_property',
    description: 'Sets one transform property of a layer.',
    inputSchema: schema(
      { compName: string, layerIndex: integer, layerName: string, property: { enum: TRANSFORM_PROPERTIES }, value: {} },
      ['compName', 'property', 'value'],
    ),
    _meta: edit('Set layer property', 'layers'),
    run: (args, project) => {
      const comp = project.comp(text(args, 'compName'));
      const l = project.layer(comp, layerTarget(args));
      const property = text(args, 'property');
      if (!TRANSFORM_PROPERTIES.includes(property)) {
        throw new InvalidArguments(`property must be one of ${TRANSFORM_PROPERTIES.join(', ')}`);
      }
      const previousValue = l.transform[property];
      const { value } = args;
      const sameShape = Array.isArray(previousValue)
        ? Array.isArray(value) && value.length === previousValue.length && value.every(Number.isFinite)
        : Number.isFinite(value);
      if (!sameShape) throw new InvalidArguments(`value does not fit ${property}`);
      l.transform[property] = value;
      return {
        summary: `Set ${property} of "${l.name}".`,
        data: { compName: comp.name, layer: summary(l), property, value, previousValue },
      };
    },
  },
  {
    name: 'save_project',
    description: 'Saves the project, to a new path when one is given.',
    inputSchema: schema({ path: string }),
    _meta: edit('Save project', 'project'),
    run: (args, project) => {
      const target = text(args, 'path', { required: false });
      if (target !== undefined && !isProjectPath(target)) {
        throw new InvalidArguments('path must be an absolute .aep or .aepx path');
      }
      const saved = project.save(target);
      return { summary: `Saved ${project.name}.`, data: saved };
    },
  },
  {
    name: 'execute_raw_jsx',
    description: 'Runs ExtendScript in After Effects.',
    inputSchema: schema({ script: string }, ['script']),
    _meta: edit('Run ExtendScript', 'scripting'),
    run: () => {
      throw new ToolFailure(
        'JSX_UNAVAILABLE',
        'The stand-in runtime has no After Effects to run ExtendScript in.',
        'Use the project tools instead.',
        'fatal',
      );
    },
  },
  {
    name: 'corvi_runtime_status',
    description: 'Health of the runtime and of the After Effects panel.',
    inputSchema: schema({ healthOnly: { type: 'boolean' } }),
    _meta: internal,
    run: (args, project) => {
      const { projectName, activeCompName, projectDirectory, projectPath, isSaved } = project.info();
      const connected = standInCase !== 'CEP_PANEL_NOT_CONNECTED' && standInCase !== 'AE Closed';
      return {
        summary: connected ? 'The stand-in panel is connected.' : 'The stand-in panel is not connected.',
        data: {
          panelConnected: connected,
          panelVersion: 'stand-in',
          protocol: 'stand-in',
          aeVersion: 'stand-in',
          busy: false,
          queueDepth: 0,
          lastSeenAt: new Date().toISOString(),
          ...(args.healthOnly
            ? {}
            : { project: { projectName, activeCompName, projectDirectory, projectPath, isSaved } }),
        },
      };
    },
  },
  {
    name: 'corvi_reference_snapshot',
    description: 'Compositions, layers and footage for the reference picker.',
    inputSchema: schema({ compName: string }),
    _meta: internal,
    run: (args, project) => {
      const asked = text(args, 'compName', { required: false });
      const selected = asked ? project.comp(asked) : project.activeComp();
      return {
        summary: 'Project snapshot read.',
        data: {
          projectName: project.name,
          activeCompName: project.activeComp()?.name ?? null,
          selectedCompName: selected?.name ?? null,
          status: 'Read from the stand-in project.',
          source: 'stand-in',
          comps: project.comps().map(({ itemId, name }) => ({ id: String(itemId), itemId, name })),
          layers: (selected?.layers ?? []).map((l) => ({ id: `${selected.itemId}:${l.index}`, ...summary(l) })),
          footage: project.items.filter((i) => i.type === 'footage').map(({ itemId, name }) => ({ itemId, name })),
        },
      };
    },
  },
  {
    name: 'corvi_reference_layers',
    description: 'The layers of one composition for the reference picker.',
    inputSchema: schema({ compName: string }, ['compName']),
    _meta: internal,
    run: (args, project) => {
      const comp = project.comp(text(args, 'compName'));
      return {
        summary: `Layers of "${comp.name}" read.`,
        data: {
          selectedCompName: comp.name,
          status: `${comp.layers.length} layers.`,
          layers: comp.layers.map((l) => ({ id: `${comp.itemId}:${l.index}`, ...summary(l) })),
        },
      };
    },
  },
  {
    name: 'corvi_reference_resolve',
    description: 'Whether references still name items of the project.',
    inputSchema: schema({ references: { type: 'array' } }),
    _meta: internal,
    run: (args, project) => {
      const references = Array.isArray(args.references) ? args.references : [];
      const resolved = references.map((reference) => {
        const comp = project.comps().find((c) => c.name === reference?.compName);
        const found = comp?.layers.find((l) => l.name === reference?.layerName || l.index === reference?.layerIndex);
        const wantsLayer = reference?.layerName !== undefined || reference?.layerIndex !== undefined;
        return {
          reference,
          found: Boolean(comp) && (!wantsLayer || Boolean(found)),
          ...(comp ? { compItemId: comp.itemId } : {}),
          ...(found ? { layer: summary(found) } : {}),
        };
      });
      return { summary: `${resolved.filter((r) => r.found).length} of ${resolved.length} references resolved.`, data: { references: resolved } };
    },
  },
];

// The After Effects project the stand-in runtime pretends is open, held in
// memory: compositions with layers and their transform properties, each with
// its current time and selected layers, and one footage item. Nothing here
// touches the disk.

import path from 'node:path';

export class ToolFailure extends Error {
  constructor(code, message, hint, classification = 'recoverable') {
    super(message);
    this.code = code;
    this.hint = hint;
    this.classification = classification;
  }
}

export const TRANSFORM_PROPERTIES = ['anchorPoint', 'position', 'scale', 'rotation', 'opacity'];

function layer(index, name, type, extra = {}) {
  return {
    index,
    name,
    type,
    ...extra,
    transform: { anchorPoint: [0, 0], position: [960, 540], scale: [100, 100], rotation: 0, opacity: 100 },
  };
}

export class Project {
  constructor() {
    this.path = null;
    this.nextItemId = 4;
    this.items = [
      {
        itemId: 1,
        type: 'composition',
        name: 'Main Comp',
        width: 1920,
        height: 1080,
        duration: 10,
        frameRate: 30,
        time: 1,
        selected: [1],
        layers: [layer(1, 'Title', 'text', { text: 'Hello from Corvi' }), layer(2, 'Background', 'solid')],
      },
      {
        itemId: 2,
        type: 'composition',
        name: 'Lower Third',
        width: 1920,
        height: 1080,
        duration: 5,
        frameRate: 30,
        time: 0,
        selected: [],
        layers: [layer(1, 'Name', 'text', { text: 'Ada Lovelace' }), layer(2, 'Bar', 'shape')],
      },
      { itemId: 3, type: 'footage', name: 'logo.png', width: 512, height: 512 },
    ];
    this.activeCompId = 1;
  }

  get name() {
    return this.path ? path.basename(this.path) : 'Untitled Project';
  }

  get directory() {
    return this.path ? path.dirname(this.path) : null;
  }

  comps() {
    return this.items.filter((item) => item.type === 'composition');
  }

  activeComp() {
    return this.comps().find((comp) => comp.itemId === this.activeCompId) ?? null;
  }

  info() {
    return {
      projectName: this.name,
      projectPath: this.path,
      projectDirectory: this.directory,
      isSaved: this.path !== null,
      activeCompName: this.activeComp()?.name ?? null,
    };
  }

  comp(name) {
    const comp = this.comps().find((item) => item.name === name);
    if (!comp) {
      throw new ToolFailure(
        'AE_COMP_NOT_FOUND',
        `No composition named "${name}" is in the project.`,
        'Read the project tree for the composition names.',
      );
    }
    return comp;
  }

  compById(id) {
    const comp = this.comps().find((item) => item.itemId === id);
    if (!comp) {
      throw new ToolFailure('AE_COMP_NOT_FOUND', `No composition with id ${id} is in the project.`, 'Read the active context for the composition id.');
    }
    return comp;
  }

  // What the user is looking at: the active comp, its time and its selected layers.
  activeContext() {
    const comp = this.activeComp();
    return {
      projectName: this.name,
      activeComp: comp && { id: comp.itemId, name: comp.name, frameRate: comp.frameRate, width: comp.width, height: comp.height, duration: comp.duration },
      currentTime: comp ? comp.time : null,
      selectedLayers: comp ? comp.layers.filter((l) => comp.selected.includes(l.index)).map(summary) : [],
      selectedProperties: [],
      selectedKeyframes: [],
    };
  }

  layer(comp, { layerIndex, layerName }) {
    const found = comp.layers.find((l) => (layerIndex !== undefined ? l.index === layerIndex : l.name === layerName));
    if (!found) {
      const which = layerIndex !== undefined ? `index ${layerIndex}` : `"${layerName}"`;
      throw new ToolFailure(
        'AE_LAYER_NOT_FOUND',
        `No layer ${which} is in "${comp.name}".`,
        'Find the layer by name before changing it.',
      );
    }
    return found;
  }

  addComp({ name, width, height, duration, frameRate }) {
    const comp = { itemId: this.nextItemId++, type: 'composition', name, width, height, duration, frameRate, time: 0, selected: [], layers: [] };
    this.items.push(comp);
    this.activeCompId = comp.itemId;
    return comp;
  }

  // New layers go on top, as in After Effects.
  addLayer(comp, { type, name, text }) {
    for (const existing of comp.layers) existing.index += 1;
    comp.selected = comp.selected.map((index) => index + 1);
    const added = layer(1, name, type, type === 'text' ? { text: text ?? name } : {});
    comp.layers.unshift(added);
    return added;
  }

  save(target) {
    const previousPath = this.path;
    if (target !== undefined) this.path = target;
    if (this.path === null) {
      throw new ToolFailure(
        'AE_PROJECT_UNSAVED',
        'The project has never been saved, and no path was given.',
        'Call save_project with an absolute .aep path.',
      );
    }
    return { path: this.path, previousPath };
  }
}

export function summary(l) {
  return { index: l.index, name: l.name, type: l.type };
}

// Writes the interface's tool specs as JSON (toolManifest of
// src/agent/tools/index.ts) to the file named by the only argument, for the
// host's tool check: `npx vite-node build/tool-manifest.ts <file>`.
import { writeFileSync } from 'node:fs';
import { toolManifest } from '../src/agent/tools';

const [out] = process.argv.slice(2);
if (!out) throw new Error('usage: vite-node build/tool-manifest.ts <file>');
writeFileSync(out, `${JSON.stringify(toolManifest(), null, 1)}\n`);

// Writes the stand-in runtime's tool list (resources/runtime) as JSON, each
// tool as its name and _meta, for the host's tool check:
//   node runtime_catalogue.mjs <tools.js> <file>
import { writeFileSync } from 'node:fs';
import { pathToFileURL } from 'node:url';

const [tools, out] = process.argv.slice(2);
const { TOOLS } = await import(pathToFileURL(tools).href);
writeFileSync(out, `${JSON.stringify(TOOLS.map(({ name, _meta }) => ({ name, _meta: _meta ?? null })), null, 1)}\n`);
process.exit(0);

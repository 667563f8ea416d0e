// Icon search over the whole Lucide set (every icon and alias name), as the
// agent's dock_find_icon runs it once per query: per-part costs with edit
// distances, then a full ranking. Peer, measured in the same run: a plain
// linear filter that keeps the names containing every query word, sorted by
// name. Prints p50 and p99 of single queries over a mix of real words, typos,
// one-letter words and misses, each "ours/peer".
//
//   node bench/ui/iconSearch.mjs [rounds]
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { loadUiModule } from './loadModule.mjs';
import { report } from './ratio.mjs';

const rounds = Number(process.argv[2] ?? 200);
const uiRoot = resolve(dirname(fileURLToPath(import.meta.url)), '../../ui');
const collectionPath = createRequire(join(uiRoot, 'package.json')).resolve('@iconify-json/lucide/icons.json');
const collection = JSON.parse(readFileSync(collectionPath, 'utf8'));
const { searchIcons, queryTokens } = await loadUiModule('src/agent/iconSearch.ts');

const names = [...Object.keys(collection.icons), ...Object.keys(collection.aliases ?? {})];
function linearFilter(query) {
  const tokens = queryTokens(query);
  return names
    .filter((name) => tokens.length > 0 && tokens.every((token) => name.includes(token)))
    .sort()
    .map((name) => `lucide:${name}`);
}

const QUERIES = ['scan', 'scam', 'text align', 'arrow left', 'x', 'lucide:play', 'eraser', 'function', 'qqqqqqqq', 'rotate cw'];

function percentiles(run) {
  for (const query of QUERIES) run(query);
  const samples = [];
  for (let round = 0; round < rounds; round += 1) {
    for (const query of QUERIES) {
      const start = process.hrtime.bigint();
      run(query);
      samples.push(Number(process.hrtime.bigint() - start) / 1e6);
    }
  }
  samples.sort((a, b) => a - b);
  const at = (fraction) => samples[Math.min(samples.length - 1, Math.floor(samples.length * fraction))];
  return { p50: at(0.5), p99: at(0.99) };
}

const ours = percentiles((query) => searchIcons(collection, query));
const peer = percentiles(linearFilter);
console.log(`icon set: ${names.length} names, ${QUERIES.length} queries x ${rounds} rounds`);
report('icon search p50 vs linear filter', ours.p50, peer.p50);
report('icon search p99 vs linear filter', ours.p99, peer.p99);

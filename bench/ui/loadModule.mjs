// Bundles one interface module with the interface's own esbuild and imports
// it, so a benchmark runs the same TypeScript the interface ships.
import { mkdtempSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const uiRoot = resolve(dirname(fileURLToPath(import.meta.url)), '../../ui');

// `entry` is relative to ui/, e.g. "src/conversation/thread.ts".
export async function loadUiModule(entry) {
  const uiRequire = createRequire(join(uiRoot, 'package.json'));
  const { build } = await import(pathToFileURL(uiRequire.resolve('esbuild')).href);
  const out = mkdtempSync(join(tmpdir(), 'corvi-ui-bench-'));
  try {
    const bundle = join(out, 'module.mjs');
    await build({
      entryPoints: [join(uiRoot, entry)],
      bundle: true,
      format: 'esm',
      platform: 'node',
      outfile: bundle,
      logLevel: 'silent',
      // The interface's build settings (version, flags) are absent here.
      define: { 'import.meta.env': '{}' },
      absWorkingDir: uiRoot,
    });
    return await import(pathToFileURL(bundle).href);
  } finally {
    rmSync(out, { recursive: true, force: true });
  }
}

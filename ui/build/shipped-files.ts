// Files that ship in the interface's build output under fixed names: the
// three web fonts with their note and licences, and the icon set's licence.
// They come straight from their npm packages (or from ui/static) so nothing
// binary is kept in the repository; the icon font is cut down on the way
// (build/icon-font.ts). Vite serves and copies them as its public
// folder, which also makes the style sheet's and the boot page's references
// relative ("../fonts/...", "./fonts/...") under the relative base.
import { copyFileSync, mkdirSync, readdirSync, rmSync, statSync } from 'node:fs';
import { dirname, join, relative, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import type { Plugin } from 'vite';
import { stageIconFont } from './icon-font';

const uiRoot = resolve(dirname(fileURLToPath(import.meta.url)), '..');

// A file inside an installed package, by its path under node_modules (package
// export maps do not list licence files, so they are not resolved through them).
function packageFile(path: string): string {
  return join(uiRoot, 'node_modules', path);
}

// Output path → source file.
export const SHIPPED_FILES: Readonly<Record<string, string>> = {
  'fonts/geist-latin-variable.woff2': packageFile('@fontsource-variable/geist/files/geist-latin-wght-normal.woff2'),
  'fonts/jetbrains-mono-latin-variable.woff2': packageFile(
    '@fontsource-variable/jetbrains-mono/files/jetbrains-mono-latin-wght-normal.woff2',
  ),
  'fonts/README.md': join(uiRoot, 'static/fonts/README.md'),
  'fonts/licenses/Geist-LICENSE.txt': packageFile('@fontsource-variable/geist/LICENSE'),
  'fonts/licenses/JetBrains-Mono-OFL.txt': packageFile('@fontsource-variable/jetbrains-mono/LICENSE'),
  'fonts/licenses/Material-Symbols-LICENSE.txt': packageFile('material-symbols/LICENSE'),
  'licenses/Lucide-LICENSE.txt': join(uiRoot, 'static/licenses/Lucide-LICENSE.txt'),
};

// Output path → the step that writes it.
const MADE_FILES: Readonly<Record<string, (target: string) => void>> = {
  'fonts/material-symbols-outlined-variable.woff2': stageIconFont,
};

const stagingDir = join(uiRoot, 'node_modules/.corvi-public');

function listFiles(dir: string): string[] {
  let entries;
  try {
    entries = readdirSync(dir, { withFileTypes: true });
  } catch {
    return [];
  }
  return entries.flatMap((entry) => {
    const path = join(dir, entry.name);
    return entry.isDirectory() ? listFiles(path) : [relative(stagingDir, path)];
  });
}

// Brings the staging folder in line with the table; unchanged files are not
// copied again, so repeated builds stay cheap.
export function stageShippedFiles(): string {
  for (const stale of listFiles(stagingDir)) {
    if (!(stale in SHIPPED_FILES) && !(stale in MADE_FILES)) rmSync(join(stagingDir, stale));
  }
  for (const [target, source] of Object.entries(SHIPPED_FILES)) {
    const from = statSync(source);
    const to = join(stagingDir, target);
    try {
      const existing = statSync(to);
      if (existing.size === from.size && existing.mtimeMs >= from.mtimeMs) continue;
    } catch {
      // not staged yet
    }
    mkdirSync(dirname(to), { recursive: true });
    copyFileSync(source, to);
  }
  for (const [target, make] of Object.entries(MADE_FILES)) {
    const to = join(stagingDir, target);
    mkdirSync(dirname(to), { recursive: true });
    make(to);
  }
  return stagingDir;
}

export function shippedFiles(): Plugin {
  return {
    name: 'corvi-shipped-files',
    // Unit tests serve no files.
    config: (_config, env) => (env.mode === 'test' ? {} : { publicDir: stageShippedFiles() }),
  };
}

// The icon set as one lazily loaded module of its own. The interface reaches
// it only through a dynamic import, so the build emits it explicitly and keeps
// its default export; later dynamic imports of the same collection resolve to
// this chunk.
export const ICON_COLLECTION = '@iconify-json/lucide/icons.json';

export function iconCollectionChunk(): Plugin {
  return {
    name: 'corvi-icon-collection',
    apply: 'build',
    buildStart() {
      this.emitFile({ type: 'chunk', id: ICON_COLLECTION, name: 'lucide', preserveSignature: 'strict' });
    },
  };
}

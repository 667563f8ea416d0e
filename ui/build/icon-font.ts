// The icon font ships cut down to the icons the interface names. Every icon
// reaches the page through <Icon name=…> from a string that is its name and
// nothing else ("close", 'image', `bolt`), so such strings keep their icons (a
// string that only happens to be one costs a few hundred bytes) and the words
// around them (identifiers, comments) keep none. build/icon-font.py does the
// cutting with fontTools. The cut is redone only when the set of names or the
// package's font changes.
import { execFileSync } from 'node:child_process';
import { readdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const uiRoot = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const FULL_ICON_FONT = join(uiRoot, 'node_modules/material-symbols/material-symbols-outlined.woff2');
const namesFile = join(uiRoot, 'node_modules/.corvi-icon-names');
const stampFile = join(uiRoot, 'node_modules/.corvi-icon-font-cut');
// Debian's fonttools installs into the system interpreter, not a user's pyenv.
const PYTHON = '/usr/bin/python3';
const SCRIPT = join(uiRoot, 'build/icon-font.py');

function sourceFiles(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) return sourceFiles(path);
    return /\.tsx?$/.test(entry.name) && !/\.test\.tsx?$/.test(entry.name) ? [path] : [];
  });
}

// Every icon name the package's font draws, asked of the font once for each
// version of it.
function knownIconNames(): Set<string> {
  const version = String(statSync(FULL_ICON_FONT).mtimeMs);
  let listing: string[] = [];
  try {
    listing = readFileSync(namesFile, 'utf8').split('\n');
  } catch {
    // not asked yet
  }
  if (listing[0] !== version) {
    listing = [version, ...execFileSync(PYTHON, [SCRIPT, 'names', FULL_ICON_FONT], { encoding: 'utf8' }).split('\n').filter(Boolean)];
    writeFileSync(namesFile, listing.join('\n'));
  }
  return new Set(listing.slice(1));
}

// The icon names among the string literals of the interface's source, sorted.
export function iconNamesInSource(srcDir = join(uiRoot, 'src')): string[] {
  const known = knownIconNames();
  const found = new Set<string>();
  for (const file of sourceFiles(srcDir)) {
    for (const [, , word] of readFileSync(file, 'utf8').matchAll(/(['"`])([a-z0-9_]+)\1/g)) {
      if (known.has(word!)) found.add(word!);
    }
  }
  return [...found].sort();
}

// Writes the cut-down font to `target` unless the one there was cut for the
// same names from the same package font.
export function stageIconFont(target: string): void {
  const names = iconNamesInSource();
  const stamp = `${statSync(FULL_ICON_FONT).mtimeMs}\n${names.join('\n')}`;
  try {
    statSync(target);
    if (readFileSync(stampFile, 'utf8') === stamp) return;
  } catch {
    // not cut yet
  }
  execFileSync(PYTHON, [SCRIPT, 'subset', FULL_ICON_FONT, target], { input: names.join('\n'), stdio: ['pipe', 'inherit', 'inherit'] });
  writeFileSync(stampFile, stamp);
}

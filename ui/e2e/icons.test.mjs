// The shipped icon font against the interface's source: every icon a view
// names is drawn by the cut-down font (a name the font lacks would show as
// its letters), and the fonts stay small.
import assert from 'node:assert/strict';
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { it } from 'node:test';
import { execFileSync } from 'node:child_process';
import { dist, requireBuild, uiRoot } from './browser.mjs';

requireBuild();
const fonts = join(dist, 'fonts');
const fontNames = (path) => execFileSync('/usr/bin/python3', [join(uiRoot, 'build/icon-font.py'), 'names', path], { encoding: 'utf8' }).split('\n');
const known = new Set(fontNames(join(uiRoot, 'node_modules/material-symbols/material-symbols-outlined.woff2')));
const drawn = new Set(fontNames(join(fonts, 'material-symbols-outlined-variable.woff2')));

function sourceFiles(dir) {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) return sourceFiles(path);
    return /\.tsx?$/.test(entry.name) && !/\.test\.tsx?$/.test(entry.name) ? [path] : [];
  });
}

// The icon names quoted in the places a view names an icon: `<Icon name=…>`
// and `icon` props and fields, written out or chosen by an expression.
function namedIcons() {
  const named = new Map();
  const place = /(?:<Icon\s+name|\bicon)\s*[=:]\s*(\{[^}]*\}|'[^']*'|"[^"]*")/g;
  for (const file of sourceFiles(join(uiRoot, 'src'))) {
    for (const [, value] of readFileSync(file, 'utf8').matchAll(place)) {
      for (const [, word] of value.matchAll(/['"]([a-z0-9_]+)['"]/g)) if (known.has(word)) named.set(word, file);
    }
  }
  return named;
}

it('draws every icon the views name', () => {
  const named = namedIcons();
  assert.ok(named.size > 20, `only ${named.size} named icons found: the scan no longer matches the views`);
  const missing = [...named].filter(([word]) => !drawn.has(word)).map(([word, file]) => `${word} (${file})`);
  assert.deepEqual(missing, []);
});

it('keeps the shipped fonts under 1.3 MB together', () => {
  const bytes = readdirSync(fonts)
    .filter((name) => name.endsWith('.woff2'))
    .reduce((sum, name) => sum + statSync(join(fonts, name)).size, 0);
  assert.ok(bytes <= 1_300_000, `${bytes} bytes of fonts`);
});

// @vitest-environment node
import { readdirSync, readFileSync } from 'node:fs';
import { join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';

// The one list of application commands, which the desktop build turns into
// the permission manifest: a command the interface calls that is not on it
// would be refused at run time.
interface AppCommands {
  permissions: { name: string; commands: string[] }[];
}

const uiSource = fileURLToPath(new URL('..', import.meta.url));
const listFile = fileURLToPath(new URL('../../../src/shell/app_commands.json', import.meta.url));

function appCommands(): Set<string> {
  const list = JSON.parse(readFileSync(listFile, 'utf8')) as AppCommands;
  return new Set(list.permissions.flatMap((permission) => permission.commands));
}

// Every source file of the interface that ships: tests and their helpers call
// made-up names on purpose.
function shippedSources(folder: string): string[] {
  return readdirSync(folder, { withFileTypes: true }).flatMap((entry) => {
    const path = join(folder, entry.name);
    if (entry.isDirectory()) return entry.name === 'test' ? [] : shippedSources(path);
    return /\.tsx?$/.test(entry.name) && !/\.test\.tsx?$/.test(entry.name) ? [path] : [];
  });
}

const CALL = /\bcall(?:Backend)?Command\s*(?:<[^>]*>)?\(\s*(['"`])([^'"`]*)\1/g;

describe('application commands', () => {
  it('calls only commands on the application command list', () => {
    const known = appCommands();
    const called = new Map<string, string>();
    for (const file of shippedSources(uiSource)) {
      for (const match of readFileSync(file, 'utf8').matchAll(CALL)) {
        called.set(match[2] ?? '', relative(uiSource, file));
      }
    }
    const unknown = [...called].filter(([name]) => !known.has(name));
    expect(unknown).toEqual([]);
    // The scan sees the calls that exist today.
    expect(called.get('renderer_log_error')).toBe('boot/diagnostics.ts');
    expect(called.get('backend_get_profile')).toBe('session/store.ts');
  });
});

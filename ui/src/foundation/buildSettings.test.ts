import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import { APP_VERSION } from './buildSettings';

const read = (path: string) => readFileSync(new URL(path, import.meta.url), 'utf8');

describe('the product version', () => {
  it('is the native project version, and the package says the same', () => {
    const project = /^project\([^)]*\bVERSION\s+([0-9.]+)/m.exec(read('../../../CMakeLists.txt'))?.[1];
    expect(project).toMatch(/^\d+\.\d+\.\d+$/);
    expect(APP_VERSION).toBe(project);
    expect(JSON.parse(read('../../package.json')).version).toBe(project);
  });

  it('is handed to the interface build by the native build', () => {
    const assets = read('../../../cmake/CorviAssets.cmake');
    expect(assets).toMatch(/VITE_CORVI_APP_VERSION=\$\{PROJECT_VERSION\}/);
  });
});

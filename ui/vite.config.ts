/// <reference types="vitest/config" />
import tailwindcss from '@tailwindcss/vite';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vite';
import { iconCollectionChunk, shippedFiles } from './build/shipped-files';

const COMMAND_LIST_FOLDER = new URL('../src/shell/', import.meta.url);

// The product version has one home, the project line of the native build; the
// native build hands it over, and a build started here reads it from there.
function productVersion(): string {
  const fromBuild = process.env.VITE_CORVI_APP_VERSION;
  if (fromBuild) return fromBuild;
  const project = readFileSync(new URL('../CMakeLists.txt', import.meta.url), 'utf8');
  const version = /^project\([^)]*\bVERSION\s+([0-9.]+)/m.exec(project)?.[1];
  if (!version) throw new Error('CMakeLists.txt names no project version');
  return version;
}

export default defineConfig({
  // Relative paths: the desktop host serves the build from its own asset scheme.
  base: './',
  define: { 'import.meta.env.VITE_CORVI_APP_VERSION': JSON.stringify(productVersion()) },
  plugins: [tailwindcss(), shippedFiles(), iconCollectionChunk()],
  server: {
    host: '127.0.0.1',
    port: 1420,
    strictPort: true,
    // The fake host reads the application command list the native side keeps.
    fs: { allow: [fileURLToPath(new URL('.', import.meta.url)), fileURLToPath(COMMAND_LIST_FOLDER)] },
  },
  build: {
    // The entry is a module script; WebKit preloads modules natively.
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
    // The entry chunk, all the first paint waits for, stays under 1 MB: the
    // workspace, the quick view and the dialogs load as their own chunks
    // (src/app), the Dock tools' icon collection when they first need it.
    chunkSizeWarningLimit: 1000,
    rollupOptions: {
      // The primitives mark themselves for server rendering, which a
      // single-page bundle does not use.
      onwarn(warning, warn) {
        if (warning.code !== 'MODULE_LEVEL_DIRECTIVE') warn(warning);
      },
    },
  },
  test: {
    // Plain logic runs in Node; a file that needs the browser's globals (a
    // rendered view, the window the native bridge talks through, storage)
    // says so in its first line: `// @vitest-environment jsdom`. Setting up
    // jsdom costs each such file about as much as its tests.
    environment: 'node',
    testTimeout: 60_000,
    setupFiles: ['src/test/waits.ts', 'src/foundation/locale/loadTablesForTests.ts'],
    include: ['src/**/*.test.{ts,tsx}'],
    restoreMocks: true,
  },
});

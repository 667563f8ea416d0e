/// <reference types="vitest/config" />
import tailwindcss from '@tailwindcss/vite';
import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vite';
import { iconCollectionChunk, shippedFiles } from './build/shipped-files';

const COMMAND_LIST_FOLDER = new URL('../src/shell/', import.meta.url);

export default defineConfig({
  // Relative paths: the desktop host serves the build from its own asset scheme.
  base: './',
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
    // The icon collection is one large lazily loaded module by design.
    chunkSizeWarningLimit: 1024,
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
    include: ['src/**/*.test.{ts,tsx}'],
    restoreMocks: true,
  },
});

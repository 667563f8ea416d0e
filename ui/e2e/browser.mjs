// Shared by the Chromium suites: the browser, the built interface on a local
// server, and the fake host bundled as an init script.
import { existsSync, readFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'esbuild';
import { chromium } from 'playwright-core';
import { serveDist } from './server.mjs';

export const uiRoot = resolve(dirname(fileURLToPath(import.meta.url)), '..');
// The build under test: the one CTest names, else `npm run build`'s own.
export const dist = process.env.CORVI_UI_DIST ? resolve(process.env.CORVI_UI_DIST) : join(uiRoot, 'dist');
export const results = join(uiRoot, 'test-results');

export function requireBuild() {
  if (!existsSync(join(dist, 'index.html'))) throw new Error(`no build in ${dist}: run "npm run build" first`);
}

export function launchChromium() {
  return chromium.launch({
    executablePath: process.env.CORVI_CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    chromiumSandbox: false,
    args: ['--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
}

export { serveDist };

// The application command names, from the list the native side registers.
export function appCommands() {
  const list = JSON.parse(readFileSync(join(uiRoot, '../src/shell/app_commands.json'), 'utf8'));
  return list.permissions.flatMap((permission) => permission.commands);
}

export async function fakeHostScript() {
  const bundle = await build({
    entryPoints: [join(uiRoot, 'e2e/fakeHostPage.ts')],
    bundle: true,
    format: 'iife',
    write: false,
    target: 'es2022',
    logLevel: 'silent',
  });
  return bundle.outputFiles[0].text;
}

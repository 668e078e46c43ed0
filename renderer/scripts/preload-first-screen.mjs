#!/usr/bin/env node
/**
 * Runs after `ng build`: names every script the first screen needs as a module preload in
 * index.html, so the browser fetches them all at once instead of discovering each chunk only
 * when the chunk importing it has been evaluated. The builder itself preloads at most ten of
 * the initial chunks and none of the main window's route, which is loaded on demand.
 *
 *   node scripts/preload-first-screen.mjs [dist/renderer]
 */
import { readFileSync, writeFileSync } from 'node:fs';
import { basename, join } from 'node:path';

/** Modules loaded on demand that the first screen shows: the main window's route. */
export const FIRST_SCREEN_MODULES = [
  // The bridge's transport, imported on the first command.
  'src/app/platform/index.ts',
  'src/app/features/portfolio/portfolio/portfolio.ts',
];

/**
 * The scripts to preload, main's static imports first, then each first-screen module with its
 * static imports; `main` itself is left out (its script tag loads it).
 */
export function firstScreenScripts(metafile, firstScreen = FIRST_SCREEN_MODULES) {
  const outputs = new Map();
  const byEntry = new Map();
  for (const [path, output] of Object.entries(metafile.outputs ?? {})) {
    if (!path.endsWith('.js')) continue;
    const name = basename(path);
    outputs.set(name, output);
    if (output.entryPoint) byEntry.set(output.entryPoint, name);
  }
  const main = byEntry.get('src/main.ts');
  if (!main) throw new Error('the build names no output for src/main.ts');
  const order = [];
  const seen = new Set([main]);
  const visit = (name) => {
    // Breadth first: what the page needs earliest comes first.
    const queue = [name];
    while (queue.length > 0) {
      const current = queue.shift();
      for (const entry of outputs.get(current)?.imports ?? []) {
        const next = basename(entry.path);
        if (entry.kind !== 'import-statement' || !next.endsWith('.js') || seen.has(next)) continue;
        seen.add(next);
        order.push(next);
        queue.push(next);
      }
    }
  };
  visit(main);
  for (const module of firstScreen) {
    const chunk = byEntry.get(module);
    if (!chunk) throw new Error(`the build has no chunk of its own for ${module}; update FIRST_SCREEN_MODULES`);
    if (!seen.has(chunk)) {
      seen.add(chunk);
      order.push(chunk);
    }
    visit(chunk);
  }
  return { main, scripts: order };
}

/** The page with its module preloads replaced by one for each of `scripts`, before main's tag. */
export function withPreloads(html, main, scripts) {
  const mainTag = new RegExp(`<script src="${main.replace(/[.]/g, '\\.')}" type="module"></script>`);
  if (!mainTag.test(html)) throw new Error(`index.html has no module script tag for ${main}`);
  const links = scripts.map((name) => `<link rel="modulepreload" href="${name}">`).join('');
  return html.replace(/<link rel="modulepreload" href="[^"]*">/g, '').replace(mainTag, (tag) => `${links}${tag}`);
}

if (process.argv[1] && basename(process.argv[1]) === 'preload-first-screen.mjs') {
  const dist = process.argv[2] ?? 'dist/renderer';
  const metafile = JSON.parse(readFileSync(join(dist, 'stats.json'), 'utf8'));
  const { main, scripts } = firstScreenScripts(metafile);
  const indexPath = join(dist, 'browser', 'index.html');
  writeFileSync(indexPath, withPreloads(readFileSync(indexPath, 'utf8'), main, scripts));
  console.log(`first screen: ${scripts.length} scripts preloaded besides ${main}`);
}

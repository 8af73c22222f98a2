// Vite plugin for the native build: after the bundle is written, it writes a
// depfile (Make syntax) that names every file of this folder the bundle was
// made from, and every file and folder of public/, so that the build runs Vite
// again exactly when one of them changes, or when a public file comes or goes.
// It writes nothing unless TESSARO_WEB_DEPFILE names the depfile;
// TESSARO_WEB_DEPFILE_TARGET names the output the depfile is for.
import { existsSync, readdirSync, writeFileSync } from 'node:fs';
import { join, sep } from 'node:path';

// A path as Make and Ninja read it in a depfile.
const escapePath = (path) => path.replace(/([ #])/g, '\\$1').replace(/\$/g, '$$$$');

function walk(dir, into) {
  into.add(dir);
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) walk(path, into);
    else into.add(path);
  }
}

export default function depfilePlugin() {
  const depfile = process.env.TESSARO_WEB_DEPFILE;
  const target = process.env.TESSARO_WEB_DEPFILE_TARGET;
  let config;
  return {
    name: 'tessaro-depfile',
    apply: 'build',
    configResolved(resolved) {
      config = resolved;
    },
    writeBundle() {
      if (!depfile || !target) return;
      const root = config.root + sep;
      const inputs = new Set();
      for (const id of this.getModuleIds()) {
        const file = id.split('?')[0];
        // Installed packages change only with the lock file, a dependency of its own.
        if (file.startsWith(root) && !file.includes(`${sep}node_modules${sep}`)) inputs.add(file);
      }
      if (config.publicDir && existsSync(config.publicDir)) walk(config.publicDir, inputs);
      const lines = [...inputs].sort().map(escapePath);
      writeFileSync(depfile, `${escapePath(target)}: \\\n  ${lines.join(' \\\n  ')}\n`);
    },
  };
}

// Checks the direction of imports in the TypeScript layers and prints each import that goes the
// wrong way, with its file and line:
//   app/src/shell (and main.tsx) -> app/src/features -> app/src/shared -> the engine
// - the engine (engine/src) imports nothing of app/ and no UI library;
// - app/ reaches the engine only through its entry point, "@engine" ("@engine/testing" in tests);
// - shared/ imports no feature and nothing of the shell; a feature imports no other feature and
//   nothing of the shell;
// - the policy (app/src/shared/policy) imports no UI library and no view.
// Usage: node scripts/check-imports.mjs [root]  (exit status 1 when any import goes the wrong way)
import { existsSync, readdirSync, readFileSync, statSync } from 'node:fs';
import { dirname, join, relative, resolve, sep } from 'node:path';

const root = resolve(process.argv[2] ?? new URL('..', import.meta.url).pathname);
const UI_LIBRARIES = ['react', 'react-dom', 'framer-motion', 'lucide-react'];
const IMPORT = /(?:^|[\s;])(?:import|export)\s[^'"]*?from\s*['"]([^'"]+)['"]|(?:^|[\s;])import\s*\(?\s*['"]([^'"]+)['"]/g;

function sources(dir) {
  const found = [];
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    if (name === 'node_modules') continue;
    if (statSync(path).isDirectory()) found.push(...sources(path));
    else if (/\.tsx?$/.test(name)) found.push(path);
  }
  return found;
}

/** The layer a file of the repository belongs to, and its feature when it is one. */
function placeOf(file) {
  const path = relative(root, file).split(sep).join('/');
  if (path.startsWith('engine/')) return { layer: 'engine' };
  if (path === 'app/src/main.tsx' || path.startsWith('app/src/shell/')) return { layer: 'shell' };
  const feature = path.match(/^app\/src\/features\/([^/]+)\//);
  if (feature) return { layer: 'feature', feature: feature[1] };
  if (path.startsWith('app/src/shared/policy/')) return { layer: 'policy' };
  if (path.startsWith('app/src/shared/')) return { layer: 'shared' };
  return { layer: 'other' };
}

/** The file an import names: as written, or with ".ts", ".tsx" or "/index.ts" added. */
function fileOf(target) {
  for (const candidate of [target, `${target}.ts`, `${target}.tsx`, join(target, 'index.ts')]) {
    if (existsSync(candidate) && statSync(candidate).isFile()) return candidate;
  }
  return target;
}

const isUiLibrary = (imported) => UI_LIBRARIES.some((name) => imported === name || imported.startsWith(`${name}/`));
const isTestFile = (file) => /\.test\.tsx?$/.test(file) || /\/(fakes|testing\/[^/]+)\.ts$/.test(file);

/** Why this import goes the wrong way, or null when it does not. */
function fault(file, imported) {
  const from = placeOf(file);
  if (from.layer === 'engine') {
    if (isUiLibrary(imported)) return 'the engine imports a UI library';
    if (imported.startsWith('.') && !resolve(dirname(file), imported).startsWith(join(root, 'engine'))) return 'the engine imports from outside engine/';
    return null;
  }
  if (imported === '@engine/testing') return isTestFile(file) ? null : 'the engine\'s test stand-ins are for tests only';
  if (imported.startsWith('@engine/')) return 'app/ imports the engine only through its entry point, "@engine"';
  if (from.layer === 'policy' && isUiLibrary(imported)) return 'the policy imports a UI library';
  if (!imported.startsWith('.')) return null;
  const target = resolve(dirname(file), imported);
  if (target.startsWith(join(root, 'engine'))) return 'app/ imports the engine only through its entry point, "@engine"';
  const targetFile = fileOf(target);
  const to = placeOf(targetFile);
  if (from.layer === 'policy' && targetFile.endsWith('.tsx')) return 'the policy imports a view';
  if ((from.layer === 'shared' || from.layer === 'policy') && (to.layer === 'feature' || to.layer === 'shell')) {
    return `shared/ imports ${to.layer === 'shell' ? 'the shell' : `the feature "${to.feature}"`}`;
  }
  if (from.layer === 'feature' && to.layer === 'shell') return 'a feature imports the shell';
  if (from.layer === 'feature' && to.layer === 'feature' && to.feature !== from.feature) return `the feature "${from.feature}" imports the feature "${to.feature}"`;
  return null;
}

const faults = [];
for (const file of [...sources(join(root, 'app', 'src')), ...sources(join(root, 'engine'))]) {
  const text = readFileSync(file, 'utf8');
  for (const match of text.matchAll(IMPORT)) {
    const imported = match[1] ?? match[2];
    const why = fault(file, imported);
    if (!why) continue;
    const line = text.slice(0, match.index + match[0].length).split('\n').length;
    faults.push(`${relative(root, file)}:${line}: '${imported}': ${why}`);
  }
}

if (faults.length) {
  console.log(`Imports that go the wrong way (shell -> features -> shared -> engine):\n${faults.join('\n')}`);
  process.exit(1);
}
console.log('Imports go one way: shell -> features -> shared -> engine.');

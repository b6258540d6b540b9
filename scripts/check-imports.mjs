// Checks the direction of imports in the TypeScript layers and prints each import that goes the
// wrong way, with its file and line:
//   app/src/shell (and main.tsx) -> app/src/features -> app/src/shared -> the engine
// - the engine (engine/src) imports nothing of app/ and no UI library;
// - app/ reaches the engine only through its entry point, "@engine" ("@engine/testing" in tests);
// - shared/ imports no feature and nothing of the shell; a feature imports no other feature and
//   nothing of the shell;
// - the policy (app/src/shared/policy) imports no UI library and no view.
// Inside the engine (engine/src), type imports counting like any other:
//   engine.ts (with program.ts, index.ts and the engine's own helpers) -> peers/ -> transfers/, pairing/
//   -> the vocabulary modules (every other module: protocol, seams, settings, host commands, ...)
// - no import circle anywhere;
// - transfers/ and peers/ never import engine.ts, tests included;
// - transfers/ and pairing/ import neither each other nor peers/; the vocabulary imports none of
//   the folders. Tests and the test stand-ins (testing/) may compose the layers as the program does.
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

/**
 * The engine's own modules above the folders: the composition and the helpers only engine.ts
 * uses. Every other module outside the folders is vocabulary.
 */
const ENGINE_LEVEL = new Set([
  'engine.ts', 'program.ts', 'index.ts', 'signaling.ts', 'local-network.ts', 'join-credentials.ts', 'host/index.ts', 'host/channel.ts',
]);
/** The folders of engine/src and the folders each may import besides the vocabulary. */
const ENGINE_FOLDERS = { peers: ['transfers', 'pairing'], transfers: [], pairing: [] };

/** The engine's layer of a file of engine/src: "engine", a folder's name, "testing" or "vocabulary". */
function engineLayerOf(file) {
  const path = relative(join(root, 'engine', 'src'), file).split(sep).join('/');
  if (ENGINE_LEVEL.has(path)) return 'engine';
  const folder = path.split('/')[0];
  if (folder === 'testing' || Object.hasOwn(ENGINE_FOLDERS, folder)) return folder;
  return 'vocabulary';
}

const isEngineSource = (file) => file.startsWith(join(root, 'engine', 'src') + sep);
const engineName = (file) => relative(join(root, 'engine', 'src'), file).split(sep).join('/');

/** Why an import of one engine module by another goes the wrong way, or null when it does not. */
function engineFault(file, targetFile) {
  const from = engineLayerOf(file);
  const to = engineLayerOf(targetFile);
  if ((from === 'transfers' || from === 'peers') && engineName(targetFile) === 'engine.ts') return `${from}/ imports engine.ts; it gets what it needs through its ports`;
  if (from === 'testing' || isTestFile(file) || from === to || to === 'vocabulary') return null;
  if (to === 'engine') return `${from === 'vocabulary' ? 'a vocabulary module' : `${from}/`} imports ${engineName(targetFile)}, which is above it`;
  if (from === 'vocabulary') return `a vocabulary module imports ${to}/`;
  if (from !== 'engine' && !ENGINE_FOLDERS[from]?.includes(to)) return `${from}/ imports ${to}/ (engine.ts -> peers/ -> transfers/, pairing/ -> vocabulary)`;
  return null;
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

/** Every import circle among the engine's modules (one path through each), as "a -> b -> a". */
function engineCircles(graph) {
  const circles = [];
  const state = new Map(); // file -> 'open' while on the path, 'done' after
  const path = [];
  const visit = (file) => {
    state.set(file, 'open');
    path.push(file);
    for (const next of graph.get(file) ?? []) {
      if (state.get(next) === 'open') circles.push([...path.slice(path.indexOf(next)), next].map(engineName).join(' -> '));
      else if (!state.has(next)) visit(next);
    }
    path.pop();
    state.set(file, 'done');
  };
  for (const file of [...graph.keys()].sort()) if (!state.has(file)) visit(file);
  return circles;
}

const faults = [];
/** Each engine module and the engine modules it imports. */
const engineGraph = new Map();
for (const file of [...sources(join(root, 'app', 'src')), ...sources(join(root, 'engine'))]) {
  const text = readFileSync(file, 'utf8');
  if (isEngineSource(file)) engineGraph.set(file, new Set());
  for (const match of text.matchAll(IMPORT)) {
    const imported = match[1] ?? match[2];
    const line = text.slice(0, match.index + match[0].length).split('\n').length;
    const report = (why) => faults.push(`${relative(root, file)}:${line}: '${imported}': ${why}`);
    const why = fault(file, imported);
    if (why) report(why);
    if (!isEngineSource(file) || !imported.startsWith('.')) continue;
    const targetFile = fileOf(resolve(dirname(file), imported));
    if (!isEngineSource(targetFile)) continue;
    engineGraph.get(file).add(targetFile);
    const inside = engineFault(file, targetFile);
    if (inside) report(inside);
  }
}
for (const circle of engineCircles(engineGraph)) faults.push(`engine/src: import circle: ${circle}`);

const ORDER = 'shell -> features -> shared -> engine; engine.ts -> peers/ -> transfers/, pairing/ -> vocabulary; no circles';
if (faults.length) {
  console.log(`Imports that go the wrong way (${ORDER}):\n${faults.join('\n')}`);
  process.exit(1);
}
console.log(`Imports go one way: ${ORDER}.`);

// Runs the C++, fuzz, TypeScript, Debian package and end-to-end suites in turn and prints
// one summary line.
// Usage: node scripts/run-tests.mjs [--only cpp|fuzz|unit|package|e2e]
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const root = new URL('..', import.meta.url).pathname;
const only = process.argv.includes('--only') ? process.argv[process.argv.indexOf('--only') + 1] : null;
const scratch = mkdtempSync(join(tmpdir(), 'tarvo-test-run-'));
const totals = { passed: 0, failed: 0, skipped: 0 };
const broken = [];

function run(command, args, env = {}) {
  console.log(`\n=== ${command} ${args.join(' ')}`);
  const result = spawnSync(command, args, { cwd: root, stdio: 'inherit', env: { ...process.env, ...env } });
  return result.status ?? 1;
}

function add(suite, passed, failed, skipped, status) {
  totals.passed += passed;
  totals.failed += failed;
  totals.skipped += skipped;
  // A runner that fails without a failing test (a crash, a build error) still fails the run.
  if (status !== 0 && failed === 0) broken.push(suite);
  console.log(`--- ${suite}: ${passed} passed, ${failed} failed, ${skipped} skipped`);
}

function cpp() {
  const junit = join(scratch, 'ctest.xml');
  const status = run('ctest', ['--test-dir', 'build', '--output-on-failure', '-j2', '--output-junit', junit]);
  let passed = 0, failed = 0, skipped = 0;
  try {
    const xml = readFileSync(junit, 'utf8');
    const head = xml.match(/<testsuite [^>]*>/)?.[0] ?? '';
    const num = (name) => Number(head.match(new RegExp(`${name}="(\\d+)"`))?.[1] ?? 0);
    skipped = num('skipped') + num('disabled');
    failed = num('failures') + num('errors');
    passed = num('tests') - failed - skipped;
  } catch { /* no report: counted as broken below */ }
  add('C++ (ctest)', passed, failed, skipped, status);
}

// The layers of the TypeScript code import one way only: shell -> features -> shared -> engine,
// and inside the engine engine.ts -> peers/ -> transfers/, pairing/ -> vocabulary, with no circle.
function importDirections() {
  const status = run('node', ['scripts/check-imports.mjs']);
  add('import directions', status === 0 ? 1 : 0, status === 0 ? 0 : 1, 0, status);
}

function unit() {
  importDirections();
  const report = join(scratch, 'vitest.json');
  const status = run('npx', ['vitest', 'run', '--passWithNoTests', '--reporter=default', '--reporter=json', `--outputFile.json=${report}`]);
  let passed = 0, failed = 0, skipped = 0;
  try {
    const r = JSON.parse(readFileSync(report, 'utf8'));
    passed = r.numPassedTests; failed = r.numFailedTests; skipped = r.numPendingTests + (r.numTodoTests ?? 0);
  } catch { /* counted as broken */ }
  add('TypeScript (vitest)', passed, failed, skipped, status);
}

function findTests(dir) {
  const out = [];
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    if (name === 'node_modules') continue;
    if (statSync(path).isDirectory()) out.push(...findTests(path));
    else if (name.endsWith('.test.mjs')) out.push(path);
  }
  return out.sort();
}

const packageTests = join(root, 'tests', 'package');

// Runs test files with Node's test runner (through `wrapper`, if given) and counts them.
function nodeTests(suite, files, wrapper = []) {
  if (files.length === 0) return;
  const tap = join(scratch, `${suite.split(' ')[0]}.tap`);
  const [command, ...args] = [...wrapper, 'node', '--test', '--test-concurrency=1', '--test-reporter=tap', '--test-reporter-destination=stdout',
    '--test-reporter=tap', `--test-reporter-destination=${tap}`, ...files];
  const status = run(command, args);
  let passed = 0, failed = 0, skipped = 0;
  try {
    const text = readFileSync(tap, 'utf8');
    const num = (name) => Number(text.match(new RegExp(`^# ${name} (\\d+)$`, 'm'))?.[1] ?? 0);
    passed = num('pass'); failed = num('fail'); skipped = num('skipped') + num('todo');
  } catch { /* counted as broken */ }
  add(suite, passed, failed, skipped, status);
}

const lanTests = join(root, 'tests', 'e2e', 'lan');

function e2e() {
  // In a private network namespace: peers find each other on test addresses, and nothing
  // can reach beyond this machine.
  const files = findTests(join(root, 'tests')).filter((f) => !f.startsWith(packageTests) && !f.startsWith(lanTests));
  nodeTests('end-to-end (node --test)', files, ['scripts/isolated.sh']);
  // The local network: the same, with an Avahi daemon of its own.
  nodeTests('local network (node --test)', findTests(lanTests), ['scripts/lan-namespace.sh']);
}

// Builds the Debian packages (and installs lintian and desktop-file-validate), then checks them.
function debianPackages() {
  const status = run('scripts/packages.sh', []);
  if (status !== 0) return add('Debian packages', 0, 0, 0, status);
  nodeTests('Debian packages (node --test)', findTests(packageTests));
}

function fuzz() {
  console.log('\n=== scripts/fuzz.sh');
  const result = spawnSync('scripts/fuzz.sh', [process.env.TARVO_FUZZ_SECONDS ?? '20'], { cwd: root, encoding: 'utf8' });
  process.stdout.write(result.stdout ?? '');
  process.stderr.write(result.stderr ?? '');
  const passed = (result.stdout.match(/^fuzz \S+: ok/gm) ?? []).length;
  const failed = (result.stdout.match(/^fuzz \S+: FAILED/gm) ?? []).length;
  add('fuzz (libFuzzer, ASan+UBSan)', passed, failed, 0, result.status ?? 1);
}

// Every command the suites run is there, or the run says which package is missing before an
// empty suite could hide it.
function tools() {
  const status = run('scripts/check-tools.sh', []);
  add('tools', status === 0 ? 1 : 0, status === 0 ? 0 : 1, 0, status);
}

tools();
if (!only || only === 'cpp') cpp();
if (!only || only === 'fuzz') fuzz();
if (!only || only === 'unit') unit();
if (!only || only === 'package') debianPackages();
if (!only || only === 'e2e') e2e();

if (broken.length) console.log(`\nBroken runs: ${broken.join(', ')}`);
console.log(`\n${totals.passed} passed, ${totals.failed + broken.length} failed, ${totals.skipped} skipped`);
process.exit(totals.failed + broken.length === 0 ? 0 : 1);

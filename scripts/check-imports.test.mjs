// The import check on small planted trees: each wrong import is named with its file, line and
// reason, and the repository's own tree passes.
import { spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { afterEach, describe, expect, it } from 'vitest';

const script = fileURLToPath(new URL('check-imports.mjs', import.meta.url));
const trees = [];
afterEach(() => {
  for (const tree of trees.splice(0)) rmSync(tree, { recursive: true, force: true });
});

/** Runs the check on a tree of the given files (path -> content). */
function check(files) {
  const root = mkdtempSync(join(tmpdir(), 'imports-'));
  trees.push(root);
  mkdirSync(join(root, 'app', 'src'), { recursive: true });
  for (const [path, text] of Object.entries(files)) {
    mkdirSync(dirname(join(root, path)), { recursive: true });
    writeFileSync(join(root, path), text);
  }
  const run = spawnSync(process.execPath, [script, root], { encoding: 'utf8' });
  return { status: run.status, output: run.stdout };
}

// An engine laid out as the real one: each folder and the vocabulary importing the way they may.
const engine = {
  'engine/src/engine.ts': "import { PeerLinks } from './peers/links';\nimport { Book } from './pairing/book';\n",
  'engine/src/program.ts': "import { SyncEngine } from './engine';\n",
  'engine/src/protocol.ts': 'export const A = 1;\n',
  'engine/src/peers/links.ts': "import type { Port } from '../transfers/ports';\nimport { A } from '../protocol';\nexport class PeerLinks {}\n",
  'engine/src/transfers/ports.ts': "import { A } from '../protocol';\nexport interface Port {}\n",
  'engine/src/pairing/book.ts': "import { A } from '../protocol';\nexport class Book {}\n",
  'engine/src/transfers/ports.test.ts': "import { PeerLinks } from '../peers/links';\n",
};

describe('the engine\'s imports', () => {
  it('pass when they go one way', () => {
    expect(check(engine)).toEqual({ status: 0, output: expect.stringContaining('Imports go one way') });
  });

  it.each([
    ['a circle of type imports inside one folder', 'engine/src/transfers/files.ts', "import type { Port } from './ports';\nexport type File = Port;\n",
      ['engine/src: import circle: transfers/ports.ts -> transfers/files.ts -> transfers/ports.ts'], { 'engine/src/transfers/ports.ts': "import type { File } from './files';\n" }],
    ['transfers/ reaching engine.ts', 'engine/src/transfers/outgoing.ts', "import type { SyncEngine } from '../engine';\n",
      ["engine/src/transfers/outgoing.ts:1: '../engine': transfers/ imports engine.ts; it gets what it needs through its ports"]],
    ['a test of peers/ reaching engine.ts', 'engine/src/peers/links.test.ts', "import { SyncEngine } from '../engine';\n",
      ["engine/src/peers/links.test.ts:1: '../engine': peers/ imports engine.ts; it gets what it needs through its ports"]],
    ['transfers/ reaching peers/', 'engine/src/transfers/incoming.ts', "export { PeerLinks } from '../peers/links';\n",
      ["engine/src/transfers/incoming.ts:1: '../peers/links': transfers/ imports peers/ (engine.ts -> peers/ -> transfers/, pairing/ -> vocabulary)"]],
    ['pairing/ reaching transfers/', 'engine/src/pairing/claims.ts', "import { Port } from '../transfers/ports';\n",
      ["engine/src/pairing/claims.ts:1: '../transfers/ports': pairing/ imports transfers/ (engine.ts -> peers/ -> transfers/, pairing/ -> vocabulary)"]],
    ['the vocabulary reaching the composition', 'engine/src/seams.ts', "import { createProgramEngine } from './program';\n",
      ["engine/src/seams.ts:1: './program': a vocabulary module imports program.ts, which is above it"]],
  ])('fail on %s, naming each wrong import', (_, path, text, faults, more = {}) => {
    const { status, output } = check({ ...engine, ...more, [path]: text });
    expect(status).toBe(1);
    expect(output.trim().split('\n').slice(1)).toEqual(faults);
  });
});

describe('the repository', () => {
  it('imports one way', () => {
    const run = spawnSync(process.execPath, [script], { encoding: 'utf8' });
    expect(run.stdout).toContain('Imports go one way');
    expect(run.status).toBe(0);
  });
});

// Many small files moved at once into a partner's folder: they go together over the hosts'
// direct link, each arrives once with its own content, nothing is sent back, and what a broken
// link did not deliver follows one by one over the data channel.
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { mkdirSync, readdirSync, readFileSync, renameSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, describe, test } from 'node:test';
import { sleep, waitFor } from './harness.mjs';
import { mirroredFolders, recorded, startPairedPeers, stopPairedPeers, tempFiles } from './peers.mjs';

const running = [];

after(() => stopPairedPeers(running));

/** Sizes of the files: empty, one byte, a few KiB, one frame and more, just under the direct link's minimum. */
const sizeOf = (i) => [0, 1, 4096, 32768, 32769, 200 * 1024, 1024 * 1024 - 1][i % 7] || 4096;

const ODD_NAMES = ['تقرير الربع الأول.docx', 'résumé (final).pdf', 'photo 😀.jpg', 'archive.tar.gz', '日本語のメモ.txt'];

/** Writes `count` files outside the synced folders and moves them all at once into `folder`. */
function moveInFiles(instance, folder, count) {
  const staged = join(instance.home, 'staged');
  mkdirSync(staged, { recursive: true });
  const files = new Map();
  for (let i = 0; i < count; i++) {
    // A few names people give files: other scripts, accents, an emoji, two extensions.
    const name = ODD_NAMES[i] ?? `note ${String(i).padStart(3, '0')}.txt`;
    const bytes = randomBytes(i < 7 ? sizeOf(i) : 4096);
    writeFileSync(join(staged, name), bytes);
    files.set(name, bytes);
  }
  for (const name of files.keys()) renameSync(join(staged, name), join(folder, name));
  return files;
}

async function arrivesWhole(files, target) {
  await waitFor(() => readdirSync(target).filter((name) => files.has(name)).length === files.size, { timeout: 90000, interval: 200, what: 'every file in place' });
  await sleep(1500);
  // Nothing more came (no numbered copies), and each has its own content.
  assert.deepEqual(readdirSync(target).filter((name) => !name.startsWith('.')).sort(), [...files.keys()].sort());
  for (const [name, bytes] of files) assert.ok(readFileSync(join(target, name)).equals(bytes), name);
}

async function noTraces(...instances) {
  for (const instance of instances) {
    assert.deepEqual((await recorded(instance)).errors, [], `errors on ${instance.name}`);
    assert.deepEqual(tempFiles(instance), [], `temporary files on ${instance.name}`);
  }
}

const bundleLines = (instance) => instance.console.filter((line) => /^Sent \d+ files to .* over one direct link/.test(line));

describe('many small files', () => {
  test('moved at once go together over the direct link, arrive once each, and are not sent back', async () => {
    const peers = await startPairedPeers({ prefix: 'small-' });
    running.push(peers);
    const { desk, laptop } = peers;
    const [onDesk, onLaptop] = await mirroredFolders(desk, laptop);
    const files = moveInFiles(desk, onDesk, 300);
    await arrivesWhole(files, onLaptop);
    const lines = bundleLines(desk);
    assert.ok(lines.length > 0, 'no bundle was sent');
    const together = lines.reduce((sum, line) => sum + Number(/^Sent (\d+)/.exec(line)[1]), 0);
    assert.ok(together >= 290, `only ${together} of 300 files went together: ${lines.join(' / ')}`);
    // The laptop's scanner must not offer the arrivals back.
    assert.deepEqual(readdirSync(onDesk).filter((name) => !name.startsWith('.')).sort(), [...files.keys()].sort());
    await noTraces(desk, laptop);
  });

  test('what a link cut in the middle did not deliver follows over the channel, each file once', async () => {
    const peers = await startPairedPeers({ prefix: 'small-cut-', deskEnv: { TARVO_DIRECT_TEST: `cut-after=${300 * 1024}` } });
    running.push(peers);
    const { desk, laptop } = peers;
    const [onDesk, onLaptop] = await mirroredFolders(desk, laptop);
    const files = moveInFiles(desk, onDesk, 60);
    await arrivesWhole(files, onLaptop);
    assert.ok(desk.console.some((line) => /^Sent \d+ files to .* over one direct link; [1-9]\d* go one by one/.test(line)), 'no bundle fell back');
    await noTraces(desk, laptop);
  });
});

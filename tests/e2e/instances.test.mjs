// Two tarvo-server instances that share their groups through a real redis-server: two real
// installations, each joined through a different instance, pair through the window and sync a
// file, as they would behind a load balancer.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { connect } from 'node:net';
import { after, describe, test } from 'node:test';
import { click, confirmPairing, requestPairing, shownDeviceCode } from './app-helpers.mjs';
import { freePort, waitFor } from './harness.mjs';
import { freshGroup, mirroredFolders, startPeer, startServer } from './peers.mjs';

const redisBinary = spawnSync('sh', ['-c', 'command -v redis-server']).stdout?.toString().trim();
const skip = redisBinary ? false : 'redis-server is not installed (scripts/install-deps.sh installs it)';

const running = [];
const cleanups = [];
after(async () => {
  await Promise.all(running.map((instance) => instance.stop().catch(() => {})));
  for (const cleanup of cleanups.reverse()) await cleanup();
  for (const instance of running) rmSync(instance.home, { recursive: true, force: true });
});

/** A redis-server of the test's own: a free loopback port, its own folder, a password, nothing saved. */
async function startRedis() {
  const port = await freePort();
  const dir = mkdtempSync(join(tmpdir(), 'tarvo-redis-'));
  const password = 'e2e-instances-secret';
  const proc = spawn(redisBinary, ['--port', String(port), '--bind', '127.0.0.1', '--dir', dir, '--save', '', '--appendonly', 'no',
    '--requirepass', password], { stdio: 'ignore' });
  const exited = new Promise((resolve) => proc.on('exit', resolve));
  await waitFor(() => new Promise((resolve) => {
    const socket = connect(port, '127.0.0.1', () => { socket.end(); resolve(true); });
    socket.on('error', () => resolve(false));
  }), { timeout: 10000, what: 'redis-server listening' });
  return {
    url: `redis://:${password}@127.0.0.1:${port}`,
    async stop() {
      if (proc.exitCode === null) proc.kill('SIGTERM');
      await exited;
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

describe('tarvo-server as several instances', { skip }, () => {
  test('two installations on different instances pair through the window and sync a file', async () => {
    const redis = await startRedis();
    cleanups.push(() => redis.stop());
    const first = await startServer(['--redis', redis.url]);
    cleanups.push(() => first.stop());
    const second = await startServer(['--redis', redis.url]);
    cleanups.push(() => second.stop());
    const group = freshGroup();
    const desk = await startPeer({ name: 'inst-desk', server: first, group });
    running.push(desk);
    const laptop = await startPeer({ name: 'inst-laptop', server: second, group });
    running.push(laptop);

    const laptopCode = await shownDeviceCode(laptop);
    await waitFor(() => desk.evaluate((id) => window.__tarvoDebug.engine.onlinePeers.has(id), laptopCode), { timeout: 20000, what: 'the desk sees the laptop across instances' });
    await requestPairing(desk, laptopCode);
    await laptop.page.waitForSelector(`[data-request-id="${desk.details.id}"] [data-action="accept"]:not([disabled])`, { timeout: 20000 });
    await click(laptop, `[data-request-id="${desk.details.id}"] [data-action="accept"]`);
    await confirmPairing(desk, laptopCode);
    const pinned = (side, other) => side.evaluate((key) => window.__tarvoDebug.engine.getPinnedKey(key) ?? null, other.details.hardwareId);
    await waitFor(async () => (await pinned(desk, laptop)) === laptop.details.publicKey && (await pinned(laptop, desk)) === desk.details.publicKey,
      { what: 'paired with each other\'s keys' });

    const [onDesk, onLaptop] = await mirroredFolders(desk, laptop);
    writeFileSync(join(onDesk, 'across-instances.txt'), 'through two servers and one redis');
    const arrived = join(onLaptop, 'across-instances.txt');
    await waitFor(() => existsSync(arrived) && readFileSync(arrived, 'utf8') === 'through two servers and one redis', { timeout: 30000, what: 'the file on the laptop' });
    assert.equal(readFileSync(arrived, 'utf8'), 'through two servers and one redis');
  });
});

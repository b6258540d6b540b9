// Helpers for end-to-end tests with several installations: a real tarvo-server on loopback,
// instances joined to one group of it, recorders of what each engine reports, and pairing
// two instances through their engines.
import { spawn } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { createReadStream, createWriteStream, existsSync, mkdirSync, readdirSync, rmSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { once } from 'node:events';
import { binDir, freePort, startInstance, waitFor } from './harness.mjs';

/**
 * Starts tarvo-server on a free loopback port, with any further flags; `stop()` ends it. `enter`
 * starts it elsewhere (in another network: `nsenter --net=... --`) on `address` and `port`.
 */
export async function startServer(extraArgs = [], { address = '127.0.0.1', port, enter = [], env = process.env } = {}) {
  port ??= await freePort();
  const command = [...enter, join(binDir, 'tarvo-server'), '--address', address, '--port', String(port), ...extraArgs];
  const proc = spawn(command[0], command.slice(1), { stdio: ['ignore', 'pipe', 'pipe'], env });
  let output = '';
  proc.stdout.on('data', (d) => { output += d; });
  proc.stderr.on('data', (d) => { output += d; });
  const exited = new Promise((resolve) => proc.on('exit', resolve));
  await waitFor(() => {
    if (proc.exitCode !== null) throw new Error(`tarvo-server exited: ${output}`);
    return output.includes('listening on');
  }, { timeout: 10000, what: 'tarvo-server listening' });
  return {
    port,
    url: `ws://${address}:${port}`,
    output: () => output,
    async stop() {
      if (proc.exitCode === null) proc.kill('SIGTERM');
      await exited;
    },
  };
}

/** The group name a hub sees for a main code: the program never sends the code itself. */
export function groupName(mainCode) {
  return createHash('sha256').update(`tarvo-group-v1|${mainCode}`).digest().subarray(0, 16).toString('base64url');
}

let groupCounter = 0;
/** A main code of its own for each test file, so that nothing else shares the group. */
export function freshGroup() {
  return `E2E-${process.pid}-${++groupCounter}`;
}

/**
 * Starts an installation connected to `server` in `group`, with recorders on its engine's
 * callbacks (the application's own handlers keep running): `page.__peers` holds clipboard
 * texts, error texts, progress reports, pairing requests and the count of received files.
 * The page's console is kept in `instance.console`.
 */
export async function startPeer({ name, server, group, env = {}, home, enter }) {
  const instance = await startInstance({
    name,
    home,
    enter,
    env: { TARVO_DEFAULT_SERVER_URL: server.url, TARVO_ICE_SERVERS: '[]', ...env },
  });
  instance.console = [];
  // A message may tell of many things, a line each.
  instance.page.on('console', (message) => instance.console.push(...message.text().split('\n')));
  await instance.evaluate(async (url, mainCode) => {
    const { engine } = window.__tarvoDebug;
    // The application wires its callbacks at start; wait for it, then record alongside them.
    await new Promise((resolve) => {
      const look = () => (engine.onServerStatus ? resolve() : setTimeout(look, 50));
      look();
    });
    const record = (window.__peers = { clipboard: [], errors: [], progress: [], pairRequests: [], filesReceived: 0 });
    const wrap = (name, recorder) => {
      const original = engine[name];
      engine[name] = (...args) => {
        recorder(...args);
        return original?.(...args);
      };
    };
    wrap('onClipboardReceived', (key, text) => record.clipboard.push([key, text]));
    wrap('onErrorCallback', (message) => record.errors.push(message));
    wrap('onProgress', (key, percent, type) => record.progress.push([key, percent, type]));
    wrap('onPairRequestReceived', (code, peerName, hardwareId) => record.pairRequests.push({ code, name: peerName, hardwareId }));
    wrap('onFileReceived', () => { record.filesReceived++; });
    await engine.identityKeyReady;
    engine.connect(url, mainCode);
  }, server.url, group);
  instance.details = await waitFor(() => instance.evaluate(() => {
    const { engine } = window.__tarvoDebug;
    const details = engine.getMyDetails();
    return engine.ws?.readyState === 1 && details.hardwareId ? { ...details, publicKey: engine.myPublicKey } : null;
  }), { timeout: 20000, what: `${name} connected with its identity` });
  return instance;
}

/** What the engine of `instance` recorded (see startPeer). */
export function recorded(instance) {
  return instance.evaluate(() => window.__peers);
}

/** `a` asks `b` to pair; `b` accepts and `a` confirms the code. Resolves once both hold each other with the keys pinned. */
export async function pair(a, b) {
  await waitFor(() => a.evaluate((id) => window.__tarvoDebug.engine.onlinePeers.has(id), b.details.id), { what: `${a.name} sees ${b.name}` });
  await a.evaluate((code) => window.__tarvoDebug.engine.sendPairRequest(code), b.details.id);
  const request = await waitFor(async () => (await recorded(b)).pairRequests.find((r) => r.code === a.details.id), { what: `the request reaches ${b.name}` });
  // Accept once the code both panels compare is known, with that code, as the panel does.
  const shown = await waitFor(() => b.evaluate((code) => window.__tarvoDebug.engine.getPairingView(code).verificationCode || null, request.code),
    { what: `the verification code on ${b.name}` });
  await b.evaluate((r, code) => window.__tarvoDebug.engine.respondToPairRequest(r.code, r.name, 'accept', r.hardwareId, code), request, shown);
  const confirmed = await a.evaluate((target, code) => window.__tarvoDebug.engine.confirmPairRequest(target, code), b.details.id, shown);
  if (!confirmed) throw new Error(`${a.name} could not confirm the code ${shown}`);
  const pinned = (side, other) => side.evaluate((key) => window.__tarvoDebug.engine.getPinnedKey(key) ?? null, other.details.hardwareId);
  await waitFor(async () => (await pinned(a, b)) === b.details.publicKey && (await pinned(b, a)) === a.details.publicKey,
    { what: `${a.name} and ${b.name} paired with their keys pinned` });
}

/**
 * A real tarvo-server and two installations in a fresh group, paired: "desk" and "laptop",
 * with `prefix` before both names and `deskEnv`, `laptopEnv` added to their environments;
 * `server` one already started, `deskEnter`, `laptopEnter` where each is started (startInstance).
 */
export async function startPairedPeers({ prefix = '', deskEnv = {}, laptopEnv = {}, server, deskEnter, laptopEnter } = {}) {
  server ??= await startServer();
  const group = freshGroup();
  const desk = await startPeer({ name: `${prefix}desk`, server, group, env: deskEnv, enter: deskEnter });
  const laptop = await startPeer({ name: `${prefix}laptop`, server, group, env: laptopEnv, enter: laptopEnter });
  await pair(desk, laptop);
  return { server, group, desk, laptop };
}

/** Stops pairs that startPairedPeers started, with their server, and removes their homes (kept, for a look, with TARVO_E2E_KEEP=1). */
export async function stopPairedPeers(pairs) {
  for (const { server, desk, laptop } of pairs) {
    await Promise.all([desk.stop(), laptop.stop()]);
    await server.stop();
    if (process.env.TARVO_E2E_KEEP === '1') continue;
    for (const instance of [desk, laptop]) rmSync(instance.home, { recursive: true, force: true });
  }
}

/** The folder under which `instance` keeps the files of the partner with `deviceKey`. */
export async function partnerFolder(instance, deviceKey) {
  const folder = await instance.evaluate((key) => window.__tarvoDebug.engine.getDeviceFolderOrPath(key), deviceKey);
  return join(instance.syncRoot, folder);
}

/** The folders two paired installations keep each other's files in, made: [on a, on b]. */
export async function mirroredFolders(a, b) {
  const folders = [await partnerFolder(a, b.details.hardwareId), await partnerFolder(b, a.details.hardwareId)];
  for (const folder of folders) mkdirSync(folder, { recursive: true });
  return folders;
}

/** Replaces what `instance` stores for the partner with `deviceKey` in its device settings. */
export function setDeviceSettings(instance, deviceKey, record) {
  return instance.evaluate((key, value) => {
    const all = JSON.parse(localStorage.getItem('sync_device_settings') || '{}');
    all[key] = value;
    localStorage.setItem('sync_device_settings', JSON.stringify(all));
  }, deviceKey, record);
}

/** Writes `size` random bytes to `path` in pieces, never holding the whole file. */
export async function writeRandomFile(path, size) {
  const out = createWriteStream(path);
  for (let left = size; left > 0;) {
    const piece = randomBytes(Math.min(left, 4 * 1024 * 1024));
    left -= piece.length;
    if (!out.write(piece)) await once(out, 'drain');
  }
  out.end();
  await once(out, 'finish');
  return path;
}

export async function sha256(path) {
  const hash = createHash('sha256');
  for await (const piece of createReadStream(path)) hash.update(piece);
  return hash.digest('hex');
}

/** The names in the temp folder of an installation. */
export function tempFiles(instance) {
  const folder = join(instance.syncRoot, '.temp');
  return existsSync(folder) ? readdirSync(folder) : [];
}

/** The bytes of the partial files in the installation's temporary folder (their records aside). */
export function partialBytes(instance) {
  return tempFiles(instance).filter((name) => !name.includes('.partial'))
    .reduce((total, name) => total + (statSync(join(instance.syncRoot, '.temp', name), { throwIfNoEntry: false })?.size ?? 0), 0);
}

/** Drops `paths` on the card of the partner with `deviceKey` in the window of `instance`, as the host's native drop reports it. */
export async function dropOnCard(instance, deviceKey, paths) {
  await instance.page.waitForSelector(`.device-card[data-device-id="${deviceKey}"]`, { timeout: 20000 });
  await instance.evaluate(async (key, dropped) => {
    const card = document.querySelector(`.device-card[data-device-id="${key}"]`).getBoundingClientRect();
    const ratio = window.devicePixelRatio;
    const x = Math.round((card.left + card.width / 2) * ratio);
    const y = Math.round((card.top + card.height / 2) * ratio);
    // Deliver the events as the host's fileDrop signal does, to every subscriber of it.
    const host = await window.__tarvoDebug.connectHost();
    const probe = () => {};
    host.fileDrop.connect(probe);
    const subscribers = Object.values(host.__objectSignals__).find((list) => list.includes(probe));
    host.fileDrop.disconnect(probe);
    for (const event of [{ kind: 'enter', paths: dropped, x, y }, { kind: 'over', x, y }, { kind: 'drop', paths: dropped, x, y }]) {
      for (const subscriber of [...subscribers]) subscriber(JSON.stringify(event));
    }
  }, deviceKey, paths);
}

// The command line against real installations: `tarvo-sync send`, `devices` and a second
// start, run with an installation's own environment (its HOME and XDG folders), reach that
// installation's running program and no other; another user's connection is refused.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { binDir, makeHome, startInstance, waitFor } from './harness.mjs';
import { partnerFolder, recorded, startPairedPeers, startPeer, stopPairedPeers } from './peers.mjs';

/** Runs tarvo-sync with the installation's environment; resolves with its exit code and output. */
function cli(instance, args, { cwd, timeout = 90000 } = {}) {
  return new Promise((resolve, reject) => {
    const proc = spawn(join(binDir, 'tarvo-sync'), args, { env: instance.env, cwd, stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    proc.stdout.on('data', (d) => { stdout += d; });
    proc.stderr.on('data', (d) => { stderr += d; });
    const timer = setTimeout(() => { proc.kill('SIGKILL'); reject(new Error(`tarvo-sync ${args.join(' ')} timed out: ${stdout} ${stderr}`)); }, timeout);
    proc.on('close', (code) => {
      clearTimeout(timer);
      resolve({ code, stdout, stderr });
    });
  });
}

/** Writes `text` to the installation's socket with socat (run through `runAs` when given); its exit code and all it printed. */
function socat(instance, text, runAs = []) {
  return new Promise((resolve) => {
    const command = [...runAs, 'socat', '-t', '5', '-', `UNIX-CONNECT:${socketOf(instance)}`];
    const proc = spawn(command[0], command.slice(1), { stdio: ['pipe', 'pipe', 'pipe'] });
    let output = '';
    // The socket stays open for writing until the answer is in: a half-closed connection is a caller gone.
    const end = () => proc.stdin.end();
    const timer = setTimeout(end, 10000);
    proc.stdout.on('data', (d) => {
      output += d;
      if (output.includes('"exit"')) end();
    });
    proc.stderr.on('data', (d) => { output += d; });
    proc.stdin.on('error', () => {}); // refused: nothing reads what is written
    proc.stdin.write(text);
    proc.on('close', (code) => {
      clearTimeout(timer);
      resolve({ code, output });
    });
  });
}

const socketOf = (instance) => join(instance.env.XDG_CONFIG_HOME, 'tarvo-sync', 'instance', 'socket');
const onlineOn = (instance, deviceKey) => instance.evaluate((key) => window.__tarvoDebug.engine.onlinePeers.has(key), deviceKey);

let peers;
let laptop;
const extra = [];
const scratch = mkdtempSync(join(tmpdir(), 'tarvo-cli-files-'));
before(async () => {
  peers = await startPairedPeers({ prefix: 'cli-' });
  laptop = peers.laptop;
});
after(async () => {
  if (peers) await stopPairedPeers([{ ...peers, laptop }]);
  for (const instance of extra) {
    await instance.stop().catch(() => {});
    rmSync(instance.home, { recursive: true, force: true });
  }
  rmSync(scratch, { recursive: true, force: true });
});

describe('tarvo-sync send and devices', () => {
  test('sends a file and a folder by the device\'s name and exits 0 once they went whole', async () => {
    const { desk } = peers;
    const contents = { 'a.txt': 'hello from the command line\n', 'x.jpg': randomBytes(70000), 'y.bin': randomBytes(300000) };
    writeFileSync(join(scratch, 'a.txt'), contents['a.txt']);
    mkdirSync(join(scratch, 'photos', 'trip'), { recursive: true });
    writeFileSync(join(scratch, 'photos', 'x.jpg'), contents['x.jpg']);
    writeFileSync(join(scratch, 'photos', 'trip', 'y.bin'), contents['y.bin']);

    const laptopName = laptop.details.name;
    const run = await cli(desk, ['send', '--to', laptopName, 'a.txt', 'photos/'], { cwd: scratch });
    assert.equal(run.code, 0, run.stderr);
    // Not a terminal: one plain line per file.
    assert.deepEqual(run.stdout.trim().split('\n'), [
      'a.txt  28 B  sent', 'photos/trip/y.bin  300.0 kB  sent', 'photos/x.jpg  70.0 kB  sent', `3 file(s) sent to ${laptopName}.`,
    ]);
    const landed = await partnerFolder(laptop, desk.details.hardwareId);
    for (const [name, content] of Object.entries(contents)) {
      // The last file's final write may follow the sender's end by a moment.
      await waitFor(() => existsSync(join(landed, name)) && readFileSync(join(landed, name)).equals(Buffer.from(content)),
        { timeout: 5000, what: `${name} whole on the laptop` });
    }
  });

  test('without --to the window asks which device, listing the paired ones with their state', async () => {
    const { desk } = peers;
    writeFileSync(join(scratch, 'picked.txt'), 'sent where the user clicked');
    const run = cli(desk, ['send', join(scratch, 'picked.txt')]);
    const choice = `[data-dialog="pick-device"] [data-pick-device="${laptop.details.hardwareId}"]`;
    await desk.page.waitForSelector(choice, { timeout: 30000 });
    assert.equal(await desk.evaluate((selector) => document.querySelector(selector).innerText.replace(/\s+/g, ' ').trim(), choice),
      `${laptop.details.name} Online`);
    await desk.page.click(choice);
    const result = await run;
    assert.equal(result.code, 0, result.stderr);
    const landed = join(await partnerFolder(laptop, desk.details.hardwareId), 'picked.txt');
    await waitFor(() => existsSync(landed) && readFileSync(landed, 'utf8') === 'sent where the user clicked', { timeout: 5000, what: 'the picked file on the laptop' });

    // Cancel sends nothing and fails the command.
    await desk.page.waitForFunction(() => !document.querySelector('[data-dialog="pick-device"]'), { timeout: 10000 });
    const declined = cli(desk, ['send', join(scratch, 'picked.txt')]);
    await desk.page.waitForSelector('[data-dialog="pick-device"] [data-action="cancel"]', { timeout: 30000 });
    await desk.page.click('[data-dialog="pick-device"] [data-action="cancel"]');
    const refused = await declined;
    assert.equal(refused.code, 1);
    assert.match(refused.stderr, /No device was chosen/);
  });

  test('lists the paired devices and the connection as JSON, and names the devices when --to names none of them', async () => {
    const { desk } = peers;
    const listed = await cli(desk, ['devices', '--json']);
    assert.equal(listed.code, 0, listed.stderr);
    const devices = JSON.parse(listed.stdout);
    assert.deepEqual(devices.map(({ name, code, online, id }) => ({ name, code, online, id })),
      [{ name: laptop.details.name, code: laptop.details.id, online: true, id: laptop.details.hardwareId }]);

    const status = await cli(desk, ['status', '--json']);
    assert.equal(status.code, 0, status.stderr);
    assert.deepEqual(JSON.parse(status.stdout).connection, { kind: 'server', url: peers.server.url, state: 'connected' });

    const unknown = await cli(desk, ['send', '--to', 'no-such-computer', join(scratch, 'a.txt')]);
    assert.equal(unknown.code, 3);
    assert.match(unknown.stderr, /No paired device is called "no-such-computer"/);
    assert.match(unknown.stderr, new RegExp(`${laptop.details.name} \\(code ${laptop.details.id}, online\\)`));
  });

  test('clipboard send sends the clipboard text of the running program\'s desktop', async () => {
    const { desk } = peers;
    // The clipboard's own sync is off by default: only the command sends the text.
    assert.equal(await desk.evaluate(() => localStorage.getItem('sync_auto_clipboard')), null);
    const text = `from the command line ${Date.now()}`;
    assert.deepEqual(await desk.invoke('write_clipboard_text', { text }), { value: null });
    const sent = await cli(desk, ['clipboard', 'send', '--to', laptop.details.id]);
    assert.equal(sent.code, 0, sent.stderr);
    await waitFor(async () => (await recorded(laptop)).clipboard.some(([, received]) => received === text), { what: 'the text on the laptop' });
  });

  test('exits 4 for an offline device; with --queue the file goes once it is back', async () => {
    const { desk, server, group } = peers;
    const name = laptop.details.name;
    await laptop.stop();
    await waitFor(async () => !(await onlineOn(desk, laptop.details.hardwareId)), { what: 'the laptop offline on the desk' });
    writeFileSync(join(scratch, 'queued.txt'), 'sent once the laptop is back');

    const offline = await cli(desk, ['send', '--to', name, join(scratch, 'queued.txt')]);
    assert.equal(offline.code, 4);
    assert.match(offline.stderr, /is offline/);
    const queued = await cli(desk, ['send', '--queue', '--to', name, join(scratch, 'queued.txt')], { timeout: 10000 });
    assert.equal(queued.code, 0, queued.stderr);
    assert.match(queued.stdout, /go once it is back/);

    laptop = await startPeer({ name: 'cli-laptop', server, group, home: laptop.home });
    const landed = join(await partnerFolder(laptop, desk.details.hardwareId), 'queued.txt');
    // The queue gives a device that came back a few seconds and tries a file three times.
    await waitFor(() => existsSync(landed) && readFileSync(landed, 'utf8') === 'sent once the laptop is back', { timeout: 90000, what: 'the queued file on the laptop' });
  });
});

describe('one program per installation', () => {
  test('a second start shows the running program\'s window and ends', async () => {
    const solo = await startInstance({ name: 'cli-solo', args: ['--minimized'] });
    extra.push(solo);
    // Offscreen there is no tray, so the hidden start leaves the window minimised.
    await waitFor(async () => (await solo.log()).includes('started minimised'), { what: 'the window minimised' });
    const second = await cli(solo, [], { timeout: 30000 });
    assert.equal(second.code, 0, second.stderr);
    await waitFor(async () => (await solo.log()).includes('started again: showing the window'), { timeout: 10000, what: 'the second start heard' });
    await waitFor(() => solo.evaluate(() => document.visibilityState === 'visible' && document.hasFocus()), { timeout: 10000, what: 'the window shown and focused' });
    assert.equal(solo.proc.exitCode, null, 'the first program still runs');
    // Side by side, the paired installations kept their own programs all along.
    assert.equal(peers.desk.proc.exitCode, null);
  });

  test('a command starts the program hidden when none runs, and the next command finds it', async () => {
    const home = makeHome('cli-cold');
    const env = { ...peers.desk.env, HOME: home, XDG_CONFIG_HOME: join(home, '.config'), XDG_DATA_HOME: join(home, '.local/share'),
      XDG_CACHE_HOME: join(home, '.cache'), XDG_RUNTIME_DIR: join(home, 'run'), TARVO_DEFAULT_SERVER_URL: 'ws://127.0.0.1:9' };
    delete env.QTWEBENGINE_REMOTE_DEBUGGING;
    const programs = () => readdirSync('/proc').filter((pid) => /^\d+$/.test(pid)).filter((pid) => {
      try {
        return readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0').includes(`HOME=${home}`)
          && readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').includes('--minimized');
      } catch { return false; }
    });
    try {
      const first = await cli({ env }, ['devices', '--json']);
      assert.equal(first.code, 0, first.stderr);
      assert.deepEqual(JSON.parse(first.stdout), []);
      assert.equal(programs().length, 1, 'one program started, hidden');
      const second = await cli({ env }, ['status', '--json']);
      assert.equal(second.code, 0, second.stderr);
      assert.equal(JSON.parse(second.stdout).connection.kind, 'server');
      assert.equal(programs().length, 1, 'the same program answered');
    } finally {
      for (const pid of programs()) process.kill(Number(pid), 'SIGTERM');
      await waitFor(() => programs().length === 0, { what: 'the started program gone' });
      rmSync(home, { recursive: true, force: true });
    }
  });

  test('refuses a connection from another user', { skip: process.getuid?.() !== 0 && 'needs root to connect as another user' }, async () => {
    const { desk } = peers;
    const attempt = await socat(desk, '{"command":"devices","json":true}\n', ['setpriv', '--reuid=65534', '--regid=65534', '--clear-groups']);
    assert.notEqual(attempt.code, 0);
    assert.doesNotMatch(attempt.output, /"exit"/);
    // The same request from the owner is answered, and a line that is no request is refused with an answer.
    assert.match((await socat(desk, '{"command":"devices","json":true}\n')).output, /"exit":0/);
    assert.match((await socat(desk, 'not a request\n')).output, /"exit":1,"message":"The request is not a JSON object"/);
  });
});

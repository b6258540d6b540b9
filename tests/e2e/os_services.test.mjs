// OS services of the real program: identity, clipboard, links, the log sink, the autostart
// entry and the signed installer launch.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { binDir, makeHome, startInstance, waitFor } from './harness.mjs';

const signTool = join(binDir, 'tarvo-sign-installer');

describe('identity, clipboard, links and the log sink', () => {
  let app;
  let fakeBin;
  before(async () => {
    // The system's URL handler is replaced by one that records its arguments.
    fakeBin = mkdtempSync(join(tmpdir(), 'tarvo-e2e-bin-'));
    writeFileSync(join(fakeBin, 'xdg-open'), '#!/bin/sh\nprintf "%s\\n" "$#" "$@" > "$HOME/xdg-open-args"\n', { mode: 0o755 });
    app = await startInstance({
      name: 'os',
      env: { TARVO_MACHINE_IDENTITY: 'COMP-USER', COMPUTERNAME: 'Desk "7" & co', PATH: `${fakeBin}:${process.env.PATH}` },
    });
  });
  after(async () => { await app?.stop(); });

  test('tells who this computer is', async () => {
    assert.deepEqual(await app.invoke('get_hardware_id', { extra: true }), { value: '6N70J0' });
    assert.deepEqual(await app.invoke('get_computer_name'), { value: 'Desk "7" & co' });
  });

  test('round-trips clipboard text exactly as held', async () => {
    const text = '  first line\r\n\tsecond  \n\nعربي ✓ \n';
    assert.deepEqual(await app.invoke('write_clipboard_text', { text }), { value: null });
    assert.deepEqual(await app.invoke('read_clipboard_text'), { value: text });
    assert.deepEqual(await app.invoke('write_clipboard_text', { text: '' }), { value: null });
    assert.deepEqual(await app.invoke('read_clipboard_text'), { value: '' });
  });

  test('hands a URL to the system handler as one argument', async () => {
    const url = 'https://example.test/search?q=a&b=c|d^e<f>g;h $(id) `id`';
    assert.deepEqual(await app.invoke('open_url', { url }), { value: null });
    const file = join(app.home, 'xdg-open-args');
    const lines = await waitFor(() => existsSync(file) && readFileSync(file, 'utf8').split('\n'), { what: 'the URL handler' });
    assert.equal(lines[0], '1', 'exactly one argument');
    assert.equal(lines[1], url);
    assert.equal(existsSync(join(app.home, 'id')), false);
  });

  test('accepts log messages and does nothing with them', async () => {
    const before = await app.log();
    for (const args of [{ level: 'error', message: 'secret-token-123' }, { level: '', message: '' }]) {
      assert.deepEqual(await app.invoke('log_message', args), { value: null });
    }
    assert.match((await app.invoke('log_message', { level: 'info' })).error, /argument message: missing/);
    assert.equal((await app.log()).slice(before.length).includes('secret-token-123'), false);
  });
});

describe('the autostart entry', () => {
  test('holds the quoted path of the running program, spaces and quotes included', async () => {
    const folder = join(mkdtempSync(join(tmpdir(), 'tarvo-e2e-path-')), `Tarvo Sync 'beta' "x" $HOME \\ 100%`);
    mkdirSync(folder);
    const program = join(folder, 'tarvo sync');
    copyFileSync(join(binDir, 'tarvo-sync'), program);
    chmodSync(program, 0o755);
    const home = makeHome('autostart');
    const entry = join(home, '.config', 'autostart', 'tarvo-sync.desktop');
    const proc = spawn(program, ['--minimized'], {
      env: {
        PATH: process.env.PATH, LANG: 'C.UTF-8', HOME: home, XDG_CONFIG_HOME: join(home, '.config'),
        XDG_DATA_HOME: join(home, '.local/share'), XDG_CACHE_HOME: join(home, '.cache'), XDG_RUNTIME_DIR: join(home, 'run'),
        QT_QPA_PLATFORM: 'offscreen', TARVO_DEFAULT_SERVER_URL: 'ws://127.0.0.1:9', TARVO_UPDATE_BASE_URL: 'http://127.0.0.1:9',
        TARVO_ICE_SERVERS: '[]',
      },
      stdio: 'ignore',
    });
    try {
      const text = await waitFor(() => existsSync(entry) && readFileSync(entry, 'utf8'), { what: 'the autostart entry' });
      const exec = text.split('\n').find((line) => line.startsWith('Exec='));
      // Quoted for the Exec key ('"', '`', '$', '\' escaped), then '\' escaped for the file
      // format and '%' doubled.
      const quoted = program.replace(/["`$\\]/g, '\\$&').replace(/\\/g, '\\\\').replace(/%/g, '%%');
      assert.equal(exec, `Exec="${quoted}" --minimized`);
    } finally {
      proc.kill('SIGKILL');
    }
  });
});

describe('installer launch', () => {
  let app;
  let keys;
  // Ends with exit: the shell must not go on to read the signature appended after the script.
  const installerScript = '#!/bin/sh\necho "installed $#" > "$HOME/installer-marker"\nexit 0\n';
  const sign = (key, file, version = '1.4.0') => execFileSync(signTool, ['sign', key, version, file]);

  before(async () => {
    keys = mkdtempSync(join(tmpdir(), 'tarvo-e2e-keys-'));
    const publicKey = execFileSync(signTool, ['generate-key', join(keys, 'release.pem')], { encoding: 'utf8' }).trim();
    execFileSync(signTool, ['generate-key', join(keys, 'other.pem')]);
    app = await startInstance({ name: 'installer', env: { TARVO_INSTALLER_KEYS: publicKey } });
  });
  after(async () => { await app?.stop(); });

  test('refuses a missing, unsigned, truncated, tampered, foreign or not newer installer and starts nothing', async () => {
    const updates = join(app.syncRoot, 'Updates');
    mkdirSync(updates, { recursive: true });
    const path = (name) => join(updates, name);
    writeFileSync(path('unsigned.run'), installerScript);
    for (const name of ['signed.run', 'foreign.run', 'older.run', 'same.run']) writeFileSync(path(name), installerScript);
    sign(join(keys, 'release.pem'), path('signed.run'));
    sign(join(keys, 'other.pem'), path('foreign.run'));
    sign(join(keys, 'release.pem'), path('older.run'), '1.2.0');
    sign(join(keys, 'release.pem'), path('same.run'), '1.3.0');
    const signed = readFileSync(path('signed.run'));
    writeFileSync(path('truncated.run'), signed.subarray(0, signed.length - 1));
    const tampered = Buffer.from(signed);
    tampered[12] ^= 0x20;
    writeFileSync(path('tampered.run'), tampered);

    assert.deepEqual(await app.invoke('install_and_exit', { filePath: path('missing.run') }), { error: 'الملف غير موجود' });
    for (const name of ['unsigned.run', 'truncated.run', 'tampered.run', 'foreign.run']) {
      const answer = await app.invoke('install_and_exit', { filePath: path(name) });
      assert.match(answer.error ?? '', /^The installer's signature failed verification/, name);
    }
    for (const [name, version] of [['older.run', '1.2.0'], ['same.run', '1.3.0']]) {
      assert.deepEqual(await app.invoke('install_and_exit', { filePath: path(name) }),
        { error: `The installer is not newer than this program: it is version ${version}, this program is version 1.3.0` });
    }
    assert.equal(typeof (await app.invoke('get_hardware_id')).value, 'string', 'the program keeps running');
    assert.equal(existsSync(join(app.home, 'installer-marker')), false);
  });

  test('starts a signed installer and ends with code 0 without answering', async () => {
    const installer = join(app.syncRoot, 'Updates', 'signed.run');
    assert.ok(existsSync(installer));
    // The process may be gone before the evaluation itself is answered.
    await app.evaluate((filePath) => {
      window.__tarvoDebug.invokeRaw('install_and_exit', { filePath });
    }, installer).catch(() => {});
    const exit = await Promise.race([app.exited, new Promise((r) => setTimeout(() => r('still running'), 20000))]);
    assert.deepEqual(exit, { code: 0, signal: null });
    const marker = join(app.home, 'installer-marker');
    assert.equal(await waitFor(() => existsSync(marker) && readFileSync(marker, 'utf8'), { what: 'the installer' }), 'installed 0\n');
  });
});

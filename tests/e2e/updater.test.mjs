// The updater against a real tarvo-server that serves a release document and an installer:
// the offer, the streamed download into "Updates", the signature check and the start of the
// installer, which ends the program; and the refusal of an unsigned installer and of an older
// signed installer offered as new.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { binDir, waitFor } from './harness.mjs';
import { startApp, startServer } from './app-helpers.mjs';

const signTool = join(binDir, 'tarvo-sign-installer');
// Ends with exit: the shell must not go on to read the signature appended after the script.
const installerScript = '#!/bin/sh\necho "installed $#" > "$HOME/installer-marker"\nexit 0\n';
const work = mkdtempSync(join(tmpdir(), 'tarvo-e2e-updater-'));

/** Starts tarvo-server with a release document and an installer. */
async function startUpdateService(name, { release, installer }) {
  const docFile = join(work, `${name}.json`);
  const installerFile = join(work, `${name}.run`);
  writeFileSync(docFile, JSON.stringify(release));
  writeFileSync(installerFile, installer);
  const server = await startServer(['--release-doc', docFile, '--installer', installerFile]);
  return { baseUrl: `http://127.0.0.1:${server.port}`, stop: () => server.stop() };
}

const release = { activeRelease: { version: '1.4.0', release_notes: 'Faster transfers\nArabic fixes', size_bytes: 5 * 1048576 }, extra: true };
const dialogText = (app) => app.evaluate(() => document.querySelector('[data-dialog="update"]')?.innerText ?? null);

describe('the updater', () => {
  let keys;
  let publicKey;
  const services = [];
  const apps = [];

  before(() => {
    keys = join(work, 'release.pem');
    publicKey = execFileSync(signTool, ['generate-key', keys], { encoding: 'utf8' }).trim();
  });

  after(async () => {
    for (const app of apps) if (app.proc.exitCode === null) await app.stop();
    for (const service of services) await service.stop();
  });

  async function offered(name, installer) {
    const service = await startUpdateService(name, { release, installer });
    services.push(service);
    const app = await startApp({ name, env: { TARVO_UPDATE_BASE_URL: service.baseUrl, TARVO_INSTALLER_KEYS: publicKey } });
    apps.push(app);
    await waitFor(() => dialogText(app), { timeout: 20000, what: 'the update dialog' });
    return app;
  }

  test('downloads a signed installer into "Updates" under a free name, starts it and ends', async () => {
    const installer = join(work, 'signed-installer');
    writeFileSync(installer, installerScript);
    execFileSync(signTool, ['sign', keys, '1.4.0', installer]);
    const signed = readFileSync(installer);

    const service = await startUpdateService('signed', { release, installer: signed });
    services.push(service);
    const app = await startApp({ name: 'signed', env: { TARVO_UPDATE_BASE_URL: service.baseUrl, TARVO_INSTALLER_KEYS: publicKey } });
    apps.push(app);
    // An installer of the same name from an earlier download stays where it is.
    const updates = join(app.syncRoot, 'Updates');
    mkdirSync(updates, { recursive: true });
    writeFileSync(join(updates, 'TarvoSync_v1.4.0_Installer.run'), 'earlier');

    const text = await waitFor(() => dialogText(app), { timeout: 20000, what: 'the update dialog' });
    assert.match(text, /NEW UPDATE AVAILABLE!/);
    assert.match(text, /\(v1\.4\.0\)/);
    assert.match(text, /Faster transfers\nArabic fixes/);
    assert.match(text, /5\.0 MB/);

    await app.page.click('[data-action="update-download"]');
    const exit = await Promise.race([app.exited, new Promise((r) => setTimeout(() => r('still running'), 30000))]);
    assert.deepEqual(exit, { code: 0, signal: null });
    const marker = join(app.home, 'installer-marker');
    assert.equal(await waitFor(() => existsSync(marker) && readFileSync(marker, 'utf8'), { what: 'the installer' }), 'installed 0\n');
    assert.deepEqual(readdirSync(updates).sort(), ['TarvoSync_v1.4.0_Installer (2).run', 'TarvoSync_v1.4.0_Installer.run']);
    assert.ok(readFileSync(join(updates, 'TarvoSync_v1.4.0_Installer (2).run')).equals(signed));
    assert.equal(readFileSync(join(updates, 'TarvoSync_v1.4.0_Installer.run'), 'utf8'), 'earlier');
  });

  /** Presses the download button and returns the alert that follows. */
  async function refusedAlert(app) {
    await app.page.click('[data-action="update-download"]');
    const alert = await waitFor(() => app.evaluate(() => document.querySelector('[data-dialog="alert"]')?.innerText ?? null),
      { timeout: 30000, what: 'the installation alert' });
    assert.match(alert, /INSTALLATION ERROR/);
    assert.equal(app.proc.exitCode, null);
    assert.equal(existsSync(join(app.home, 'installer-marker')), false);
    return alert;
  }

  test('an older release signed as such and offered as new is not started', async () => {
    const installer = join(work, 'older-installer');
    writeFileSync(installer, installerScript);
    execFileSync(signTool, ['sign', keys, '1.2.0', installer]);
    // The service claims 1.4.0; the signature says what the file really is.
    const app = await offered('older', readFileSync(installer));
    const alert = await refusedAlert(app);
    assert.match(alert, /Failed to launch installer: The installer is not newer than this program: it is version 1\.2\.0, this program is version 1\.3\.0/);
  });

  test('an unsigned installer is not started: the installation error is shown and the program keeps running', async () => {
    const app = await offered('unsigned', installerScript);
    const alert = await refusedAlert(app);
    assert.match(alert, /Failed to launch installer: The installer's signature failed verification/);
    // The offer stays, with its button again; the download stays in "Updates".
    assert.ok(await app.page.$('[data-dialog="update"] [data-action="update-download"]'));
    assert.deepEqual(readdirSync(join(app.syncRoot, 'Updates')), ['TarvoSync_v1.4.0_Installer.run']);
    const temp = join(app.syncRoot, '.temp');
    assert.deepEqual(existsSync(temp) ? readdirSync(temp) : [], []);
  });
});

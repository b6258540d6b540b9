// Installations with no server started and no server URL set meet on the local network: each
// serves a hub, announces it through the Avahi daemon and follows the oldest one. Runs in a
// network of its own with its own daemon (scripts/lan-namespace.sh, as run-tests.mjs does),
// so that nothing is announced beyond it.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, describe, test } from 'node:test';
import { waitFor } from '../harness.mjs';
import { startServer } from '../peers.mjs';
import { click, confirmPairing, openTab, pairThroughWindow, requestPairing, screenshot, setLook, shownDeviceCode, startApp, typeInto, waitForCard } from '../app-helpers.mjs';

const inNamespace = process.env.TARVO_LAN_NAMESPACE === '1' && !!process.env.DBUS_SYSTEM_BUS_ADDRESS;
const skip = inNamespace ? false : 'needs its own network and Avahi daemon: run through scripts/lan-namespace.sh';

// No server URL anywhere (the harness's loopback default is taken away), and the namespace's
// system bus, where its Avahi daemon answers.
const LOCAL = { TARVO_DEFAULT_SERVER_URL: undefined, DBUS_SYSTEM_BUS_ADDRESS: process.env.DBUS_SYSTEM_BUS_ADDRESS };

const running = [];
async function start(name) {
  const app = await startApp({ name, env: LOCAL });
  running.push(app);
  return app;
}
after(async () => {
  await Promise.all(running.map((app) => app.stop().catch(() => {})));
  for (const app of running) rmSync(app.home, { recursive: true, force: true });
});

/** The engine's connection: the hub's URL once open, else null. */
const hubOf = (app) => app.evaluate(() => {
  const { engine } = window.__tarvoDebug;
  return engine.ws?.readyState === 1 ? engine.serverUrl : null;
});
const portOf = (url) => new URL(url).port;
const sees = (app, id) => app.evaluate((code) => window.__tarvoDebug.engine.onlinePeers.has(code), id);
const statusText = (app) => app.evaluate(() => document.querySelector('.status-card .status-value')?.textContent ?? '');

/** Writes a file into the folder `from` keeps for the partner `key`, and waits for it in `to`'s folder for `backKey`. */
async function fileCrosses(from, key, to, backKey, name) {
  const folderOf = async (app, k) => join(app.syncRoot, await app.evaluate((x) => window.__tarvoDebug.engine.getDeviceFolderOrPath(x), k));
  const source = await folderOf(from, key);
  const target = join(await folderOf(to, backKey), name);
  mkdirSync(source, { recursive: true });
  writeFileSync(join(source, name), `${name} over the local network`);
  await waitFor(() => existsSync(target) && readFileSync(target, 'utf8') === `${name} over the local network`,
    { timeout: 30000, what: `${name} on ${to.name}` });
}

describe('the local network as the built-in default server', { skip }, () => {
  test('two installations find each other, pair through the window and sync a file; Settings counts them', async () => {
    const a = await start('lan-a');
    const b = await start('lan-b');
    // Both follow one hub: the one that started first.
    const [hubA, hubB] = await waitFor(async () => {
      const hubs = [await hubOf(a), await hubOf(b)];
      return hubs[0] && hubs[1] && portOf(hubs[0]) === portOf(hubs[1]) ? hubs : null;
    }, { what: 'both on one hub' });
    assert.match(hubA, /^ws:\/\/127\.0\.0\.1:\d+\/$/, 'the first installation serves the hub itself');
    assert.match(hubB, /^ws:\/\/10\.213\.0\.\d:\d+\/$/, 'the second reaches it on the network');

    const [keyOnA, keyOnB] = await pairThroughWindow(a, b);
    await fileCrosses(a, keyOnA, b, keyOnB, 'first.txt');

    await openTab(a, 'settings');
    await waitFor(async () => (await statusText(a)).includes('Local network: 2 computers'), { what: 'the local network status' });
    assert.equal(await a.evaluate(() => document.querySelector('input[name="serverUrl"]').value), '');
    assert.match(await a.evaluate(() => document.querySelector('input[name="serverUrl"]').placeholder), /local network/i);
    await screenshot(a, 'settings-local-network');
    await click(a, '[data-lang="ar"]');
    await waitFor(async () => (await statusText(a)).includes('الشبكة المحلية'), { what: 'the status in Arabic' });
    await screenshot(a, 'settings-local-network-ar');
    await click(a, '[data-lang="en"]');
    await Promise.all([a.stop(), b.stop()]);
  });

  test('three installations: the hub is killed, the other two move to the next hub within 10 s and a file still crosses; another main code sees none of them', async () => {
    const hub = await start('lan-hub');
    const b = await start('lan-b2');
    const c = await start('lan-c2');
    const hubPort = portOf(await waitFor(() => hubOf(hub), { what: 'the first on its own hub' }));
    await waitFor(async () => {
      const [onB, onC] = [await hubOf(b), await hubOf(c)];
      return onB && onC && portOf(onB) === hubPort && portOf(onC) === hubPort;
    }, { what: 'all three on the first hub' });
    const [keyOnB, keyOnC] = await pairThroughWindow(b, c);

    // Another group on the same network: it shares the hub but sees nobody, and nobody sees it.
    const stranger = await start('lan-other');
    await openTab(stranger, 'settings');
    await typeInto(stranger, 'input[name="mainCode"]', 'ANOTHER-GROUP');
    await click(stranger, '[data-action="save-settings"]');
    const strangerCode = await shownDeviceCode(stranger);
    await waitFor(async () => portOf((await hubOf(stranger)) ?? 'ws://x:1/') === hubPort, { what: 'the stranger on the hub' });
    const codes = await Promise.all([hub, b, c].map(shownDeviceCode));

    const killedAt = Date.now();
    await hub.kill();
    const next = await waitFor(async () => {
      const [onB, onC] = [await hubOf(b), await hubOf(c)];
      if (!onB || !onC || portOf(onB) === hubPort || portOf(onB) !== portOf(onC)) return null;
      return (await sees(b, codes[2])) && (await sees(c, codes[1])) ? onC : null;
    }, { timeout: 15000, what: 'b and c together on the next hub' });
    const took = Date.now() - killedAt;
    assert.ok(took < 10000, `moved to ${next} in ${took} ms`);
    await waitForCard(b, keyOnB);
    await fileCrosses(b, keyOnB, c, keyOnC, 'after-the-hub-left.txt');

    for (const code of codes.slice(1)) assert.equal(await sees(stranger, code), false, 'the stranger sees a member of the group');
    for (const app of [b, c]) assert.equal(await sees(app, strangerCode), false, `${app.name} sees the stranger`);
    await openTab(stranger, 'settings');
    await waitFor(async () => (await statusText(stranger)).includes('Local network: 1 computer'), { what: 'the stranger alone' });
    await Promise.all([b.stop(), c.stop(), stranger.stop()]);
  });

  test('a tarvo-server started with --announce is preferred to the installations\' own hubs', async () => {
    const first = await start('lan-before-server');
    const ownPort = portOf(await waitFor(() => hubOf(first), { what: 'the installation on its own hub' }));
    const server = await startServer(['--announce', '--address', '0.0.0.0']);
    try {
      const later = await start('lan-after-server');
      for (const app of [first, later]) {
        await waitFor(async () => portOf((await hubOf(app)) ?? 'ws://x:1/') === String(server.port), { what: `${app.name} on the standing server` });
      }
      assert.notEqual(ownPort, String(server.port));
      await Promise.all([first.stop(), later.stop()]);
    } finally {
      await server.stop();
    }
  });

  test('two fresh installations list each other under "Nearby computers" and pair with one Pair click, Accept and Confirm', async () => {
    const a = await start('near-a');
    const b = await start('near-b');
    const nearbyOn = (app) => app.evaluate(() => [...document.querySelectorAll('[data-nearby-code]')].map((item) => item.dataset.nearbyCode));
    const ownLine = (app) => app.evaluate(() => document.querySelector('[data-this-computer]')?.innerText ?? '');
    // Neither opens Settings: the Devices tab names the computer and lists the other.
    const started = Date.now();
    const [codeA, codeB] = await Promise.all([a, b].map((app) => waitFor(() => app.evaluate(() => window.__tarvoDebug.engine.getMyDetails().id || null), { what: `${app.name}'s code` })));
    await waitFor(async () => (await nearbyOn(a)).includes(codeB) && (await nearbyOn(b)).includes(codeA), { timeout: 15000, what: 'each lists the other nearby' });
    assert.ok(Date.now() - started < 10000, `listed after ${Date.now() - started} ms`);
    assert.match(await ownLine(a), new RegExp(`^This computer: PC-NEAR-A · ${codeA}$`));
    assert.match(await a.evaluate(() => document.querySelector('[data-own-code-hint]').innerText), new RegExp(`type this computer's code ${codeA}`));
    await screenshot(a, 'nearby-light-en-before');

    // Pair by the keyboard (the button takes Enter), Accept on the other, Confirm here: nobody opens Settings.
    await a.page.focus(`[data-nearby-code="${codeB}"] [data-action="pair-nearby"]`);
    await a.page.keyboard.press('Enter');
    await b.page.waitForSelector(`[data-request-id="${codeA}"] [data-action="accept"]:not([disabled])`, { timeout: 20000 });
    await click(b, `[data-request-id="${codeA}"] [data-action="accept"]`);
    await confirmPairing(a, codeB);
    const cardOn = (app) => waitFor(() => app.evaluate(() => document.querySelector('.device-card')?.dataset.deviceId), { what: `a card on ${app.name}` });
    await waitForCard(a, await cardOn(a));
    await waitForCard(b, await cardOn(b));
    await waitFor(async () => !(await nearbyOn(a)).includes(codeB) && !(await nearbyOn(b)).includes(codeA), { what: 'each leaves the other\'s nearby list once paired' });
    assert.equal(await a.evaluate(() => document.querySelector('[data-active-tab]')?.dataset.activeTab), 'devices');

    // The own-code line shows what Settings shows; the window in both looks after pairing.
    assert.equal(await shownDeviceCode(a), codeA);
    for (const look of [{ theme: 'light', lang: 'en' }, { theme: 'dark', lang: 'ar' }]) {
      await setLook(a, look);
      await screenshot(a, `nearby-${look.theme}-${look.lang}-after`);
    }
    // A third computer, not paired yet, in the other look: it lists both.
    const c = await start('near-c');
    await setLook(c, { theme: 'dark', lang: 'ar' });
    await waitFor(async () => {
      const listed = await nearbyOn(c);
      return [codeA, codeB].every((code) => listed.includes(code));
    }, { timeout: 15000, what: 'the third lists both nearby' });
    await screenshot(c, 'nearby-dark-ar-before');
    await Promise.all([a.stop(), b.stop(), c.stop()]);
  });
});

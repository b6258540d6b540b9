// The window of the program as a user meets it: first start, language and direction, pairing
// two installations through the window and unpairing them again.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { makeHome, sleep, waitFor } from './harness.mjs';
import {
  click, confirmPairing, openDeviceDialog, openTab, requestPairing, setLook, shownDeviceCode, startApp, startServer, typeInto, waitForCard, windowState,
} from './app-helpers.mjs';

let server;
const running = [];
async function start(options) {
  const app = await startApp({ server, ...options });
  running.push(app);
  return app;
}
before(async () => { server = await startServer(); });
after(async () => {
  await Promise.all(running.map((app) => app.stop().catch(() => {})));
  await server?.stop();
});

describe('first start', () => {
  test('shows English, the light theme, the Devices tab and an empty list, connected with the defaults', async () => {
    const app = await start({ name: 'first' });
    const state = await windowState(app);
    assert.equal(state.lang, 'en');
    assert.equal(state.dir, 'ltr');
    assert.equal(state.theme, 'light');
    assert.equal(state.tab, 'devices');
    assert.equal(state.emptyDevices, true);
    assert.deepEqual(state.devices, []);
    assert.match(state.text, /Paired Devices\s*\(0\)/);
    assert.match(state.text, /TARVO SYNC\s*v1\.3\.0/);

    const background = await app.evaluate(() => getComputedStyle(document.querySelector('.app-root')).backgroundColor);
    assert.equal(background, 'rgb(255, 255, 255)');
    const engine = await app.evaluate(() => ({ url: window.__tarvoDebug.engine.serverUrl, code: window.__tarvoDebug.engine.mainCode }));
    assert.deepEqual(engine, { url: server.url, code: 'OPEN-GROUP' });
    await openTab(app, 'settings');
    await app.page.waitForSelector('[data-server-status="connected"]', { timeout: 15000 });
    const fields = await app.evaluate(() => ({
      mainCode: document.querySelector('input[name="mainCode"]').value,
      serverUrl: document.querySelector('input[name="serverUrl"]').value,
    }));
    assert.deepEqual(fields, { mainCode: 'OPEN-GROUP', serverUrl: server.url });
    await app.stop();
  });
});

describe('the Settings tab', () => {
  test('copies the device code with feedback, upper-cases the main code and applies both fields', async () => {
    const app = await start({ name: 'settings' });
    const code = await shownDeviceCode(app);
    await openTab(app, 'settings');
    await click(app, '[data-action="copy-code"]');
    await app.page.waitForSelector('[data-action="copy-code"].is-copied', { timeout: 5000 });
    assert.match(await app.evaluate(() => document.querySelector('[data-action="copy-code"]').innerText), /Copied/);
    assert.deepEqual(await app.invoke('read_clipboard_text'), { value: code });
    await app.page.waitForSelector('[data-action="copy-code"]:not(.is-copied)', { timeout: 5000 });

    await typeInto(app, 'input[name="mainCode"]', 'team-7');
    assert.equal(await app.evaluate(() => document.querySelector('input[name="mainCode"]').value), 'TEAM-7');
    await click(app, '[data-action="save-settings"]');
    await app.page.waitForSelector('[data-active-tab="devices"]', { timeout: 15000 });
    const stored = await app.evaluate(() => ['sync_main_code', 'sync_company_code', 'sync_server_url'].map((key) => localStorage.getItem(key)));
    assert.deepEqual(stored, ['TEAM-7', 'TEAM-7', server.url]);
    assert.equal(await app.evaluate(() => window.__tarvoDebug.engine.mainCode), 'TEAM-7');
    await app.stop();
  });
});

describe('language', () => {
  test('Arabic mirrors the window at once and survives a restart', async () => {
    const home = makeHome('arabic');
    const first = await start({ name: 'arabic', home });
    await setLook(first, { theme: 'dark', lang: 'ar' });
    const layout = () => first.evaluate(() => {
      const box = (selector) => document.querySelector(selector).getBoundingClientRect();
      return {
        dir: getComputedStyle(document.querySelector('.app-root')).direction,
        htmlDir: document.documentElement.dir,
        brandX: box('.titlebar-brand').left,
        buttonsX: box('.titlebar-buttons').left,
        title: document.querySelector('.section-title').textContent,
        align: getComputedStyle(document.querySelector('.section-title')).textAlign,
      };
    });
    const arabic = await layout();
    assert.equal(arabic.dir, 'rtl');
    assert.equal(arabic.htmlDir, 'rtl');
    assert.ok(arabic.brandX > arabic.buttonsX, 'the icon and name sit on the right, the buttons on the left');
    assert.match(arabic.title, /^الأجهزة المقترنة \(0\)$/);
    assert.deepEqual(await first.evaluate(() => [localStorage.getItem('sync_lang'), localStorage.getItem('sync_theme')]), ['ar', 'dark']);

    await setLook(first, { theme: 'dark', lang: 'en' });
    const english = await layout();
    assert.equal(english.dir, 'ltr');
    assert.ok(english.brandX < english.buttonsX);
    await setLook(first, { theme: 'dark', lang: 'ar' });
    await first.stop();

    const second = await start({ name: 'arabic', home });
    const state = await windowState(second);
    assert.deepEqual([state.lang, state.dir, state.theme], ['ar', 'rtl', 'dark']);
    await second.stop();
  });

  test('a choice made two seconds before the program is killed is there after a restart', async () => {
    const home = makeHome('killed');
    const first = await start({ name: 'killed', home });
    // Past the start's own first writes, where the web view's storage would wait a minute.
    await sleep(8000);
    await setLook(first, { theme: 'dark', lang: 'ar' });
    await sleep(2000);
    await first.kill();
    const second = await start({ name: 'killed', home });
    const state = await windowState(second);
    assert.deepEqual([state.lang, state.theme], ['ar', 'dark']);
    await second.stop();
  });
});

describe('pairing through the window', () => {
  test('two installations pair by typed code, acceptance and confirmation, show the same verification code on both panels and the same fingerprint, and unpair through the dialog', async () => {
    const a = await start({ name: 'pair-a' });
    const b = await start({ name: 'pair-b' });
    const codeA = await shownDeviceCode(a);
    const codeB = await shownDeviceCode(b);

    await requestPairing(a, codeB);
    await b.page.waitForSelector('[data-panel="pair-requests"] [data-verification-code]', { timeout: 20000 });
    const request = await b.evaluate(() => {
      const panel = document.querySelector('[data-panel="pair-requests"]');
      return {
        ids: [...panel.querySelectorAll('[data-request-id]')].map((entry) => entry.dataset.requestId),
        text: panel.innerText,
        code: panel.querySelector('[data-verification-code]').dataset.verificationCode,
      };
    });
    assert.deepEqual(request.ids, [codeA]);
    assert.match(request.text, /Device PC-PAIR-A wants to pair with you to sync files\./);
    assert.match(request.code, /^\d{6}$/);
    // The requester's waiting panel shows the same code.
    const waitingCode = await waitFor(() => a.evaluate(() => document.querySelector('[data-panel="pair-waiting"] [data-verification-code]')?.dataset.verificationCode ?? null),
      { what: 'the code on the waiting panel' });
    assert.equal(waitingCode, request.code);

    const waitingText = () => a.evaluate(() => document.querySelector('[data-panel="pair-waiting"] [data-pair-status]')?.innerText ?? '');
    assert.match(await waitingText(), new RegExp(`Waiting for your Confirm and for ${codeB} to accept\\.`));

    // B accepts first: nothing is pinned on A until its user confirms the code too.
    await click(b, `[data-request-id="${codeA}"] [data-action="accept"]`);
    await b.page.waitForSelector('[data-panel="pair-requests"]', { hidden: true, timeout: 5000 });
    await waitFor(async () => /accepted\. Waiting for your Confirm\./.test(await waitingText()), { what: 'A says the partner accepted' });
    assert.equal(await a.evaluate(() => window.__tarvoDebug.engine.getPairedDevices().size), 0);
    assert.match(await a.evaluate(() => document.querySelector('[data-action="confirm-pair"]').innerText.trim()), /^confirm$/i);
    await confirmPairing(a, codeB);
    await a.page.waitForSelector('.toast[data-tone="success"]', { timeout: 20000 });
    assert.match(await a.evaluate(() => document.querySelector('.toast').innerText), /Pairing with PC-PAIR-B accepted successfully!/);

    // Each lists the other, online, under the key it paired by.
    const keyOnA = await waitFor(() => a.evaluate(() => document.querySelector('.device-card')?.dataset.deviceId), { what: 'a card on A' });
    const keyOnB = await waitFor(() => b.evaluate(() => document.querySelector('.device-card')?.dataset.deviceId), { what: 'a card on B' });
    await waitForCard(a, keyOnA);
    await waitForCard(b, keyOnB);

    const dialogCode = async (app, key) => {
      await openDeviceDialog(app, key);
      const code = await waitFor(() => app.evaluate(() => document.querySelector('[data-dialog="device-settings"] [data-fingerprint]')?.dataset.fingerprint),
        { what: 'the pairing fingerprint in the dialog' });
      // A click while the sheet still slides in can miss its close button: press it until the sheet is gone.
      await waitFor(async () => {
        if (!(await app.evaluate(() => !!document.querySelector('[data-dialog="device-settings"]')))) return true;
        await app.page.click('[data-action="close-sheet"]').catch(() => {});
        await sleep(400);
        return false;
      }, { timeout: 10000, what: 'the device settings dialog closed' });
      return code;
    };
    const codeOnA = await dialogCode(a, keyOnA);
    const codeOnB = await dialogCode(b, keyOnB);
    assert.equal(codeOnA, codeOnB);
    assert.match(codeOnA, /^\d{5}( \d{5}){5}$/);

    // Unpair from A: the confirmation's Confirm is red; both lists empty afterwards.
    await openDeviceDialog(a, keyOnA);
    await click(a, '[data-action="unpair"]');
    await a.page.waitForSelector('.modal-card [data-action="confirm"].btn-danger', { timeout: 5000 });
    assert.match(await a.evaluate(() => document.querySelector('.modal-card').innerText), /CONFIRM UNPAIRING[\s\S]*Are you sure you want to unpair PC-PAIR-B\?/);
    await click(a, '.modal-card [data-action="confirm"]');
    await waitFor(async () => (await windowState(a)).emptyDevices, { what: 'A without devices' });
    await waitFor(async () => (await windowState(b)).emptyDevices, { what: 'B without devices' });
    await a.stop();
    await b.stop();
  });
});

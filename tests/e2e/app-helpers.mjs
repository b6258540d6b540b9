// Helpers for the end-to-end tests of the window: a signaling server on a free port,
// installations that use it, reading the page's state and writing screenshots.
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { repoRoot, startInstance, waitFor } from './harness.mjs';

export const screenshotDir = join(repoRoot, 'tests', 'e2e', 'screenshots');

export { startServer } from './peers.mjs';

/** Starts an installation that uses the given server and waits until its window is drawn. */
export async function startApp({ server, env = {}, ...options } = {}) {
  const app = await startInstance({
    ...options,
    env: server ? { TARVO_DEFAULT_SERVER_URL: server.url, ...env } : env,
  });
  await app.page.waitForSelector('.app-root', { timeout: 20000 });
  await app.evaluate(() => document.fonts.ready.then(() => true));
  return app;
}

/** What the window shows at a glance. */
export function windowState(app) {
  return app.evaluate(() => {
    const root = document.querySelector('.app-root');
    return {
      theme: root.dataset.theme,
      lang: root.dataset.lang,
      dir: getComputedStyle(root).direction,
      tab: document.querySelector('[data-active-tab]')?.dataset.activeTab,
      devices: [...document.querySelectorAll('.device-card')].map((card) => ({
        id: card.dataset.deviceId,
        presence: card.querySelector('[data-presence]')?.dataset.presence,
      })),
      emptyDevices: !!document.querySelector('[data-empty="devices"]'),
      text: root.innerText,
    };
  });
}

export async function click(app, selector) {
  await app.page.waitForSelector(selector, { visible: true, timeout: 20000 });
  await app.page.click(selector);
}

/** Types into a field, replacing what it held. */
export async function typeInto(app, selector, text) {
  await app.page.waitForSelector(selector, { visible: true, timeout: 20000 });
  await app.page.click(selector, { clickCount: 3 });
  await app.page.keyboard.press('Backspace');
  await app.page.type(selector, text);
}

export async function openTab(app, tab) {
  await click(app, `[data-tab="${tab}"]`);
  await app.page.waitForSelector(`[data-active-tab="${tab}"]`, { timeout: 15000 });
}

/** Writes a PNG of the window under tests/e2e/screenshots/ once animations have settled. */
export async function screenshot(app, name, { settle = 450 } = {}) {
  await new Promise((r) => setTimeout(r, settle));
  // Entrances (fades, springs driven by the page's animations) have ended; a dot that pulses a
  // few times moves nothing, and waiting for it would cost seconds a picture.
  await waitFor(() => app.evaluate(() => document.getAnimations()
    .every((a) => a.playState !== 'running' || a.effect?.getComputedTiming().iterations > 1)), { timeout: 5000, what: 'animations to end' })
    .catch(() => {});
  mkdirSync(screenshotDir, { recursive: true });
  const cdp = await app.page.target().createCDPSession();
  const { data } = await cdp.send('Page.captureScreenshot', { format: 'png' });
  await cdp.detach();
  const file = join(screenshotDir, `${name}.png`);
  writeFileSync(file, Buffer.from(data, 'base64'));
  return file;
}

/** The device code as the Settings tab shows it, once known. */
export async function shownDeviceCode(app) {
  await openTab(app, 'settings');
  const code = await waitFor(() => app.evaluate(() => {
    const text = document.querySelector('[data-action="copy-code"]')?.textContent.trim() ?? '';
    return /^[0-9A-Z]{6}$/.test(text) ? text : null;
  }), { what: 'the device code on the Settings tab' });
  await openTab(app, 'devices');
  return code;
}

/** Sets the theme and language through the Settings tab and returns to the Devices tab. */
export async function setLook(app, { theme, lang }) {
  await openTab(app, 'settings');
  await click(app, `[data-theme="${theme}"]`);
  await click(app, `[data-lang="${lang}"]`);
  await app.page.waitForSelector(`.app-root[data-theme="${theme}"][data-lang="${lang}"]`, { timeout: 5000 });
  await openTab(app, 'devices');
}

/** Asks `to` to pair by typing its code into the add-device form of `from`. */
export async function requestPairing(from, code) {
  await openTab(from, 'devices');
  const open = await from.evaluate(() => !!document.querySelector('input[name="target-code"]'));
  if (!open) await click(from, '[data-action="add-device"]');
  await typeInto(from, 'input[name="target-code"]', code.toLowerCase());
  await click(from, '[data-action="connect"]');
}

/**
 * Presses Confirm on the requester's panel for `code` (as typed) once its code is on screen, and
 * returns that code. The pairing is made once the partner accepted too, in either order.
 */
export async function confirmPairing(from, code) {
  const entry = `[data-panel="pair-waiting"] [data-waiting-for="${code.toUpperCase()}"]`;
  const shown = await waitFor(() => from.evaluate((selector) => document.querySelector(`${selector} [data-verification-code]`)?.dataset.verificationCode ?? null, entry),
    { what: `the code on ${from.name}'s request panel` });
  await from.page.waitForSelector(`${entry} [data-action="confirm-pair"]:not([disabled])`, { timeout: 10000 });
  await click(from, `${entry} [data-action="confirm-pair"]`);
  return shown;
}

/** Waits for the card of a device and returns whether it shows online. */
export function waitForCard(app, deviceId, presence = 'online') {
  return waitFor(() => app.evaluate((id, p) => document.querySelector(`.device-card[data-device-id="${id}"] [data-presence="${p}"]`) !== null, deviceId, presence),
    { what: `card ${deviceId} ${presence}` });
}

/** Opens the settings dialog of the device through its card. */
export async function openDeviceDialog(app, deviceId) {
  await app.page.hover(`.device-card[data-device-id="${deviceId}"]`);
  await click(app, `.device-card[data-device-id="${deviceId}"] [data-action="customize"]`);
  await app.page.waitForSelector(`[data-dialog="device-settings"][data-device-id="${deviceId}"]`, { timeout: 5000 });
}

/** `from` asks `to` by typed code through the window and `to` accepts: the keys each lists the other under. */
export async function pairThroughWindow(from, to) {
  const codeTo = await shownDeviceCode(to);
  await waitFor(() => from.evaluate((code) => window.__tarvoDebug.engine.onlinePeers.has(code), codeTo), { what: `${from.name} sees ${to.name}` });
  await requestPairing(from, codeTo);
  await to.page.waitForSelector('[data-panel="pair-requests"] [data-verification-code]', { timeout: 20000 });
  await to.page.waitForSelector('[data-panel="pair-requests"] [data-action="accept"]:not([disabled])', { timeout: 20000 });
  await click(to, '[data-panel="pair-requests"] [data-action="accept"]');
  await confirmPairing(from, codeTo);
  const cardOn = (app) => waitFor(() => app.evaluate(() => document.querySelector('.device-card')?.dataset.deviceId), { what: `a card on ${app.name}` });
  const keys = [await cardOn(from), await cardOn(to)];
  await waitForCard(from, keys[0]);
  await waitForCard(to, keys[1]);
  return keys;
}

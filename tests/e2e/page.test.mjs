// The page in the real window: its Content-Security-Policy lets the window load everything it
// needs and runs no script that is inline or comes from another origin; the debugging hook
// exists only when the run-time setting asks for it.
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { after, before, describe, test } from 'node:test';
import { freePort, waitFor } from './harness.mjs';
import { click, screenshot, setLook, startApp } from './app-helpers.mjs';

/** A server on another origin that would hand out a script; it records every request. */
async function startForeignOrigin() {
  const port = await freePort();
  const requests = [];
  const server = createServer((request, response) => {
    requests.push(request.url);
    response.writeHead(200, { 'Content-Type': 'text/javascript', 'Access-Control-Allow-Origin': '*' });
    response.end('window.__ran.push("foreign");');
  });
  await new Promise((resolve) => server.listen(port, '127.0.0.1', resolve));
  return { origin: `http://127.0.0.1:${port}`, requests, stop: () => new Promise((resolve) => server.close(resolve)) };
}

const titleBarShowsVersion = (app) => app.evaluate(() => document.querySelector('.app-root')?.innerText.includes('v1.3.0'));

describe('the page', () => {
  let app;
  let foreign;

  before(async () => {
    foreign = await startForeignOrigin();
    app = await startApp({ name: 'policy' });
    // Reload with a recorder of policy violations in place before any of the page's scripts,
    // so that whatever the window itself would be refused is seen too.
    await app.page.evaluateOnNewDocument(() => {
      window.__violations = [];
      document.addEventListener('securitypolicyviolation', (event) => {
        window.__violations.push({ directive: event.effectiveDirective, blocked: event.blockedURI, sample: event.sample });
      });
    });
    await app.page.reload();
    await app.page.waitForSelector('.app-root', { timeout: 20000 });
    await app.evaluate(() => document.fonts.ready.then(() => true));
  });
  after(async () => {
    await app?.stop();
    await foreign?.stop();
  });

  test('loads everything the window needs under its policy', async () => {
    await waitFor(() => titleBarShowsVersion(app), { what: 'the settings from the host' });
    const facts = await app.evaluate(() => ({
      policy: document.querySelector('meta[http-equiv="Content-Security-Policy"]')?.content,
      violations: window.__violations,
      textFont: [...document.fonts].some((f) => f.family.replace(/"/g, '') === 'Outfit' && f.status === 'loaded'),
      failedFonts: [...document.fonts].filter((f) => f.status === 'error').map((f) => f.family),
      icon: document.querySelector('img[src="/5.png"]')?.naturalWidth ?? 0,
      styled: getComputedStyle(document.querySelector('.app-root')).fontFamily,
      channel: typeof window.qt?.webChannelTransport,
    }));
    assert.match(facts.policy, /script-src 'self';/);
    assert.match(facts.policy, /object-src 'none'/);
    assert.match(facts.policy, /base-uri 'none'/);
    assert.deepEqual(facts.violations, [], 'nothing the window loads is refused');
    assert.ok(facts.textFont, 'the text font loaded');
    assert.deepEqual(facts.failedFonts, []);
    assert.ok(facts.icon > 0, 'the title bar icon loaded');
    assert.match(facts.styled, /Outfit/);
    assert.equal(facts.channel, 'object');
    // The host's channel works: a command through the bridge answers.
    assert.equal(typeof (await app.invoke('get_hardware_id')).value, 'string');
    await screenshot(app, 'page-under-policy');

    // The Arabic font is fetched only when Arabic text shows; dialogs and the other theme animate.
    await setLook(app, { theme: 'dark', lang: 'ar' });
    await click(app, '[data-action="add-device"]');
    await app.evaluate(() => document.fonts.ready.then(() => true));
    const arabic = await app.evaluate(() => ({
      violations: window.__violations,
      arabicFont: [...document.fonts].some((f) => f.family.replace(/"/g, '') === 'Cairo' && f.status === 'loaded'),
    }));
    assert.deepEqual(arabic, { violations: [], arabicFont: true });
    await screenshot(app, 'page-under-policy-ar-dark');
  });

  test('runs no inline script and no script from another origin', async () => {
    await app.evaluate((origin) => {
      window.__ran = [];
      const inline = document.createElement('script');
      inline.textContent = 'window.__ran.push("inline");';
      document.head.append(inline);
      const remote = document.createElement('script');
      remote.src = `${origin}/payload.js`;
      document.head.append(remote);
      const handler = document.createElement('img');
      handler.setAttribute('onerror', 'window.__ran.push("handler")');
      handler.src = '/no-such-image.png';
      document.body.append(handler);
    }, foreign.origin);
    const violations = await waitFor(async () => {
      const seen = await app.evaluate(() => window.__violations);
      return seen.length >= 3 ? seen : null;
    }, { timeout: 10000, what: 'the three violations' });
    assert.deepEqual(violations.map((v) => v.directive).sort(), ['script-src-attr', 'script-src-elem', 'script-src-elem']);
    assert.ok(violations.some((v) => v.blocked === 'inline' && v.directive === 'script-src-elem'), JSON.stringify(violations));
    assert.ok(violations.some((v) => v.blocked === `${foreign.origin}/payload.js`), JSON.stringify(violations));
    assert.deepEqual(await app.evaluate(() => window.__ran), [], 'nothing ran');
    assert.deepEqual(foreign.requests, [], 'the foreign script was not even fetched');
  });
});

describe('the debugging hook', () => {
  test('is not there unless the run-time setting asks for it', async () => {
    const plain = await startApp({ name: 'nohook', env: { TARVO_DEBUG_HOOK: '0' } });
    try {
      // The title bar shows the version once the host's settings have reached the page, and
      // the hook would have been published before that.
      await waitFor(() => titleBarShowsVersion(plain), { what: 'the settings from the host' });
      assert.equal(await plain.evaluate(() => typeof window.__tarvoDebug), 'undefined');
    } finally {
      await plain.stop();
    }
  });
});

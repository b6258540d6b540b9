// The desktop program as a whole: its page, its storage, its window at start and its folders.
import assert from 'node:assert/strict';
import { readdirSync, statSync, writeFileSync } from 'node:fs';
import { join, relative } from 'node:path';
import { after, describe, test } from 'node:test';
import { makeHome, sleep, startInstance, syncRoot, waitFor } from './harness.mjs';

const running = [];
async function start(options) {
  const instance = await startInstance(options);
  running.push(instance);
  return instance;
}
after(async () => {
  await Promise.all(running.map((i) => i.stop().catch(() => {})));
});

describe('the page', () => {
  test('comes from the asset table under tarvo://app/ and reaches the host', async () => {
    const app = await start({ name: 'page', env: { TARVO_DEFAULT_SERVER_URL: 'ws://127.0.0.1:4567' } });
    assert.equal(app.page.url(), 'tarvo://app/index.html');
    const facts = await app.evaluate(async () => {
      const get = (path) => new Promise((resolve) => {
        const xhr = new XMLHttpRequest();
        xhr.open('GET', path);
        xhr.responseType = 'arraybuffer';
        xhr.onload = () => resolve({ status: xhr.status, type: xhr.getResponseHeader('content-type'), body: xhr.response });
        xhr.onerror = () => resolve({ status: 'failed' });
        xhr.send();
      });
      const icon = await get('/5.png');
      const bytes = new Uint8Array(icon.body);
      return {
        title: document.title,
        script: document.querySelector('script[type=module]')?.getAttribute('src'),
        style: document.querySelector('link[rel=stylesheet]')?.getAttribute('href'),
        iconType: icon.type,
        iconSignature: Array.from(bytes.slice(1, 4)).map((b) => String.fromCharCode(b)).join(''),
        missing: (await get('/no-such-file.js')).status,
        secure: window.isSecureContext,
        rtc: typeof RTCPeerConnection,
        subtle: typeof crypto.subtle?.generateKey,
        settings: await window.__tarvoDebug.runtimeSettings(),
      };
    });
    assert.equal(facts.title, 'Tarvo Sync');
    assert.match(facts.script, /^\/assets\/index-[\w-]+\.js$/);
    assert.match(facts.style, /^\/assets\/index-[\w-]+\.css$/);
    assert.equal(facts.iconType, 'image/png');
    assert.equal(facts.iconSignature, 'PNG');
    assert.notEqual(facts.missing, 200);
    assert.equal(facts.secure, true);
    assert.equal(facts.rtc, 'function');
    assert.equal(facts.subtle, 'function');
    assert.deepEqual(facts.settings, {
      defaultServerUrl: 'ws://127.0.0.1:4567', updateBaseUrl: 'http://127.0.0.1:9', iceServers: [], version: '1.3.0', debugHook: true, directMinBytes: 1048576,
    });
    await app.stop();
  });

  test('cannot navigate away from the program\'s own origin', async () => {
    const app = await start({ name: 'nav' });
    await app.evaluate(() => { window.location.href = 'https://example.com/'; });
    await sleep(1500);
    assert.equal(app.page.url(), 'tarvo://app/index.html');
    assert.equal(await app.evaluate(() => typeof window.__tarvoDebug), 'object', 'the page was not replaced');

    // A link that asks for a new window goes to the system's handler, not into the program.
    await app.evaluate(() => {
      const a = Object.assign(document.createElement('a'), { href: 'https://example.com/docs', target: '_blank', textContent: 'docs' });
      document.body.append(a);
      a.click();
    });
    await waitFor(async () => (await app.log()).includes('opening https://example.com/docs in the system\'s handler'),
      { what: 'the external open of the link' });
    const pages = (await app.browser.targets()).filter((t) => t.type() === 'page');
    assert.deepEqual(pages.map((t) => t.url()), ['tarvo://app/index.html']);
    await app.stop();
  });

  test('keeps localStorage across a restart', async () => {
    const home = makeHome('storage');
    const first = await start({ name: 'storage', home });
    await first.evaluate(() => localStorage.setItem('sync_probe', 'kept ✓ محفوظ'));
    assert.deepEqual(await first.stop(), { code: 0, signal: null });
    const second = await start({ name: 'storage', home });
    assert.equal(await second.evaluate(() => localStorage.getItem('sync_probe')), 'kept ✓ محفوظ');
    await second.stop();
  });
});

describe('the window at start', () => {
  // Offscreen there is no tray: a window left hidden could never be brought back, so the
  // minimising arguments show it minimised instead.
  const minimised = 'tarvo-sync: started minimised; without a tray the window is minimised, not hidden';
  const cases = [
    { args: [], minimised: false },
    { args: ['--minimized'], minimised: true },
    { args: ['-m'], minimised: true },
    { args: ['-M'], minimised: false },
    { args: ['--Minimized'], minimised: false },
    { args: ['--minimized=yes'], minimised: false },
  ];
  for (const { args, minimised: expected } of cases) {
    test(`arguments [${args.join(' ')}] leave the window ${expected ? 'minimised, never hidden,' : 'shown'} without a tray`, async () => {
      const app = await start({ name: 'window', args });
      // The page runs at once either way; the host shows the window right after start-up.
      await waitFor(() => app.evaluate(() => document.visibilityState === 'visible'), { timeout: 10000, what: 'the window shown' });
      await sleep(1500);
      assert.equal(await app.evaluate(() => document.visibilityState), 'visible');
      assert.equal((await app.log()).includes(minimised), expected);
      await app.stop();
    });
  }
});

function snapshot(dir) {
  const out = {};
  const walk = (d) => {
    for (const name of readdirSync(d)) {
      const path = join(d, name);
      const st = statSync(path);
      out[relative(dir, path)] = { dir: st.isDirectory(), mtime: st.mtimeMs, size: st.size };
      if (st.isDirectory()) walk(path);
    }
  };
  walk(dir);
  return out;
}

describe('the sync folders', () => {
  test('are created at the first start and left unchanged by the next', async () => {
    const home = makeHome('folders');
    const first = await start({ name: 'folders', home });
    await waitFor(() => statSync(join(syncRoot(home), 'SharedGroup'), { throwIfNoEntry: false })?.isDirectory(),
      { what: 'SharedGroup' });
    await first.stop();
    writeFileSync(join(syncRoot(home), 'SharedGroup', 'kept.txt'), 'data');
    const before = snapshot(join(home, 'Downloads'));
    await sleep(50);

    const second = await start({ name: 'folders', home });
    await sleep(1000);
    assert.deepEqual(snapshot(join(home, 'Downloads')), before);
    await second.stop();
  });
});

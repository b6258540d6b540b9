// Makes the README's two screenshots from the real program: two installations paired on a
// local tarvo-server, one window light and in English, the other dark and in Arabic, with a
// few files in the shared group folder. WebRTC needs an address other than loopback, so run it
// as: scripts/isolated.sh node scripts/docs-screenshots.mjs [OUT_DIR]  (docs/ by default)
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { sleep, waitFor } from '../tests/e2e/harness.mjs';
import { startPairedPeers } from '../tests/e2e/peers.mjs';

const out = process.argv[2] ?? new URL('../docs', import.meta.url).pathname;
const looks = [
  { side: 'desk', language: 'en', theme: 'light', tab: 'devices', file: 'screenshot-light-en.png' },
  { side: 'laptop', language: 'ar', theme: 'dark', tab: 'shared', file: 'screenshot-dark-ar.png' },
];
const files = { 'Quarterly report.pdf': 180_000, 'Holiday photo.jpg': 2_400_000, 'notes.txt': 3_000 };

const peers = await startPairedPeers();
const { server, group } = peers;
const partnerOf = { desk: peers.laptop, laptop: peers.desk };
try {
  // Each window starts anew with its look and the test group stored, as a user's would.
  for (const look of looks) {
    const instance = peers[look.side];
    await instance.evaluate((code, language, theme) => {
      localStorage.setItem('sync_main_code', code);
      localStorage.setItem('sync_lang', language);
      localStorage.setItem('sync_theme', theme);
    }, group, look.language, look.theme);
    await instance.page.reload({ waitUntil: 'load' });
  }
  for (const look of looks) {
    const instance = peers[look.side];
    const partner = partnerOf[look.side];
    await waitFor(() => instance.evaluate((id) => window.__tarvoDebug.engine.onlinePeers?.has(id), partner.details.id),
      { timeout: 30000, what: `${look.side} sees its partner online` });
  }
  // A few files in the laptop's shared group folder, for its file list.
  const shared = join(peers.laptop.syncRoot, 'SharedGroup');
  mkdirSync(shared, { recursive: true });
  for (const [name, size] of Object.entries(files)) writeFileSync(join(shared, name), Buffer.alloc(size, 7));
  await sleep(4000); // a refresh on both sides, and any toast gone

  mkdirSync(out, { recursive: true });
  for (const look of looks) {
    const tab = `[data-tab="${look.tab}"]`;
    await waitFor(async () => {
      await peers[look.side].page.click(tab);
      return peers[look.side].evaluate((t) => document.querySelector(t)?.getAttribute('aria-selected') === 'true', tab);
    }, { interval: 500, what: `the ${look.tab} tab of ${look.side}` });
  }
  await sleep(1500); // the tab's entrance animation
  for (const look of looks) {
    const cdp = await peers[look.side].page.target().createCDPSession();
    const { data } = await cdp.send('Page.captureScreenshot', { format: 'png' });
    writeFileSync(join(out, look.file), Buffer.from(data, 'base64'));
    console.log(`wrote ${join(out, look.file)}`);
  }
} finally {
  await Promise.all([peers.desk.stop(), peers.laptop.stop()]);
  await server.stop();
}

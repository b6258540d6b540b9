// Starts one installation offscreen and writes a screenshot of its window: node scripts/screenshot.mjs OUT.png
import { startInstance } from '../tests/e2e/harness.mjs';
const app = await startInstance({ name: 'shot' });
await new Promise(r => setTimeout(r, 1500));
const cdp = await app.page.target().createCDPSession();
const { data } = await cdp.send('Page.captureScreenshot', { format: 'png' });
(await import('node:fs')).writeFileSync(process.argv[2] ?? '/tmp/shot.png', Buffer.from(data, 'base64'));
await app.stop();

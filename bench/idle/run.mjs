// Idle-window benchmark: the CPU that a shown window costs while nothing happens, drawn in
// software as without GPU compositing (offscreen). Two paired installations, so that the
// device card of an online partner is shown; the CPU time of one installation's whole process
// tree is measured over quiet spans: shown and focused with the animations running (the
// reference), shown but not focused (as while the person works in another window), and focused
// with reduced motion asked for. Goal: below 5 % of one core in the latter two.
// Usage: scripts/isolated.sh node bench/idle/run.mjs [seconds per span, default 10]
import { rmSync } from 'node:fs';
import { sleep } from '../../tests/e2e/harness.mjs';
import { startPairedPeers } from '../../tests/e2e/peers.mjs';
import { processTree } from '../lib/processes.mjs';
import { cpuBetween, cpuByRole } from '../lib/page-profile.mjs';

const GOAL_PERCENT = 5;
const [seconds = 10] = process.argv.slice(2).map(Number);

/** Percent of one core that `instance` used over `seconds` of rest. */
async function idleCpu(instance) {
  await sleep(2000);
  const before = cpuByRole(instance.proc.pid);
  const started = process.hrtime.bigint();
  await sleep(seconds * 1000);
  const elapsed = Number(process.hrtime.bigint() - started) / 1e9;
  const { used, total } = cpuBetween(before, cpuByRole(instance.proc.pid));
  const parts = Object.entries(used).filter(([, s]) => s > 0).map(([role, s]) => `${role} ${((s * 100) / elapsed).toFixed(1)} %`).join(', ');
  return { percent: (total * 100) / elapsed, parts };
}

const peers = await startPairedPeers({ prefix: 'idle-' });
const { server, desk, laptop } = peers;
try {
  const session = await laptop.page.createCDPSession();
  const state = await laptop.evaluate(() => `${document.visibilityState}, ${document.hasFocus() ? 'focused' : 'not focused'}`);
  console.log(`window ${state}; ${processTree(laptop.proc.pid).length} processes; ${seconds} s a span`);

  const inUse = await idleCpu(laptop);
  console.log(`shown and focused, animations running (reference): ${inUse.percent.toFixed(1)} % of a core (${inUse.parts})`);

  // The offscreen platform keeps its only window active: the page is told what the web view
  // tells it when the person turns to another window.
  await laptop.evaluate(() => {
    Object.defineProperty(document, 'hasFocus', { configurable: true, value: () => false });
    window.dispatchEvent(new Event('blur'));
  });
  const away = await idleCpu(laptop);
  console.log(`shown, not focused: ${away.percent.toFixed(1)} % of a core (${away.parts}) (goal < ${GOAL_PERCENT} %)`);

  await laptop.evaluate(() => {
    delete document.hasFocus;
    window.dispatchEvent(new Event('focus'));
  });
  await session.send('Emulation.setEmulatedMedia', { features: [{ name: 'prefers-reduced-motion', value: 'reduce' }] });
  const reduced = await idleCpu(laptop);
  console.log(`shown and focused, reduced motion asked for: ${reduced.percent.toFixed(1)} % of a core (${reduced.parts}) (goal < ${GOAL_PERCENT} %)`);
} finally {
  await desk.stop();
  await laptop.stop();
  await server.stop();
  for (const instance of [desk, laptop]) rmSync(instance.home, { recursive: true, force: true });
}

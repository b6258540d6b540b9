// Idle-window benchmark: what the program costs while nothing happens. Two paired
// installations, so that the device card of an online partner is shown, and the web engine's
// floor (tarvo-web-floor: the same engine with the same settings and window, showing one static
// element, then hidden), all started in the same run. Over quiet spans it measures the CPU
// time of one installation's whole process tree with its window shown and focused, drawn in
// software as without GPU compositing (offscreen), then with the window hidden, beside the
// floor's over the same spans; and, hidden, the resident memory of both process trees.
// Goals: shown and focused below 5 % of one core; hidden, at most 1.3 x the floor's memory.
// Usage: scripts/isolated.sh node bench/idle/run.mjs [seconds per span, default 10]
import { rmSync } from 'node:fs';
import { sleep, startInstance, waitFor } from '../../tests/e2e/harness.mjs';
import { startPairedPeers } from '../../tests/e2e/peers.mjs';
import { processTree, treePrivate } from '../lib/processes.mjs';
import { cpuBetween, cpuByRole, rssByRole } from '../lib/page-profile.mjs';

const GOAL_PERCENT = 5;
const GOAL_MEMORY = 1.3;
const MiB = 1024 * 1024;
const [seconds = 10] = process.argv.slice(2).map(Number);

const percentOf = (secondsUsed, elapsed) => `${((secondsUsed * 100) / elapsed).toFixed(1)} %`;

/** Percent of one core that each of `instances` used over `seconds` of rest, with its busy roles. */
async function idleCpu(instances) {
  await sleep(2000);
  const before = instances.map((instance) => cpuByRole(instance.proc.pid));
  const started = process.hrtime.bigint();
  await sleep(seconds * 1000);
  const elapsed = Number(process.hrtime.bigint() - started) / 1e9;
  return instances.map((instance, i) => {
    const { used, total } = cpuBetween(before[i], cpuByRole(instance.proc.pid));
    const parts = Object.entries(used).filter(([, s]) => s > 0).map(([role, s]) => `${role} ${percentOf(s, elapsed)}`).join(', ');
    return `${percentOf(total, elapsed)} of a core (${parts || 'nothing'})`;
  });
}

/**
 * Resident memory of the process tree in MiB, by role too, and its private part: resident
 * memory counts the engine's shared code once in each process that runs it.
 */
function memory(instance) {
  const byRole = rssByRole(instance.proc.pid);
  const total = Object.values(byRole).reduce((a, b) => a + b, 0) / MiB;
  const parts = Object.entries(byRole).map(([role, bytes]) => `${role} ${(bytes / MiB).toFixed(1)}`).join(', ');
  const owned = treePrivate(instance.proc.pid) / MiB;
  return { total, owned, text: `${total.toFixed(1)} MiB (${parts}), of which private ${owned.toFixed(1)} MiB` };
}

const floor = await startInstance({ name: 'idle-floor', program: 'tarvo-web-floor', attach: false });
const peers = await startPairedPeers({ prefix: 'idle-' });
const { server, desk, laptop } = peers;
try {
  const state = await laptop.evaluate(() => `${document.visibilityState}, ${document.hasFocus() ? 'focused' : 'not focused'}`);
  console.log(`window ${state}; ${processTree(laptop.proc.pid).length} processes; ${seconds} s a span`);

  // The partner's card has just come online: its dot pulses a few times first.
  await waitFor(() => laptop.evaluate(() => document.getAnimations().length === 0), { timeout: 30000, what: 'the window at rest' });
  const [shown, floorBeside] = await idleCpu([laptop, floor]);
  console.log(`web engine floor, hidden (reference): ${floorBeside}`);
  console.log(`shown and focused: ${shown} (goal < ${GOAL_PERCENT} %)`);

  await laptop.evaluate(() => window.__tarvoDebug.connectHost().then((host) => host.hideWindow()));
  const [hidden, floorAgain] = await idleCpu([laptop, floor]);
  console.log(`web engine floor, hidden (reference): ${floorAgain}`);
  console.log(`hidden: ${hidden}`);

  const [floorMemory, programMemory] = [memory(floor), memory(laptop)];
  console.log(`resident memory of the web engine floor, hidden (reference): ${floorMemory.text}`);
  console.log(`resident memory of the program, hidden: ${programMemory.text}`);
  console.log(`ratio ${(programMemory.total / floorMemory.total).toFixed(2)} x the floor (goal <= ${GOAL_MEMORY}); private memory ${(programMemory.owned / floorMemory.owned).toFixed(2)} x`);
} finally {
  await desk.stop();
  await laptop.stop();
  await server.stop();
  await floor.stop();
  for (const instance of [desk, laptop, floor]) rmSync(instance.home, { recursive: true, force: true });
}

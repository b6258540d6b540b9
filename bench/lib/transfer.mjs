// What the transfer benchmarks record in a receiving page and of the pages' CPU, and their clean-up.
import { rmSync } from 'node:fs';
import { cpuSeconds } from './processes.mjs';

// The page's CPU is read as that of all the web engine's processes of the instance (renderer,
// GPU, network service): its renderers are forked from the zygote and keep the zygote's
// command line, so they cannot be told apart; the sum bounds the page's share from above.
const WEB_ENGINE = 'QtWebEngineProcess';

/** Starts counting the CPU of each instance's page; `stop()` tells each as a share of one core (1 = a whole core). */
export function startPageCpu(instances) {
  const before = instances.map((instance) => cpuSeconds(instance.proc.pid, WEB_ENGINE));
  const started = performance.now();
  return {
    stop() {
      const wall = (performance.now() - started) / 1000;
      return instances.map((instance, i) => (cpuSeconds(instance.proc.pid, WEB_ENGINE) - before[i]) / wall);
    },
  };
}

/** "12.3 % of a core" for a share from startPageCpu. */
export const percentOfCore = (share) => `${(share * 100).toFixed(1)} % of a core`;

/**
 * Records in `window.__benchTransfer` when the receiving engine first reported the incoming
 * file (`first`) and when it reported it in place (`last`), in the page's milliseconds.
 */
export function timeReceiving(instance) {
  return instance.evaluate(() => {
    const { engine } = window.__tarvoDebug;
    const times = (window.__benchTransfer = { first: 0, last: 0 });
    const progress = engine.onProgress;
    engine.onProgress = (k, percent, type) => {
      if (type === 'receiving' && !times.first) times.first = performance.now();
      if (percent === 100 && type === null) times.last = performance.now();
      progress?.(k, percent, type);
    };
  });
}

/** Stops both installations and the server, and removes their folders and the file sent. */
export async function stopPeers({ server, desk, laptop }, file) {
  if (file) rmSync(file, { force: true });
  await desk.stop();
  await laptop.stop();
  await server.stop();
  for (const instance of [desk, laptop]) rmSync(instance.home, { recursive: true, force: true });
}

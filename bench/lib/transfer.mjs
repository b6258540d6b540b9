// What the transfer benchmarks record in a receiving page, and their clean-up.
import { rmSync } from 'node:fs';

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

// Bridge benchmark: 32 KiB chunks written with save_file_chunk and read with read_file_chunk
// from the page of the real program, against the raw data-channel rate between two pages of
// the same engine, measured in the same run. Goal: the bridge at least 4 x the data channel.
// Usage: node bench/bridge/run.mjs [MiB]   (build first: scripts/build.sh)
import { rmSync } from 'node:fs';
import { startInstance } from '../../tests/e2e/harness.mjs';
import { connectPages, measureDataChannel } from '../lib/datachannel.mjs';

const mib = Number(process.argv[2] ?? 128);
const total = mib * 1024 * 1024;

const a = await startInstance({ name: 'bench-a' });
const b = await startInstance({ name: 'bench-b' });
try {
  await connectPages(a.page, b.page);
  const channel = await measureDataChannel(a.page, b.page, total);

  // Writes are issued as a receiver does: one per frame without waiting for the previous one
  // (a window of 64 keeps memory bounded).
  const bridge = await a.evaluate(async (totalBytes) => {
    const host = window.__tarvoDebug.hostCommands;
    const chunk = new Uint8Array(32768).map((_, i) => i & 0xff);
    const frames = totalBytes / chunk.length;
    let t0 = performance.now();
    const inFlight = [];
    for (let i = 0; i < frames; i++) {
      inFlight.push(host.saveFileChunk({ tempId: 'BENCH001', deviceFolder: 'Bench', fileName: 'bench.bin', chunk, isFirst: i === 0, isLast: false }));
      if (inFlight.length >= 64) await inFlight.shift();
    }
    await Promise.all(inFlight);
    const path = await host.saveFileChunk({ tempId: 'BENCH001', deviceFolder: 'Bench', fileName: 'bench.bin', chunk: new Uint8Array(0), isFirst: false, isLast: true });
    const writeSeconds = (performance.now() - t0) / 1000;
    // Reads keep sixteen requests in flight, the read-ahead a sender can use.
    t0 = performance.now();
    let offset = 0;
    let next = 0;
    const reads = [];
    for (;;) {
      while (reads.length < 16) {
        reads.push(host.readFileChunk(path, next, 32768));
        next += 32768;
      }
      const bytes = await reads.shift();
      if (bytes.length === 0) break;
      offset += bytes.length;
    }
    await Promise.all(reads);
    const readSeconds = (performance.now() - t0) / 1000;
    return { path, write: totalBytes / 1048576 / writeSeconds, read: offset / 1048576 / readSeconds };
  }, total);
  rmSync(bridge.path, { force: true });

  const slower = Math.min(bridge.write, bridge.read);
  console.log(`data channel (reference): ${channel.toFixed(1)} MiB/s`);
  console.log(`bridge save_file_chunk:   ${bridge.write.toFixed(1)} MiB/s (${(bridge.write / channel).toFixed(2)} x data channel)`);
  console.log(`bridge read_file_chunk:   ${bridge.read.toFixed(1)} MiB/s (${(bridge.read / channel).toFixed(2)} x data channel)`);
  console.log(`ratio (slower bridge direction / data channel): ${(slower / channel).toFixed(2)} (goal >= 4)`);
} finally {
  await a.stop();
  await b.stop();
}

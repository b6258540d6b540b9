// Refresh benchmark: one whole refresh of the real program (the listing, the auto-sync step
// and the retention sweep) over 20,000 files in 20 device folders, against the bare
// list_synced_files call with the same folder scan requests, measured in the same run.
// Goal: the whole refresh at most 1.2 x the bare listing.
// Usage: scripts/isolated.sh node bench/refresh/run.mjs [rounds]   (build first)
import { mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startInstance, waitFor } from '../../tests/e2e/harness.mjs';

const DEVICES = 20;
const FILES_PER_DEVICE = 1000;
const rounds = Number(process.argv[2] ?? 9);

const app = await startInstance({ name: 'bench-refresh' });
try {
  // Twenty paired devices (offline: nothing is sent), each with a retention period that keeps
  // every file, so that the sweep examines every entry and deletes none.
  const paired = {};
  const settings = {};
  for (let i = 0; i < DEVICES; i++) {
    const key = `BENCH${String.fromCharCode(65 + i)}`;
    const name = `Device-${String(i + 1).padStart(2, '0')}`;
    paired[key] = name;
    settings[key] = { autoDeleteTime: '30d', syncDelete: true };
    const folder = join(app.syncRoot, name);
    mkdirSync(folder, { recursive: true });
    for (let f = 0; f < FILES_PER_DEVICE; f++) writeFileSync(join(folder, `file-${String(f).padStart(5, '0')}.txt`), `file ${f}`);
  }
  await app.evaluate((p, s) => {
    localStorage.setItem('sync_paired_devices', JSON.stringify(p));
    localStorage.setItem('sync_stable_devices', JSON.stringify(Object.keys(p)));
    localStorage.setItem('sync_device_settings', JSON.stringify(s));
  }, paired, settings);
  await app.page.reload();
  await waitFor(() => app.evaluate(() => typeof window.__tarvoDebug?.refresh === 'function'), { what: 'the application' });

  const result = await app.evaluate(async (count) => {
    const { hostCommands, refresh, engine } = window.__tarvoDebug;
    const scans = [{ device_folder: 'SharedGroup', custom_path: '' }];
    const paired = engine.getPairedDevices().size;
    let files = 0;
    // Each run starts on an idle page: what the previous one left to do (the window drawing
    // the new file list) is not charged to the next.
    const settle = () => new Promise((resolve) => setTimeout(resolve, 150));
    const time = async (run) => {
      await settle();
      const t0 = performance.now();
      await run();
      return performance.now() - t0;
    };
    await refresh();
    await hostCommands.listSyncedFiles(scans);
    const bare = [];
    const whole = [];
    for (let i = 0; i < count; i++) {
      bare.push(await time(async () => { files = (await hostCommands.listSyncedFiles(scans)).length; }));
      whole.push(await time(() => refresh()));
    }
    // Where the difference goes: each step alone on a listing of the same folders.
    const listing = await hostCommands.listSyncedFiles(scans);
    const steps = window.__tarvoDebug.refreshSteps.map(() => []);
    for (let i = 0; i < count; i++) {
      for (const [s, step] of window.__tarvoDebug.refreshSteps.entries()) {
        steps[s].push(await time(() => step.run(listing, { scans, setSyncedFiles: () => {} })));
      }
    }
    const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];
    return { paired, files, bare: median(bare), whole: median(whole), steps: steps.map(median) };
  }, rounds);

  console.log(`paired devices: ${result.paired}, files listed: ${result.files}, rounds: ${rounds}`);
  console.log(`bare list_synced_files: ${result.bare.toFixed(1)} ms (median)`);
  console.log(`whole refresh:          ${result.whole.toFixed(1)} ms (median)`);
  console.log(`steps alone:            ${result.steps.map((ms) => `${ms.toFixed(1)} ms`).join(', ')} (auto-sync, retention; medians)`);
  console.log(`ratio: ${(result.whole / result.bare).toFixed(3)} x (goal <= 1.2 x)`);
} finally {
  await app.stop();
  rmSync(app.home, { recursive: true, force: true });
}

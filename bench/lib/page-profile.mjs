// Where an installation's time goes during a measurement: the host commands its page calls
// (counted by name), a CPU profile of the page's script summed by function, and the CPU time
// of each of its processes by role.
import { readFileSync } from 'node:fs';
import { basename } from 'node:path';
import { processTree, pssOf } from './processes.mjs';

/** Counts the page's host commands by name until `stop()`, which resolves with the counts. */
export async function startHostCallCount(instance) {
  await instance.evaluate(async () => {
    const host = await window.__tarvoDebug.connectHost();
    const counts = {};
    const originals = { invoke: host.invoke, invokeBytes: host.invokeBytes };
    for (const method of Object.keys(originals)) {
      host[method] = (name, ...rest) => {
        counts[name] = (counts[name] ?? 0) + 1;
        return originals[method].call(host, name, ...rest);
      };
    }
    window.__benchHostCalls = { counts, originals };
  });
  return {
    stop: () => instance.evaluate(async () => {
      const host = await window.__tarvoDebug.connectHost();
      Object.assign(host, window.__benchHostCalls.originals);
      return window.__benchHostCalls.counts;
    }),
  };
}

/** Starts the page's CPU profiler; `stop()` resolves with the profile. */
export async function startProfile(instance) {
  const session = await instance.page.createCDPSession();
  await session.send('Profiler.enable');
  await session.send('Profiler.setSamplingInterval', { interval: 500 });
  await session.send('Profiler.start');
  return {
    async stop() {
      const { profile } = await session.send('Profiler.stop');
      await session.detach();
      return profile;
    },
  };
}

/** The `top` functions of a CPU profile by self time, one line each, with their share of all samples. */
export function profileSummary(profile, top = 15) {
  const selfTime = new Map();
  const byId = new Map(profile.nodes.map((node) => [node.id, node]));
  const deltas = profile.timeDeltas ?? [];
  let total = 0;
  profile.samples.forEach((id, i) => {
    const { callFrame } = byId.get(id);
    const file = callFrame.url.split('/').pop();
    const key = `${callFrame.functionName || '(anonymous)'} ${file ? `${file}:${callFrame.lineNumber + 1}` : ''}`.trim();
    const micros = deltas[i] ?? 0;
    selfTime.set(key, (selfTime.get(key) ?? 0) + micros);
    total += micros;
  });
  return [...selfTime].sort((a, b) => b[1] - a[1]).slice(0, top)
    .map(([key, micros]) => `  ${(micros / 1000).toFixed(0).padStart(7)} ms ${((micros * 100) / total).toFixed(1).padStart(5)} %  ${key}`)
    .join('\n');
}

/** A web engine process by its role ("renderer", "gpu-process", ...), any other by its name. */
function roleOf(pid) {
  const cmdline = readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0');
  const type = cmdline.find((arg) => arg.startsWith('--type='));
  return type ? type.slice('--type='.length) : basename(cmdline[0]);
}

/** `measure(pid)` of `pid` and each of its descendants, summed by role. */
function sumByRole(pid, measure) {
  const sums = {};
  for (const member of processTree(pid)) {
    try {
      const role = roleOf(member);
      sums[role] = (sums[role] ?? 0) + measure(member);
    } catch { /* gone meanwhile */ }
  }
  return sums;
}

/** CPU seconds (user and system) used so far by `pid` and its descendants, summed by role. */
export function cpuByRole(pid) {
  return sumByRole(pid, (member) => {
    const stat = readFileSync(`/proc/${member}/stat`, 'utf8');
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return (Number(fields[11]) + Number(fields[12])) / 100;
  });
}

/** Resident memory in bytes of `pid` and its descendants, summed by role. */
export function rssByRole(pid) {
  return sumByRole(pid, (member) => Number(/VmRSS:\s+(\d+) kB/.exec(readFileSync(`/proc/${member}/status`, 'utf8'))?.[1] ?? 0) * 1024);
}

/** Proportional memory in bytes of `pid` and its descendants, summed by role (see pssOf). */
export function pssByRole(pid) {
  return sumByRole(pid, pssOf);
}

/** The CPU seconds of each role between two readings of cpuByRole, and their total. */
export function cpuBetween(before, after) {
  const used = {};
  for (const [role, seconds] of Object.entries(after)) used[role] = seconds - (before[role] ?? 0);
  return { used, total: Object.values(used).reduce((a, b) => a + b, 0) };
}

// What the benchmarks read of running processes from /proc: resident and proportional memory
// and CPU time of a process and its descendants.
import { readFileSync, readdirSync } from 'node:fs';

/** The children of each running process, by parent. */
function processTable() {
  const children = new Map();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(entry));
    } catch { /* gone meanwhile */ }
  }
  return children;
}

/** `pid` and all its descendants. */
export function processTree(pid) {
  const children = processTable();
  const out = [];
  for (const stack = [pid]; stack.length;) {
    const next = stack.pop();
    out.push(next);
    stack.push(...(children.get(next) ?? []));
  }
  return out;
}

/** Resident memory in bytes of `pid` and all its descendants. */
export function treeRss(pid) {
  let total = 0;
  for (const next of processTree(pid)) {
    try {
      const rss = /VmRSS:\s+(\d+) kB/.exec(readFileSync(`/proc/${next}/status`, 'utf8'));
      if (rss) total += Number(rss[1]) * 1024;
    } catch { /* gone meanwhile */ }
  }
  return total;
}

/** Private memory in bytes of `pid` and all its descendants: pages no process outside the tree shares, nor any other in it. */
export function treePrivate(pid) {
  let total = 0;
  for (const next of processTree(pid)) {
    try {
      const rollup = readFileSync(`/proc/${next}/smaps_rollup`, 'utf8');
      for (const kind of ['Private_Clean', 'Private_Dirty']) total += Number(new RegExp(`${kind}:\\s+(\\d+) kB`).exec(rollup)?.[1] ?? 0) * 1024;
    } catch { /* gone meanwhile */ }
  }
  return total;
}

/**
 * Proportional memory in bytes of one process: its own pages, and of each page it shares its
 * part (the page divided by the processes that map it): summed over the processes that share a
 * library, the library counts once, where resident memory counts it in each.
 */
export function pssOf(pid) {
  return Number(/^Pss:\s+(\d+) kB/m.exec(readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8'))?.[1] ?? 0) * 1024;
}

/** Proportional memory in bytes of `pid` and all its descendants (see pssOf). */
export function treePss(pid) {
  let total = 0;
  for (const next of processTree(pid)) {
    try {
      total += pssOf(next);
    } catch { /* gone meanwhile */ }
  }
  return total;
}

/** Samples the memory of each instance every 100 ms until stopped; keeps the peaks. */
export function sampleMemory(instances) {
  const peaks = instances.map((instance) => treeRss(instance.proc.pid));
  const timer = setInterval(() => instances.forEach((instance, i) => { peaks[i] = Math.max(peaks[i], treeRss(instance.proc.pid)); }), 100);
  return { stop: () => { clearInterval(timer); return peaks; } };
}

/** CPU seconds (user and system) that the processes in `pid`'s tree whose command line contains `marker` have used so far. */
export function cpuSeconds(pid, marker) {
  const ticksPerSecond = 100;
  let ticks = 0;
  for (const next of processTree(pid)) {
    try {
      if (!readFileSync(`/proc/${next}/cmdline`, 'utf8').includes(marker)) continue;
      const stat = readFileSync(`/proc/${next}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      ticks += Number(fields[11]) + Number(fields[12]);
    } catch { /* gone meanwhile */ }
  }
  return ticks / ticksPerSecond;
}

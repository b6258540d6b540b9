// Starts real tarvo-sync instances offscreen, each a separate installation (its own HOME and
// XDG folders, machine identity and computer name), and drives them over the DevTools
// protocol with puppeteer-core. Everything stays on loopback.
import { spawn } from 'node:child_process';
import { createWriteStream, mkdirSync, mkdtempSync } from 'node:fs';
import { readFile } from 'node:fs/promises';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import puppeteer from 'puppeteer-core';

export const repoRoot = new URL('../..', import.meta.url).pathname;
export const binDir = process.env.TARVO_BIN_DIR ?? join(repoRoot, 'build', 'bin');

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.unref();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** Polls `check` until it returns a truthy value; fails after `timeout` ms with `what`. */
export async function waitFor(check, { timeout = 20000, interval = 100, what = 'condition' } = {}) {
  const deadline = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      last = await check();
      if (last) return last;
    } catch (error) {
      last = error;
    }
    if (Date.now() > deadline) throw new Error(`Timed out waiting for ${what} (last: ${last})`);
    await sleep(interval);
  }
}

/** A fresh installation folder; pass it again to start the same installation anew. */
export function makeHome(name) {
  const home = mkdtempSync(join(tmpdir(), `tarvo-e2e-${name}-`));
  for (const sub of ['.config', '.local/share', '.cache', 'run']) mkdirSync(join(home, sub), { recursive: true, mode: 0o700 });
  return home;
}

export function syncRoot(home) {
  return join(home, 'Downloads', 'TarvoSync');
}

/** `promise`, or a failure naming `what` once `ms` have passed. */
function withTimeout(promise, ms, what) {
  let timer;
  const late = new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(`Timed out waiting for ${what}`)), ms); });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

async function devtoolsUp(port) {
  // A connection that is taken and never answered (a bridge into another network) is tried again.
  const response = await fetch(`http://127.0.0.1:${port}/json/version`, { signal: AbortSignal.timeout(3000) });
  return response.ok;
}

export class Instance {
  constructor({ name, home, port, proc, logFile, debugHook, env }) {
    // `env`: the environment it runs in, for other starts of the same installation.
    Object.assign(this, { name, home, port, proc, logFile, debugHook, env });
    this.output = '';
    this.exited = new Promise((resolve) => proc.on('exit', (code, signal) => resolve({ code, signal })));
    proc.stdout.on('data', (d) => { this.output += d; });
    proc.stderr.on('data', (d) => { this.output += d; });
  }

  get syncRoot() {
    return syncRoot(this.home);
  }

  /**
   * Connects puppeteer and finds the program's page. With the debugging hook on, waits until
   * the page has published it: it does so only once the host's settings have arrived.
   */
  async attach() {
    this.browser = await withTimeout(puppeteer.connect({ browserURL: `http://127.0.0.1:${this.port}`, defaultViewport: null }),
      30000, `the DevTools connection of ${this.name}`);
    const target = await this.browser.waitForTarget((t) => t.type() === 'page' && t.url().startsWith('tarvo://app/'), { timeout: 30000 });
    this.page = await target.page();
    await this.page.waitForFunction(() => document.readyState === 'complete', { timeout: 30000 });
    if (this.debugHook) await this.page.waitForFunction(() => typeof window.__tarvoDebug === 'object', { timeout: 30000 });
    return this;
  }

  /** Evaluates in the page; a shorthand for tests. */
  evaluate(fn, ...args) {
    return this.page.evaluate(fn, ...args);
  }

  /** Calls a host command through the page's bridge wrapper. */
  invoke(name, args = {}) {
    return this.page.evaluate(
      (n, a) => window.__tarvoDebug.invokeRaw(n, a).then((value) => ({ value }), (error) => ({ error: String(error) })),
      name, args);
  }

  /** Asks the program to quit as a session end would (SIGTERM) and waits for its exit. */
  async stop({ timeout = 15000 } = {}) {
    try { this.browser?.disconnect(); } catch { /* already gone */ }
    if (this.proc.exitCode === null && this.proc.signalCode === null) this.proc.kill('SIGTERM');
    const timer = setTimeout(() => this.proc.kill('SIGKILL'), timeout);
    const result = await this.exited;
    clearTimeout(timer);
    return result;
  }

  async kill() {
    try { this.browser?.disconnect(); } catch { /* already gone */ }
    this.proc.kill('SIGKILL');
    return this.exited;
  }

  log() {
    return readFile(this.logFile, 'utf8');
  }
}

/** Makes a DevTools port inside another network reachable on the same port here, while `proc` runs. */
function bridgeDevtools(enter, port, home, proc) {
  const socket = join(home, 'devtools.sock');
  const inside = spawn(enter[0], [...enter.slice(1), 'socat', `UNIX-LISTEN:${socket},fork`, `TCP:127.0.0.1:${port}`], { stdio: 'ignore' });
  const here = spawn('socat', [`TCP-LISTEN:${port},bind=127.0.0.1,reuseaddr,fork`, `UNIX-CONNECT:${socket}`], { stdio: 'ignore' });
  proc.on('exit', () => {
    inside.kill();
    here.kill();
  });
}

/**
 * Starts one installation. `home` reuses an installation folder; `env` adds or replaces
 * variables (TARVO_DEBUG_HOOK: '0' starts it without the page's debugging hook, as users run
 * it); `args` are the program's arguments; `program` another executable of the build started
 * the same way (the benchmarks' web engine floor); `enter` a command prefix that starts it
 * elsewhere (in another network namespace: `nsenter --net=... --`), its DevTools then reached
 * through a socket file.
 */
export async function startInstance({ name = 'a', home = makeHome(name), args = [], env = {}, attach = true, program = 'tarvo-sync', enter = [] } = {}) {
  const port = await freePort();
  const logFile = join(home, 'tarvo-sync.log');
  const environment = {
    PATH: process.env.PATH,
    LANG: 'C.UTF-8',
    HOME: home,
    XDG_CONFIG_HOME: join(home, '.config'),
    XDG_DATA_HOME: join(home, '.local/share'),
    XDG_CACHE_HOME: join(home, '.cache'),
    XDG_RUNTIME_DIR: join(home, 'run'),
    TARVO_MACHINE_IDENTITY: `machine-of-${name}-${home}`,
    COMPUTERNAME: `PC-${name.toUpperCase()}`,
    QT_QPA_PLATFORM: 'offscreen',
    QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`,
    TARVO_DEFAULT_SERVER_URL: 'ws://127.0.0.1:9',
    TARVO_UPDATE_BASE_URL: 'http://127.0.0.1:9',
    TARVO_ICE_SERVERS: '[]',
    TARVO_DEBUG_HOOK: '1',
    ...env,
  };
  const command = [...enter, join(binDir, program), ...args];
  const proc = spawn(command[0], command.slice(1), { env: environment, stdio: ['ignore', 'pipe', 'pipe'] });
  if (enter.length > 0) bridgeDevtools(enter, port, home, proc);
  const logStream = createWriteStream(logFile, { flags: 'a' });
  proc.stdout.pipe(logStream);
  proc.stderr.pipe(logStream);
  const instance = new Instance({ name, home, port, proc, logFile, debugHook: environment.TARVO_DEBUG_HOOK === '1', env: environment });
  try {
    await waitFor(async () => {
      if (proc.exitCode !== null) throw new Error(`${program} exited with ${proc.exitCode}: ${instance.output}`);
      return devtoolsUp(port);
    }, { timeout: 30000, what: `DevTools of ${name}` });
    if (attach) await instance.attach();
  } catch (error) {
    proc.kill('SIGKILL');
    throw error;
  }
  return instance;
}

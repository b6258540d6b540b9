// Networks made by a test: a "public" network holding the signaling server and the relay, and
// two home networks, each behind a router that translates addresses (nftables masquerade), with
// one computer in each. Every network is a namespace of its own, held by a sleeping process;
// nothing is named in /run/netns and nothing reaches beyond this machine.
//
//   home A 10.1.0.2 -- 10.1.0.1 router A 203.0.113.2 -- 203.0.113.1 public 203.0.113.5 -- 203.0.113.6 router B 10.2.0.1 -- 10.2.0.2 home B
//
// A restricted router keeps a computer's source port (the same outside address and port for
// every destination) and lets in only replies to what went out; a symmetric one draws a fresh
// random port for every destination as well. Both drop what comes in unasked, also for their
// own address: a datagram that arrived there first would otherwise leave a connection-tracking
// entry holding the outside port, and the computer's reply would go out from another port.
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { waitFor } from '../harness.mjs';

export const PUBLIC_ADDRESS = '203.0.113.1';
export const RELAY_PORT = 3478;
const RELAY_PORTS = [49160, 49400];

/** Whether this process may make networks: root in a namespace of its own, with the tools there. */
export function canMakeNetworks() {
  if (process.env.TARVO_ISOLATED !== '1' || process.getuid?.() !== 0) return 'needs root in a network of its own: run through scripts/isolated.sh';
  for (const tool of ['nft', 'nsenter', 'unshare', 'turnserver']) {
    try {
      execFileSync('sh', ['-c', `command -v ${tool}`], { stdio: 'ignore' });
    } catch {
      return `${tool} is missing (scripts/install-deps.sh installs it)`;
    }
  }
  return false;
}

class Namespace {
  constructor(name) {
    this.name = name;
    this.holder = spawn('unshare', ['--net', 'sleep', 'infinity'], { stdio: 'ignore' });
  }

  get path() {
    return `/proc/${this.holder.pid}/ns/net`;
  }

  /** Runs a command inside, to its end. */
  run(command, ...args) {
    return execFileSync('nsenter', [`--net=${this.path}`, '--', command, ...args], { encoding: 'utf8' });
  }

  /** The prefix that starts a program inside. */
  get enter() {
    return ['nsenter', `--net=${this.path}`, '--'];
  }

  stop() {
    this.holder.kill('SIGKILL');
  }
}

/** A cable between two namespaces, with an address at each end. */
function cable(a, nameA, addressA, b, nameB, addressB) {
  execFileSync('ip', ['link', 'add', nameA, 'netns', String(a.holder.pid), 'type', 'veth', 'peer', 'name', nameB, 'netns', String(b.holder.pid)]);
  a.run('ip', 'addr', 'add', addressA, 'dev', nameA);
  b.run('ip', 'addr', 'add', addressB, 'dev', nameB);
  a.run('ip', 'link', 'set', nameA, 'up');
  b.run('ip', 'link', 'set', nameB, 'up');
}

/**
 * Makes the networks. `symmetric`: both routers draw a random outside port per destination.
 * Returns the namespaces, `cut(ms)` that drops the UDP of home A's router for a while, and `stop()`.
 */
export async function makeNetworks({ symmetric }) {
  const [pub, routerA, routerB, homeA, homeB] = ['public', 'router-a', 'router-b', 'home-a', 'home-b'].map((n) => new Namespace(n));
  const all = [pub, routerA, routerB, homeA, homeB];
  await waitFor(() => all.every((ns) => { try { ns.run('ip', 'link', 'set', 'lo', 'up'); return true; } catch { return false; } }),
    { timeout: 5000, what: 'the namespaces' });
  cable(pub, 'pub-a', '203.0.113.1/30', routerA, 'wan', '203.0.113.2/30');
  cable(pub, 'pub-b', '203.0.113.5/30', routerB, 'wan', '203.0.113.6/30');
  cable(routerA, 'lan', '10.1.0.1/24', homeA, 'eth0', '10.1.0.2/24');
  cable(routerB, 'lan', '10.2.0.1/24', homeB, 'eth0', '10.2.0.2/24');
  pub.run('sysctl', '-q', 'net.ipv4.ip_forward=1');
  for (const [r, home, gateway] of [[routerA, homeA, '10.1.0.1'], [routerB, homeB, '10.2.0.1']]) {
    r.run('ip', 'route', 'add', 'default', 'via', r === routerA ? '203.0.113.1' : '203.0.113.5');
    home.run('ip', 'route', 'add', 'default', 'via', gateway);
    r.run('sysctl', '-q', 'net.ipv4.ip_forward=1');
    const rules = `
table ip nat {
  chain postrouting { type nat hook postrouting priority srcnat; oifname "wan" masquerade${symmetric ? ' fully-random' : ''}; }
}
table ip filter {
  chain forward { type filter hook forward priority filter; policy accept; iifname "wan" ct state established,related accept; iifname "wan" drop; }
  chain input { type filter hook input priority filter; policy accept; iifname "wan" ct state established,related accept; iifname "wan" drop; }
}`;
    execFileSync('nsenter', [`--net=${r.path}`, '--', 'nft', '-f', '-'], { input: rules });
  }
  return {
    pub, routerA, routerB, homeA, homeB,
    /** Drops every UDP datagram through home A's router for `ms`: the relay's path is cut, the signaling's TCP waits. */
    async cut(ms) {
      execFileSync('nsenter', [`--net=${routerA.path}`, '--', 'nft', '-f', '-'], {
        input: 'table ip cut {\n  chain forward {\n    type filter hook forward priority -10; policy accept;\n    meta l4proto udp drop\n  }\n}\n',
      });
      await new Promise((r) => setTimeout(r, ms));
      routerA.run('nft', 'delete', 'table', 'ip', 'cut');
    },
    stop() {
      for (const ns of all) ns.stop();
    },
  };
}

/**
 * coturn on the public network, with a shared secret for time-limited credentials, its own
 * folder, unprivileged ports and the settings the README gives for a public relay.
 */
export async function startRelay(ns, secret) {
  const dir = mkdtempSync(join(tmpdir(), 'tarvo-relay-'));
  const config = join(dir, 'turnserver.conf');
  writeFileSync(config, [
    `listening-ip=${PUBLIC_ADDRESS}`,
    `relay-ip=${PUBLIC_ADDRESS}`,
    `listening-port=${RELAY_PORT}`,
    `min-port=${RELAY_PORTS[0]}`,
    `max-port=${RELAY_PORTS[1]}`,
    'fingerprint',
    'use-auth-secret',
    `static-auth-secret=${secret}`,
    'realm=relay.test',
    'user-quota=12',
    'total-quota=1200',
    'bps-capacity=0',
    'no-tls',
    'no-dtls',
    'no-cli',
    'no-tcp-relay',
    'no-multicast-peers',
    'denied-peer-ip=10.0.0.0-10.255.255.255',
    'denied-peer-ip=172.16.0.0-172.31.255.255',
    'denied-peer-ip=192.168.0.0-192.168.255.255',
    'denied-peer-ip=127.0.0.0-127.255.255.255',
    `pidfile=${join(dir, 'turnserver.pid')}`,
    `userdb=${join(dir, 'turndb')}`,
    'log-file=stdout',
    'simple-log',
    'no-stdout-log',
  ].join('\n') + '\n');
  const proc = spawn(...[ns.enter[0], [...ns.enter.slice(1), 'turnserver', '-c', config, '--log-file', join(dir, 'turn.log')]], { stdio: 'ignore' });
  const exited = new Promise((resolve) => proc.on('exit', resolve));
  await waitFor(() => {
    if (proc.exitCode !== null) throw new Error('turnserver exited');
    try {
      return ns.run('ss', '-uln').includes(`${PUBLIC_ADDRESS}:${RELAY_PORT}`);
    } catch {
      return false;
    }
  }, { timeout: 10000, what: 'turnserver listening' });
  return {
    dir,
    async stop() {
      if (proc.exitCode === null) proc.kill('SIGTERM');
      await exited;
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

// Runs the real signaling server on loopback for integration tests.
import { spawn, type ChildProcess } from 'node:child_process';
import { existsSync } from 'node:fs';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '../..');

/** build/bin/tarvo-server, else the server's own build folder; undefined when neither exists. */
export function findServerBinary(): string | undefined {
  const candidates = ['build/bin/tarvo-server', 'build-server/bin/tarvo-server'].map((path) => resolve(root, path));
  return candidates.find((path) => existsSync(path));
}

export class ServerProcess {
  private constructor(private readonly child: ChildProcess, readonly port: number) {}

  get url(): string {
    return `ws://127.0.0.1:${this.port}`;
  }

  /** Starts the server on the given port (0: a free one) and waits until it listens. */
  static start(binary: string, port = 0, timeoutMs = 15_000): Promise<ServerProcess> {
    const child = spawn(binary, ['--address', '127.0.0.1', '--port', String(port)], { stdio: ['ignore', 'pipe', 'pipe'] });
    return new Promise((resolvePromise, reject) => {
      let output = '';
      const timer = setTimeout(() => fail(new Error(`tarvo-server did not start within ${timeoutMs} ms: ${output}`)), timeoutMs);
      const fail = (error: Error) => {
        clearTimeout(timer);
        child.kill('SIGKILL');
        reject(error);
      };
      const collect = (chunk: Buffer) => {
        output += chunk.toString();
        const match = /listening on ws:\/\/[^:]+:(\d+)/.exec(output);
        if (match) {
          clearTimeout(timer);
          child.off('exit', exited);
          resolvePromise(new ServerProcess(child, Number(match[1])));
        }
      };
      child.stdout!.on('data', collect);
      child.stderr!.on('data', collect);
      child.on('error', fail);
      const exited = (code: number | null) => fail(new Error(`tarvo-server exited with ${code}: ${output}`));
      child.on('exit', exited);
    });
  }

  /** Starts the server again on the same port; the port may take a moment to become free. */
  async restart(binary: string, attempts = 10): Promise<ServerProcess> {
    await this.stop();
    for (let attempt = 1; ; attempt++) {
      try {
        return await ServerProcess.start(binary, this.port);
      } catch (error) {
        if (attempt >= attempts) throw error;
        await new Promise((resolveWait) => setTimeout(resolveWait, 500));
      }
    }
  }

  stop(): Promise<void> {
    if (this.child.exitCode !== null || this.child.signalCode !== null) return Promise.resolve();
    return new Promise((resolveStop) => {
      this.child.once('exit', () => resolveStop());
      this.child.kill('SIGTERM');
    });
  }
}

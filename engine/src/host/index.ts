// The host commands of the running program. Calls go over the command socket when the host
// offers one, else over the page's channel. Tests build their own with createHostCommands and
// a fake transport.
import { connectHost, invokeRaw } from './channel';
import { createHostCommands, type HostTransport } from './commands';
import { openSocketTransport, type CommandSocketInfo } from './socket-transport';

const channelTransport: HostTransport = {
  call(name, args, bytes) {
    const full = bytes ? { ...args, [bytes.key]: Array.from(bytes.value) } : args;
    return invokeRaw(name, full);
  },
};

let transportPromise: Promise<HostTransport> | null = null;

function transport(): Promise<HostTransport> {
  if (!transportPromise) {
    transportPromise = (async () => {
      const info = await commandSocketInfo();
      if (!info) return channelTransport;
      try {
        return await openSocketTransport(info);
      } catch (error) {
        console.error('The command socket is not available; using the page channel', error);
        return channelTransport;
      }
    })();
  }
  return transportPromise;
}

const hostTransport: HostTransport = {
  call: async (name, args, bytes) => (await transport()).call(name, args, bytes),
};

export const hostCommands = createHostCommands(hostTransport);

/** Where the command socket is, as the host announced it (null when it offers none). */
export async function commandSocketInfo(): Promise<CommandSocketInfo | null> {
  return JSON.parse((await connectHost()).commandSocketJson || 'null') as CommandSocketInfo | null;
}
export type { HostCommands, FileEntry, FolderScan } from './commands';

// The host commands of the running program. Tests build their own with createHostCommands
// and a fake transport.
import { invokeRaw } from './channel';
import { createHostCommands, type HostTransport } from './commands';

const channelTransport: HostTransport = {
  call(name, args, bytes) {
    const full = bytes ? { ...args, [bytes.key]: Array.from(bytes.value) } : args;
    return invokeRaw(name, full);
  },
};

export const hostCommands = createHostCommands(channelTransport);
export type { HostCommands, FileEntry, FolderScan } from './commands';

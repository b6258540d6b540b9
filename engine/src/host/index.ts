// The host commands of the running program, over the page's channel. Calls that carry or
// return bytes send them as base64 rather than as JSON arrays of numbers. Tests build their
// own with createHostCommands and a fake transport.
import { invokeRaw, invokeWithBytes } from './channel';
import { createHostCommands, type HostCommands, type HostTransport } from './commands';

const channelTransport: HostTransport = {
  call(name, args, bytes, into) {
    if (bytes || name === 'read_file_chunk') return invokeWithBytes(name, args, bytes?.value, into);
    return invokeRaw(name, args);
  },
};

export function channelHostCommands(): HostCommands {
  return createHostCommands(channelTransport);
}
export type { HostCommands, FileEntry, FolderScan } from './commands';

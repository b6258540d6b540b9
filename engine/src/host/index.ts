// The host commands of the running program, over the page's channel. Calls that carry or
// return bytes send them as base64 rather than as JSON arrays of numbers. Tests build their
// own with createHostCommands and a fake transport.
import type { DirectEvent, DirectHost } from '../transfers/direct-road';
import { invokeRaw, invokeWithBytes, onDirectEvent } from './channel';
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

/** The host's direct link commands and events. */
export const channelDirectHost: DirectHost = {
  listen: (tempId, address, size, offset) => invokeRaw('direct_listen', { tempId, address, size, ...(offset && { offset }) }) as ReturnType<DirectHost['listen']>,
  send: (args) => invokeRaw('direct_send', args) as Promise<null>,
  listenBundle: (id, address, files) => invokeRaw('direct_listen_bundle', { id, address, files }) as ReturnType<DirectHost['listenBundle']>,
  sendBundle: (args) => invokeRaw('direct_send_bundle', args) as Promise<null>,
  cancel: (id) => invokeRaw('direct_cancel', { id }) as Promise<null>,
  hash: (id, target) => invokeRaw('direct_hash', { id, ...target }) as Promise<null>,
  setRates: (upload, download) => invokeRaw('direct_rate', { upload, download }) as Promise<null>,
  onEvent: (handler) => {
    onDirectEvent((json) => handler(JSON.parse(json) as DirectEvent)).catch((error) => console.error('The direct link events are not available', error));
  },
};

// The shared group broadcast: one file to every online device that takes part in the shared
// group, with a copy kept in this computer's "SharedGroup" folder when the file has a path.
import {
  Decision, fileKey, inSharedGroup, maySendTo, readDeviceSettings, recordOf, SHARED_GROUP_FOLDER, storedPath,
  type DeviceListEntry, type HostCommands, type Language, type OutgoingFile, type SyncEngine,
} from '@engine';
import type { SettingsStorage } from '../storage';
import { texts } from '../texts';

export const BROADCAST_TOAST_MS = 3000;
export const BROADCAST_REFRESH_DELAY_MS = 1000;

export const BroadcastText = {
  copyFailed: 'Failed to copy group file locally',
  sendFailed: (name: string) => `Failed to send group file to device ${name}`,
} as const;

export interface BroadcastDeps {
  engine: Pick<SyncEngine, 'sendFile' | 'addToRecentlyProcessed'> & Partial<Pick<SyncEngine, 'keepsIndex'>>;
  host: Pick<HostCommands, 'copyFileLocally'>;
  storage: SettingsStorage;
  devices(): DeviceListEntry[];
  language(): Language;
  showAlert(title: string, message: string): void;
  showToast(name: string, decision: string, duration: number): void;
  setTimeout(run: () => void, ms: number): unknown;
  refresh(): void;
}

/** One member's send of a broadcast file: it settles when that member's transfer has ended. */
export interface MemberSend {
  deviceKey: string;
  sent: Promise<void>;
}

const hasPath = (file: OutgoingFile): file is OutgoingFile & { path: string } => typeof (file as { path?: unknown }).path === 'string';

/**
 * Keeps a copy in this computer's "SharedGroup" and returns it as the file to send: the members
 * then get it under the name it has here, and no further copy is made for each of them. A copy
 * kept under a numbered name is marked too, so that the scanner does not broadcast it again.
 */
async function keepGroupCopy(deps: BroadcastDeps, file: OutgoingFile & { path: string }): Promise<OutgoingFile> {
  try {
    const kept = await deps.host.copyFileLocally(file.path, SHARED_GROUP_FOLDER, file.name);
    if (typeof kept !== 'string') return file;
    const name = storedPath(file.name, kept);
    deps.engine.addToRecentlyProcessed(fileKey(SHARED_GROUP_FOLDER, name, file.size));
    return { name, size: file.size, path: kept };
  } catch (error) {
    console.error(BroadcastText.copyFailed, error);
    return file;
  }
}

/**
 * Resolves once the sends are started, with each member's send; they run on, side by side, one
 * queue per member, and never reject.
 */
/**
 * `found`: the scanner found the file in the group folder (not a person's send): members that
 * keep a folder index, or may (their channel is not open yet), get it from the index instead.
 */
export async function broadcastToSharedGroup(deps: BroadcastDeps, file: OutgoingFile, { found = false } = {}): Promise<MemberSend[]> {
  const language = deps.language();
  const online = deps.devices().filter((device) => device.isOnline);
  if (online.length === 0) {
    deps.showAlert(texts[language].noOnlineDevicesTitle, texts[language].noOnlineDevicesToShared);
    return [];
  }
  const settings = readDeviceSettings(deps.storage);
  const members = online.filter((device) => inSharedGroup(recordOf(settings, device.id)));
  if (members.length === 0) {
    deps.showAlert(texts[language].noGroupDevicesTitle, texts[language].noSharedDevicesEnabled);
    return [];
  }
  deps.engine.addToRecentlyProcessed(fileKey(SHARED_GROUP_FOLDER, file.name, file.size));
  const sent = hasPath(file) ? await keepGroupCopy(deps, file) : file;
  const sends: MemberSend[] = [];
  for (const member of members) {
    if (!maySendTo(recordOf(settings, member.id))) continue;
    if (found && deps.engine.keepsIndex !== undefined && deps.engine.keepsIndex(member.id) !== false) continue;
    const failed = (error: unknown) => console.error(BroadcastText.sendFailed(member.name), error);
    try {
      sends.push({ deviceKey: member.id, sent: deps.engine.sendFile(member.id, sent, SHARED_GROUP_FOLDER).catch(failed) });
    } catch (error) {
      failed(error);
    }
  }
  deps.showToast(file.name, Decision.accept, BROADCAST_TOAST_MS);
  deps.setTimeout(() => deps.refresh(), BROADCAST_REFRESH_DELAY_MS);
  return sends;
}

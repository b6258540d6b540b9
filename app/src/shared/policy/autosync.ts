// The auto-sync step of the refresh: from the difference between this listing and the files
// that count as synchronised (the snapshot, which remembers each file's modification time), it
// sends what was added or changed in a partner's folder to that partner, broadcasts what was
// added or changed in the shared group to its members, and announces what disappeared. It runs
// from start to end without waiting, so two refreshes never interleave inside it; the sends
// and notices it starts run in the background. It also keeps the record of the version each
// file had when it was last exchanged, which decides whether an arriving edit replaces it.
import {
  deletionKey, fileKey, IGNORE_FILE, readDeviceSettings, recordOf, SHARED_GROUP_FOLDER, syncDeleteIn, maySendTo, SyncedVersions,
  type DeviceListEntry, type DeviceSettingsMap, type FileEntry, type PathFile, type SyncEngine,
} from '@engine';
import type { SettingsStorage } from '../storage';
import type { ListingNeed, RefreshContext, RefreshStep } from './refresh';
import { FolderIgnores, isIgnored } from './ignore';
import { findMoves } from './moves';
import { groupDeletionTargets, isSharedGroup, ownerLookup } from './owners';

export const AutoSyncText = {
  failure: 'The auto-sync step of the refresh failed',
  groupFile: (name: string) => `Auto-sync: "${name}" is new or changed in the shared group; sending it to the devices in the group`,
  file: (name: string, device: string) => `Auto-sync: "${name}" is new or changed in the folder of ${device}; sending it to ${device}`,
  groupDeletion: (name: string) => `Auto-sync: "${name}" was deleted from the shared group; telling the devices in the group`,
  move: (from: string, to: string, device: string) => `Auto-sync: "${from}" became "${to}" in the folder of ${device}; offering ${device} the move`,
  deletion: (name: string, device: string) => `Auto-sync: "${name}" was deleted from the folder of ${device}; telling ${device}`,
  broadcastFailed: 'Auto-sync: sending a file to the shared group failed',
  sendFailed: 'Auto-sync: sending a file failed',
  noticeFailed: 'Auto-sync: a deletion notice failed',
} as const;

export type AutoSyncEngine = Pick<
  SyncEngine,
  'getPairedDevices' | 'sendFile' | 'sendDeleteNotification' | 'addToRecentlyProcessed' | 'isRecentlyProcessed'
> & Partial<Pick<SyncEngine, 'isLandingIn' | 'moveFile' | 'keepsIndex'>>;

export interface AutoSyncDeps {
  engine: AutoSyncEngine;
  storage: SettingsStorage;
  /** The current device list, for online state and names. */
  devices(): DeviceListEntry[];
  broadcastToSharedGroup(file: PathFile): Promise<void>;
  /** The text of a small file (a folder's ignore patterns); without it nothing is ignored. */
  readText?(path: string): Promise<string>;
}

export interface AutoSync extends RefreshStep {
  run(listing: FileEntry[], refresh?: Pick<RefreshContext, 'paused'>): void;
}

/** What one listing knows of a folder. */
interface FolderNow {
  landing: boolean;
  /** Undefined while its ignore patterns are being read. */
  rules: ReturnType<FolderIgnores['rulesOf']>;
}

/** What one refresh knows of the partners. */
interface Partners {
  settings: DeviceSettingsMap;
  ownerOf(folder: string): string | undefined;
  /** The online devices by key. */
  online: Map<string, DeviceListEntry>;
  devices: DeviceListEntry[];
}

export function createAutoSync(deps: AutoSyncDeps): AutoSync {
  /** The files that count as synchronised, by file key, as they were when they counted so. */
  let snapshot = new Map<string, FileEntry>();
  let firstScan = true;
  const ignores = new FolderIgnores(deps.readText);
  /**
   * What this run tells of each send and notice, logged at its end as one message: a first sync
   * of a tree starts thousands of sends, and a message each would cost the page more than
   * deciding them.
   */
  let told: string[] = [];
  const tell = (line: string) => void told.push(line);
  const flushTold = () => {
    if (told.length > 0) console.log(told.join('\n'));
    told = [];
  };

  /** Starts work without waiting for it; its failure is only logged. */
  const background = (start: () => Promise<unknown>, failureText: string) => {
    try {
      start().catch((error) => console.error(failureText, error));
    } catch (error) {
      console.error(failureText, error);
    }
  };

  /**
   * The version this computer just exchanged (sent or received within the last 30 seconds).
   * A file of the same name and size but another time than the one recorded for that exchange
   * has been edited since: that is a change like any other.
   */
  const justExchanged = (entry: FileEntry, key: string, versions: SyncedVersions) => {
    if (!deps.engine.isRecentlyProcessed(key)) return false;
    const recorded = versions.get(entry.device_folder, entry.name);
    return !recorded || recorded.size !== entry.size || recorded.modified === entry.modified;
  };

  /** The partners as this refresh sees them: their settings, folders and presence. */
  function partnersNow(): Partners {
    const settings = readDeviceSettings(deps.storage);
    const online = new Map<string, DeviceListEntry>();
    const devices = deps.devices();
    for (const device of devices) if (device.isOnline && !online.has(device.id)) online.set(device.id, device);
    return { settings, ownerOf: ownerLookup(deps.engine.getPairedDevices(), settings), online, devices };
  }

  function run(listing: FileEntry[], refresh?: Pick<RefreshContext, 'paused'>): void {
    try {
      judge(listing, refresh);
    } finally {
      flushTold();
    }
  }

  /** What this listing knows of each folder so far: a listing holds thousands of files of a few folders. */
  let folders = new Map<string, FolderNow>();
  /** Whether files are landing in a folder and its ignore rules, asked once a folder for each listing. */
  const folderNow = (folder: string): FolderNow => {
    let known = folders.get(folder);
    if (!known) folders.set(folder, (known = { landing: deps.engine.isLandingIn?.(folder) ?? false, rules: ignores.rulesOf(folder) }));
    return known;
  };

  function judge(listing: FileEntry[], refresh?: Pick<RefreshContext, 'paused'>): void {
    folders = new Map();
    const versions = new SyncedVersions(deps.storage);
    const current = new Map<string, FileEntry>();
    // Files whose key the snapshot lacks: without any, nothing appeared, moved or went.
    let unknown = 0;
    for (const entry of listing) {
      const key = fileKey(entry.device_folder, entry.name, entry.size);
      current.set(key, entry);
      if (!snapshot.has(key)) unknown += 1;
    }
    ignores.update(listing, IGNORE_FILE);

    if (firstScan) {
      snapshot = current;
      firstScan = false;
      versions.keepListed(listing);
      versions.save();
      return;
    }

    // Stopped while the device settings cannot be read: only what was exchanged is taken in,
    // so that it is not sent back later; changes and deletions wait for the settings.
    const paused = refresh?.paused === true;
    const next = paused ? new Map(snapshot) : new Map<string, FileEntry>();
    const { engine } = deps;
    const partners = paused ? undefined : partnersNow();

    // Folder and name of every listed file, made only when needed.
    let stillListed: Set<string> | undefined;
    const listed = (folder: string, name: string) => {
      if (!stillListed) stillListed = new Set(listing.map((entry) => `${entry.device_folder}\u0000${entry.name}`));
      return stillListed.has(`${folder}\u0000${name}`);
    };
    const moves = partners && engine.moveFile && unknown > 0 ? movesSince(current, listed, versions) : new Map<FileEntry, FileEntry>();
    /** The old files of the moves offered to partners: their deletion is not announced. */
    const movedAway = new Set<FileEntry>();

    for (const [key, entry] of current) {
      const known = snapshot.get(key);
      const { landing, rules } = folderNow(entry.device_folder);
      // Files still landing from a partner are judged once they all have their names.
      if (landing) {
        if (known) next.set(key, known);
        continue;
      }
      // Files whose folder's patterns are still being read wait for them; ignored files stay
      // home and out of the snapshot, so that neither they nor their deletion travel.
      if (rules === undefined) {
        if (known) next.set(key, known);
        continue;
      }
      if (isIgnored(rules, entry.name)) continue;
      if (justExchanged(entry, key, versions)) {
        versions.record(entry.device_folder, entry.name, entry);
        next.set(key, entry);
        continue;
      }
      if (known && known.modified === entry.modified) {
        next.set(key, entry);
        continue;
      }
      // New, or changed since it counted as synchronised; unless sent now, it stays so.
      if (known) next.set(key, known);
      const from = moves.get(entry);
      if (!partners || !(from ? offerMove(key, entry, from, partners, movedAway) : sendChange(key, entry, partners))) continue;
      versions.record(entry.device_folder, entry.name, entry);
      next.set(key, entry);
    }

    // Every file of the snapshot is still listed when each listed file is one of its files and
    // there are as many: then no deletion is looked for.
    if (partners && (unknown > 0 || current.size !== snapshot.size)) {
      for (const [key, known] of snapshot) {
        const { device_folder: folder, name } = known;
        if (current.has(key) || listed(folder, name)) continue;
        // A file a partner's run replaces may be missing from a listing taken between two renames.
        const { landing, rules } = folderNow(folder);
        if (landing) {
          next.set(key, known);
          continue;
        }
        if (rules === undefined) {
          next.set(key, known);
          continue;
        }
        if (isIgnored(rules, name)) continue;
        // Told once the partner's channel shows whether its index takes care of it.
        if (waitsForChannel(partners.ownerOf(folder), partners)) {
          next.set(key, known);
          continue;
        }
        versions.forget(folder, name);
        if (movedAway.has(known)) continue;
        // A deletion made on a partner's word, or already announced, is not announced again.
        if (engine.isRecentlyProcessed(deletionKey(folder, name))) continue;
        announceDeletion(folder, name, partners);
      }
    }
    snapshot = next;
    versions.save();
  }

  /**
   * A partner that keeps a folder index is served by the index, one that does not by this step;
   * which one it is shows once its channel is open. Until then nothing is sent or announced to
   * an online partner: a plain notice would reach an index's files by name alone.
   */
  function waitsForChannel(owner: string | undefined, { online }: Pick<Partners, 'online'>): boolean {
    const { keepsIndex } = deps.engine;
    return owner !== undefined && online.has(owner) && keepsIndex !== undefined && keepsIndex.call(deps.engine, owner) === undefined;
  }

  /** Whether a file of the listing may take part in a move: in a partner's folder, its patterns known and not ignored. */
  function movable(entry: FileEntry): boolean {
    const { landing, rules } = folderNow(entry.device_folder);
    return !isSharedGroup(entry.device_folder) && rules !== undefined && !isIgnored(rules, entry.name) && !landing;
  }

  /** The files that went from one path to another since the last listing, by their new entry. */
  function movesSince(current: Map<string, FileEntry>, listed: (folder: string, name: string) => boolean, versions: SyncedVersions): Map<FileEntry, FileEntry> {
    const before = new Set([...snapshot.values()].map((entry) => `${entry.device_folder}\u0000${entry.name}`));
    const appeared = [...current].filter(([key, entry]) => !before.has(`${entry.device_folder}\u0000${entry.name}`)
      && movable(entry) && !justExchanged(entry, key, versions)).map(([, entry]) => entry);
    if (appeared.length === 0) return new Map();
    const vanished = [...snapshot.values()].filter((entry) => !listed(entry.device_folder, entry.name) && movable(entry)
      && !deps.engine.isRecentlyProcessed(deletionKey(entry.device_folder, entry.name)));
    return findMoves(vanished, appeared);
  }

  /**
   * Offers the owner of a moved file the move, where it mirrors deletions (a move takes the old
   * copy away); when it does not move its copy, the file is sent and the old path's deletion
   * announced as usual. Without that, the file is only sent. False when nobody could be told now.
   */
  function offerMove(key: string, entry: FileEntry, from: FileEntry, partners: Partners, movedAway: Set<FileEntry>): boolean {
    const { engine } = deps;
    const owner = partners.ownerOf(entry.device_folder);
    const device = owner === undefined ? undefined : partners.online.get(owner);
    // A partner that keeps a folder index gets the change from the index exchange.
    if (owner !== undefined && engine.keepsIndex?.(owner) === true) return true;
    if (waitsForChannel(owner, partners)) return false;
    if (owner === undefined || !device || !engine.moveFile || !syncDeleteIn(recordOf(partners.settings, owner))) return sendChange(key, entry, partners);
    if (!maySendTo(recordOf(partners.settings, owner))) return false;
    const moveFile = engine.moveFile.bind(engine);
    tell(AutoSyncText.move(from.name, entry.name, device.name));
    engine.addToRecentlyProcessed(key);
    engine.addToRecentlyProcessed(deletionKey(from.device_folder, from.name));
    movedAway.add(from);
    const file: PathFile = { name: entry.name, size: entry.size, path: entry.full_path, inPartnerFolder: true };
    background(async () => {
      if (await moveFile(owner, from.name, file)) return;
      await engine.sendFile(owner, file);
      await engine.sendDeleteNotification(owner, from.name);
    }, AutoSyncText.sendFailed);
    return true;
  }

  /** Sends (or broadcasts) a new or changed file; false when nobody could be sent it now. */
  function sendChange(key: string, entry: FileEntry, partners: Partners): boolean {
    const { settings, ownerOf, online } = partners;
    const { engine } = deps;
    const file: PathFile = { name: entry.name, size: entry.size, path: entry.full_path };
    if (isSharedGroup(entry.device_folder)) {
      tell(AutoSyncText.groupFile(entry.name));
      engine.addToRecentlyProcessed(key);
      background(() => deps.broadcastToSharedGroup(file), AutoSyncText.broadcastFailed);
      return true;
    }
    const owner = ownerOf(entry.device_folder);
    const device = owner === undefined ? undefined : online.get(owner);
    if (owner !== undefined && engine.keepsIndex?.(owner) === true) return true;
    if (waitsForChannel(owner, partners)) return false;
    if (owner === undefined || !device || !maySendTo(recordOf(settings, owner))) return false;
    tell(AutoSyncText.file(entry.name, device.name));
    engine.addToRecentlyProcessed(key);
    background(() => engine.sendFile(owner, { ...file, inPartnerFolder: true }), AutoSyncText.sendFailed);
    return true;
  }

  function announceDeletion(folder: string, name: string, { settings, ownerOf, online, devices }: Partners): void {
    const { engine } = deps;
    engine.addToRecentlyProcessed(deletionKey(folder, name));
    if (isSharedGroup(folder)) {
      tell(AutoSyncText.groupDeletion(name));
      for (const device of groupDeletionTargets(devices, settings)) {
        // A member whose index takes care of it, or whose channel does not show yet whether it does.
        if (engine.keepsIndex && engine.keepsIndex(device.id) !== false) continue;
        background(() => engine.sendDeleteNotification(device.id, name, SHARED_GROUP_FOLDER), AutoSyncText.noticeFailed);
      }
      return;
    }
    const owner = ownerOf(folder);
    const device = owner === undefined ? undefined : online.get(owner);
    if (owner === undefined || !device || !syncDeleteIn(recordOf(settings, owner)) || engine.keepsIndex?.(owner) === true) return;
    tell(AutoSyncText.deletion(name, device.name));
    background(() => engine.sendDeleteNotification(owner, name), AutoSyncText.noticeFailed);
  }

  /**
   * Only online partners whose channel showed that they keep no folder index are served here:
   * with none, the step neither lists every file nor runs, and lets go of its snapshot (a tree
   * of 100,000 files would stay in the page). When one comes, its first listing counts as
   * synchronised, as at the start.
   */
  function needs(): ListingNeed {
    const { keepsIndex } = deps.engine;
    if (!keepsIndex) return 'whole';
    const paired = deps.engine.getPairedDevices();
    const served = deps.devices().some((device) => device.isOnline && paired.has(device.id) && keepsIndex.call(deps.engine, device.id) === false);
    if (served) return 'whole';
    snapshot = new Map();
    firstScan = true;
    return 'none';
  }

  return { failureText: AutoSyncText.failure, run, needs };
}

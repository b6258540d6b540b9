// Many small files of a partner's folder in one direct link. A run of small files sent one by
// one costs each of them a "meta", a "done", an acknowledgement and host calls on both sides;
// offered together as a "bundle", their bytes go host to host in one TLS link, and each side's
// page handles the run as a whole. Whatever the bundle does not deliver goes one by one over
// the channel afterwards, where every file meets the usual checks.
import { acceptedPathOf, directFrame, drawTransferId, isFileSize, isTransferId, receivedFrame, type BundleFile } from './channel-messages';
import { mayAcceptFrom, settingsOf } from '../device-settings';
import type { BundleEntry, DirectEvent, DirectLinks } from './direct-road';
import type { Hold } from './disk-room';
import { partThatWent, reportEnd } from './endings';
import { fileKey, normaliseFolder, storedPath } from './files';
import type { PartnerBook, ReceiverLinks, RecentMarks, TransferEvents } from './ports';
import { percentSteps } from './progress';
import { BUNDLE_FILE_MAX_BYTES, BUNDLE_MAX_BYTES, BUNDLE_MAX_FILES, BUNDLES_AT_ONCE, PeerLogText } from '../protocol';
import type { KeyValueStorage } from '../seams';
import { SyncedVersions, syncedVersionOf } from './synced-versions';
import { isIndexEntry, type ArrivalPlace, type Arrivals } from './agreement';

/** The files of a "bundle" when every one of them may be taken as offered; undefined otherwise. */
export function bundleFilesOf(files: unknown): BundleFile[] | undefined {
  if (!Array.isArray(files) || files.length === 0 || files.length > BUNDLE_MAX_FILES) return undefined;
  const taken: BundleFile[] = [];
  // A name twice would land once under a numbered name: such a run goes one by one.
  const names = new Set<string>();
  let total = 0;
  for (const file of files) {
    const offered = (typeof file === 'object' && file !== null ? file : {}) as Record<string, unknown>;
    const name = acceptedPathOf(offered);
    const { size } = offered;
    if (name === undefined || !isFileSize(size) || size > BUNDLE_FILE_MAX_BYTES || names.has(name)) return undefined;
    names.add(name);
    total += size;
    const { entry } = offered;
    taken.push({ name, size, ...(isIndexEntry(entry) && entry.path === name && !entry.deleted && { entry }) });
  }
  return total <= BUNDLE_MAX_BYTES ? taken : undefined;
}

/** The positions a "received" lists as not stored, when it is a list of positions of a bundle of `count` files. */
export function missingOf(missing: unknown, count: number): number[] | undefined {
  if (!Array.isArray(missing)) return undefined;
  const positions = new Set<number>();
  for (const position of missing) {
    if (!Number.isInteger(position) || position < 0 || position >= count) return undefined;
    positions.add(position);
  }
  return [...positions].sort((a, b) => a - b);
}

/** Counts by key, where a key without any is absent. */
class Counts {
  private readonly counts = new Map<string, number>();
  of(key: string): number {
    return this.counts.get(key) ?? 0;
  }
  has(key: string): boolean {
    return this.counts.has(key);
  }
  add(key: string): void {
    this.counts.set(key, this.of(key) + 1);
  }
  remove(key: string): void {
    const left = this.of(key) - 1;
    if (left > 0) this.counts.set(key, left);
    else this.counts.delete(key);
  }
}

/** What a bundle's receiver works with: the partners, the events, the links and the disk space check of incoming files. */
export interface BundleReceiverDeps {
  book: PartnerBook;
  events: TransferEvents;
  recent: RecentMarks;
  storage: KeyValueStorage;
  links: ReceiverLinks;
  direct: DirectLinks;
  /** A hold on `bytes` for files arriving into `folder` when its disks keep their margin besides them; undefined otherwise. */
  admit(folder: string, bytes: number): Promise<Hold | undefined>;
  /** Where files with an index entry land; without it they land as files without one. */
  arrivals?: Arrivals;
}

export class BundleReceiver {
  /**
   * How many bundles each partner has open: at most BUNDLES_AT_ONCE, as a sender offers the next
   * only while one link still carries files. A bundle stays open until its link ends (within the
   * link's deadlines), even when the partner's channel goes meanwhile: the files it stored then
   * still get their names recorded.
   */
  private readonly open = new Counts();
  /** Folders (normalised) that a bundle's files are landing in, with how many bundles. */
  private readonly landing = new Counts();

  constructor(private readonly deps: BundleReceiverDeps) {}

  async receive(deviceKey: string, message: Record<string, unknown>): Promise<void> {
    const bundleId = message.tempId;
    if (!isTransferId(bundleId)) return;
    const files = bundleFilesOf(message.files);
    if (!files) return this.decline(deviceKey, bundleId, 'a file may not be taken as offered');
    if (this.open.of(deviceKey) >= BUNDLES_AT_ONCE) return this.decline(deviceKey, bundleId, 'other bundles are open');
    if (!this.mayAccept(deviceKey)) return this.decline(deviceKey, bundleId, 'the partner is set to send only');
    this.open.add(deviceKey);
    try {
      await this.take(deviceKey, bundleId, files);
    } finally {
      this.open.remove(deviceKey);
    }
  }

  /**
   * Whether a bundle's files are being stored into the folder now. Its host stores them one by
   * one and tells which name each took only at the end: until then the scanner must not take
   * them for files of this computer.
   */
  isLandingIn(folder: string): boolean {
    return this.landing.has(normaliseFolder(folder));
  }

  private async take(deviceKey: string, bundleId: string, files: BundleFile[]): Promise<void> {
    const folder = this.deps.book.folderOf(deviceKey);
    const total = files.reduce((sum, file) => sum + file.size, 0);
    const startedAt = Date.now();
    const hold = await this.deps.admit(folder, total);
    if (!hold) return this.decline(deviceKey, bundleId, 'the disk lacks the space for all of them');
    try {
      await this.land(deviceKey, bundleId, folder, files, total, hold, startedAt);
    } finally {
      hold.release();
    }
  }

  /** Opens the bundle's listener and takes its files, counting each as it is stored against `hold`. */
  private async land(deviceKey: string, bundleId: string, folder: string, files: BundleFile[], total: number, hold: Hold, startedAt: number): Promise<void> {
    const { events, recent, storage, direct } = this.deps;
    const pair = await this.deps.links.pairOf?.(deviceKey);
    if (!pair) return this.decline(deviceKey, bundleId, 'the connection does not allow the direct link');
    // Fresh for each bundle: its files' temporary names start with it.
    const prefix = drawTransferId(Math.random);
    const places = await this.placesOf(deviceKey, files);
    // A file this side holds newer is answered one by one, where nothing need be written for it.
    if (places.some((place) => place?.skip)) return this.decline(deviceKey, bundleId, 'some of them are not newer than the copies here');
    const entries: BundleEntry[] = files.map(({ name, size }, index) => {
      const place = places[index];
      const replace = place ? place.replace : syncedVersionOf(storage, folder, name);
      // A place that changed before the file lands leaves it unstored: it comes again one by one and is placed anew.
      return { tempId: `${prefix}${index.toString(36)}`, deviceFolder: folder, fileName: place?.fileName ?? name, size, ...(replace && { replace }), ...(place && { exact: true }) };
    });
    // Marked before they land, so that the scanner does not offer them back.
    for (const { name, size } of files) recent.add(fileKey(folder, name, size));
    const linkId = `bundle${prefix}`;
    const progress = percentSteps(total, (percent, bytes) => events.progress(deviceKey, percent, 'receiving', { bytes, size: total, road: 'direct', run: true }), -1);
    // The host stores each file in its folder as soon as it arrived whole.
    const stored = (bytes: number) => {
      hold.wrote(bytes);
      hold.landed(bytes);
    };
    const outcome = direct.outcome(linkId, (bytes) => {
      stored(bytes);
      progress(bytes);
    });
    try {
      const invitation = await direct.host.listenBundle(linkId, pair.local, entries);
      this.answer(deviceKey, directFrame(bundleId, invitation, BUNDLES_AT_ONCE));
    } catch (error) {
      direct.forget(linkId);
      console.error(PeerLogText.directUnavailable, error);
      return this.decline(deviceKey, bundleId, 'the listener could not be opened');
    }
    progress(0);
    const landing = normaliseFolder(folder);
    this.landing.add(landing);
    try {
      const event = await outcome;
      stored(files.reduce((sum, file, index) => (typeof event.files?.[index]?.path === 'string' ? sum + file.size : sum), 0));
      await this.indexLanded(deviceKey, files, places, event);
      this.finish(deviceKey, bundleId, folder, files, event, total, startedAt);
    } finally {
      this.landing.remove(landing);
    }
  }

  /** Where each file with an index entry goes; undefined for the others. */
  private async placesOf(deviceKey: string, files: BundleFile[]): Promise<(ArrivalPlace | undefined)[]> {
    const { arrivals } = this.deps;
    const places: (ArrivalPlace | undefined)[] = [];
    for (const file of files) places.push(file.entry && arrivals ? await arrivals.place(deviceKey, undefined, file.entry) : undefined);
    return places;
  }

  /** Tells the index which versions landed where. */
  private async indexLanded(deviceKey: string, files: BundleFile[], places: (ArrivalPlace | undefined)[], event: DirectEvent): Promise<void> {
    for (const [index, file] of files.entries()) {
      const place = places[index];
      const path = event.files?.[index]?.path;
      if (!place || !file.entry || typeof path !== 'string') continue;
      await this.deps.arrivals?.landed(deviceKey, undefined, file.entry, place, storedPath(place.fileName, path));
    }
  }

  /** Records what was stored, tells the sender what was not, and shows the run as one transfer. */
  private finish(deviceKey: string, bundleId: string, folder: string, files: BundleFile[], event: DirectEvent, total: number, startedAt: number): void {
    const { events, recent, storage } = this.deps;
    if (event.type !== 'received') console.warn(PeerLogText.directFailed(`${files.length} files`, event.error ?? event.type));
    const missing: number[] = [];
    // The scanner records each new version when it first sees it; the old records go in one write.
    const versions = new SyncedVersions(storage);
    files.forEach((file, index) => {
      const path = event.files?.[index]?.path;
      if (typeof path !== 'string') return void missing.push(index);
      const storedName = storedPath(file.name, path);
      recent.add(fileKey(folder, storedName, file.size));
      versions.forget(folder, storedName);
    });
    versions.save();
    console.log(PeerLogText.bundleReceived(files.length, deviceKey, missing.length));
    events.progress(deviceKey, 100, null, { bytes: event.bytes, size: total, road: 'direct' });
    if (missing.length < files.length) {
      events.fileReceived();
      // One report for the run; the files it missed come one by one, each with its own.
      const went = partThatWent(files, missing);
      const name = storedPath(files[went.first].name, event.files?.[went.first]?.path ?? files[went.first].name);
      reportEnd(events, {
        deviceKey, partner: this.deps.book.nameOf(deviceKey), direction: 'received', name, files: went.files, size: went.size,
        road: 'direct', startedAt, endedAt: Date.now(), ending: 'done', folder,
      });
    }
    this.answer(deviceKey, receivedFrame(bundleId, missing));
  }

  private mayAccept(deviceKey: string): boolean {
    try {
      return mayAcceptFrom(settingsOf(this.deps.storage, deviceKey));
    } catch (error) {
      console.error(PeerLogText.syncModeReceiveError(deviceKey), error);
      return true;
    }
  }

  /** "Send them one by one": the files then come as single transfers, each checked on its own. */
  private decline(deviceKey: string, bundleId: string, why: string): void {
    console.warn(PeerLogText.bundleDeclined(deviceKey, why));
    this.answer(deviceKey, directFrame(bundleId));
  }

  private answer(deviceKey: string, frame: string): void {
    try {
      this.deps.links.openChannel(deviceKey)?.send(frame);
    } catch (error) {
      console.error(PeerLogText.directUnavailable, error);
    }
  }
}

/**
 * The bundle frames' taker where this host has no direct link: each bundle is declined at once
 * (a "direct" frame without a listener), and its files come one by one.
 */
export function declineEveryBundle(links: ReceiverLinks): Pick<BundleReceiver, 'receive'> {
  return {
    async receive(deviceKey, message) {
      if (!isTransferId(message.tempId)) return;
      try {
        links.openChannel(deviceKey)?.send(directFrame(message.tempId));
      } catch (error) {
        console.error(PeerLogText.directUnavailable, error);
      }
    },
  };
}

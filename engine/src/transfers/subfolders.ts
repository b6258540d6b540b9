// Files in subfolders go only to a partner that said, in its channel proof, that it takes
// relative paths. An older partner would take the last name alone and put every file of a tree
// in one folder, so such files are not sent to it at all (and it is told in the log once per
// channel); files at the top go to every partner as always.
import { inSubfolder } from './files';
import { PeerLogText } from '../protocol';
import type { DataChannelLike } from '../seams';

export class SubfolderGate {
  /** Channels whose partner was found not to take paths, and the log said so. */
  private readonly told = new WeakSet<DataChannelLike>();

  /** `understands`: whether the partner of a channel takes relative paths; none: no partner does. */
  constructor(private readonly understands_?: (channel: DataChannelLike) => boolean) {}

  /** Whether the partner of `channel` takes relative paths (and so move notices). */
  understands(channel: DataChannelLike): boolean {
    return this.understands_?.(channel) === true;
  }

  /** Whether the file at the relative path `path` may go over `channel` to `deviceKey`. */
  allows(channel: DataChannelLike, deviceKey: string, path: string): boolean {
    if (!inSubfolder(path) || this.understands(channel)) return true;
    if (!this.told.has(channel)) {
      this.told.add(channel);
      console.warn(PeerLogText.pathsNotUnderstood(deviceKey));
    }
    return false;
  }
}

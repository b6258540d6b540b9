// The receiving side of a partner's channel, composed: the file receiver, the bundle receiver
// (with the host's direct link) or the answer that declines every bundle (without it), the
// partner notices, and the router that hands each frame of a proven channel to one of them or
// to the sending side.
import type { DataChannelLike } from '../seams';
import { BundleReceiver, declineEveryBundle } from '../transfers/bundles';
import { IncomingTransfers, type IncomingDeps } from '../transfers/incoming';
import { ChannelRouter, type FrameOwners } from './channel-router';
import { PartnerNotices } from './partner-notices';
import type { SubfolderGate } from '../transfers/subfolders';
import type { Arrivals } from '../transfers/agreement';

export interface ReceivingSideDeps extends IncomingDeps {
  /** The sending side, which takes the partner's answers to its transfers. */
  sender: FrameOwners['sender'];
  /** An open channel to the partner whose key is proven (connecting when needed), for the notices sent. */
  connect(deviceKey: string): Promise<DataChannelLike>;
  /** Which partners take files in subfolders, as the sending side knows them. */
  subfolders?: SubfolderGate;
  /** Move notices and their answers; without it they are ignored. */
  moves?: FrameOwners['moves'];
  /** Takes the partners' download limits; without it they are ignored. */
  limits?: FrameOwners['limits'];
  /** The folder index exchange; without it its frames are ignored. */
  agreement?: FrameOwners['agreement'] & Arrivals;
}

export interface ReceivingSide {
  incoming: IncomingTransfers;
  /** Runs of small files that come together over one direct link; none without the host's link. */
  bundles?: BundleReceiver;
  notices: PartnerNotices;
  router: ChannelRouter;
}

export function receivingSide(deps: ReceivingSideDeps): ReceivingSide {
  const { book, events, recent, host, storage, links, direct, agreement } = deps;
  const arrivals = agreement;
  const incoming = new IncomingTransfers({ book, events, recent, host, storage, links, direct, arrivals });
  const bundles = direct && new BundleReceiver({ book, events, recent, storage, links, direct, arrivals, admit: (folder, bytes) => incoming.admitTo(folder, bytes) });
  const notices = new PartnerNotices({ book, events, recent, host, storage, connect: deps.connect, subfolders: deps.subfolders, arrivals });
  const router = new ChannelRouter(book, {
    receiver: incoming, sender: deps.sender, bundles: bundles ?? declineEveryBundle(links), notices, moves: deps.moves, limits: deps.limits, agreement,
  });
  return { incoming, bundles, notices, router };
}

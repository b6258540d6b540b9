// The channel router: every frame of a proven partner's channel comes here, in arrival order,
// and goes to its one owner. The receiving side takes the frames of the partner's transfers
// ("meta", "done", "abort" and the binary frames), the sending side the partner's answers to
// this side's transfers ("refuse", "received", "direct", "resume"); a "pause" or "cancel" goes to
// both, each of which knows only its own transfers' identifiers. The bundle receiver takes runs of small
// files, the partner notices clipboard texts and deletion notices, and the moves move notices
// and their answers. Frames of other types
// are ignored, and nothing of a partner that is not paired here goes anywhere.
import { asObject } from '../payload';
import { ChannelMessageType, PeerLogText } from '../protocol';
import type { PartnerBook } from '../transfers/ports';
import type { TransferStop } from '../transfers/progress';

type Message = Record<string, unknown>;

/** The owners of the frames, each taking its own kinds. */
export interface FrameOwners {
  receiver: {
    meta(deviceKey: string, message: Message): void;
    done(deviceKey: string, message: Message): Promise<void>;
    abort(deviceKey: string, transferId: unknown): void;
    bytes(deviceKey: string, bytes: Uint8Array): void;
    paused?(deviceKey: string, transferId: unknown): void;
    cancelled?(deviceKey: string, transferId: unknown): void;
  };
  sender: {
    refused(deviceKey: string, transferId: string, reason: string): void;
    acknowledged(deviceKey: string, transferId: string, missing?: unknown): void;
    answered(deviceKey: string, transferId: unknown, message: Message): void;
    resumed?(deviceKey: string, transferId: unknown, message: Message): void;
    stopAsked?(deviceKey: string, transferId: unknown, how: Exclude<TransferStop, 'resume'>): void;
  };
  bundles: { receive(deviceKey: string, message: Message): Promise<void> };
  notices: {
    clipboard(deviceKey: string, message: Message): void;
    deletion(deviceKey: string, message: Message): Promise<void>;
  };
  moves?: {
    receive(deviceKey: string, message: Message): Promise<void>;
    answered(deviceKey: string, message: Message): void;
  };
  /** The partner's download limit. */
  limits?: { announced(deviceKey: string, message: Message): void };
  /** The folder index exchange. */
  agreement?: {
    received(deviceKey: string, message: Message): Promise<void>;
    confirmed(deviceKey: string, message: Message): Promise<void>;
  };
}

export class ChannelRouter {
  constructor(private readonly book: Pick<PartnerBook, 'isPaired'>, private readonly owners: FrameOwners) {}

  receive(deviceKey: string, frame: unknown): void {
    if (!this.book.isPaired(deviceKey)) {
      console.error(PeerLogText.blockedNonPaired(deviceKey));
      return;
    }
    if (typeof frame === 'string') this.text(deviceKey, frame);
    else if (frame instanceof ArrayBuffer) this.owners.receiver.bytes(deviceKey, new Uint8Array(frame));
    else if (ArrayBuffer.isView(frame)) this.owners.receiver.bytes(deviceKey, new Uint8Array(frame.buffer, frame.byteOffset, frame.byteLength));
  }

  private text(deviceKey: string, frame: string): void {
    const { receiver, sender, bundles, notices } = this.owners;
    try {
      const message = asObject(JSON.parse(frame));
      switch (message.type) {
        case ChannelMessageType.meta:
          return receiver.meta(deviceKey, message);
        case ChannelMessageType.done:
          return void receiver.done(deviceKey, message);
        case ChannelMessageType.abort:
          return receiver.abort(deviceKey, message.tempId);
        case ChannelMessageType.direct:
          return sender.answered(deviceKey, message.tempId, message);
        case ChannelMessageType.resume:
          return sender.resumed?.(deviceKey, message.tempId, message);
        case ChannelMessageType.pause:
          receiver.paused?.(deviceKey, message.tempId);
          return sender.stopAsked?.(deviceKey, message.tempId, 'pause');
        case ChannelMessageType.cancel:
          receiver.cancelled?.(deviceKey, message.tempId);
          return sender.stopAsked?.(deviceKey, message.tempId, 'cancel');
        case ChannelMessageType.received:
          if (typeof message.tempId === 'string') sender.acknowledged(deviceKey, message.tempId, message.missing);
          return;
        case ChannelMessageType.refuse:
          if (typeof message.tempId === 'string' && typeof message.reason === 'string') sender.refused(deviceKey, message.tempId, message.reason);
          return;
        case ChannelMessageType.bundle:
          return void bundles.receive(deviceKey, message);
        case ChannelMessageType.clipboardSync:
          return notices.clipboard(deviceKey, message);
        case ChannelMessageType.deleteFile:
          return void notices.deletion(deviceKey, message);
        case ChannelMessageType.moveFile:
          return void this.owners.moves?.receive(deviceKey, message);
        case ChannelMessageType.moved:
          return this.owners.moves?.answered(deviceKey, message);
        case ChannelMessageType.limits:
          return this.owners.limits?.announced(deviceKey, message);
        case ChannelMessageType.index:
          return void this.owners.agreement?.received(deviceKey, message);
        case ChannelMessageType.indexOk:
          return void this.owners.agreement?.confirmed(deviceKey, message);
      }
    } catch (error) {
      console.error(PeerLogText.textPacketError(deviceKey), error);
    }
  }
}

// How far a transfer is, as the application is told: its type, its road, its byte counts, and
// percentages reported only when they change (the application redraws on every report).

export type TransferType = 'sending' | 'receiving' | null;
/** What a person may do to a transfer in flight, on either side. */
export type TransferStop = 'pause' | 'resume' | 'cancel';
/**
 * The way a transfer's bytes take: the data channel through the page, that channel through a
 * relay (its connection's selected pair is relayed), or the hosts' direct link.
 */
export type TransferRoad = 'channel' | 'relay' | 'direct';
/** How far a file's transfer is, with its start, its rises and its end (`bytes` = `size` at the end); the channel when `road` is absent. */
export interface TransferDetail {
  bytes: number;
  size: number;
  road?: TransferRoad;
  /** The partner went away: the transfer waits for it, and goes on from `bytes` when it is back. */
  paused?: boolean;
  /** A run of small files going as one over the direct link: it cannot be paused or cancelled. */
  run?: boolean;
  /** Paused by a person, here or at the partner: it waits for Resume. */
  held?: boolean;
  /** A resumed transfer: the bytes it found at the receiver and goes on from. */
  resumedFrom?: number;
}
/**
 * The partner's word on a file sent from a path once its bytes went out: `stored` when it kept
 * the file, false when it refused it after all (a checksum that did not match, no room).
 */
export type DeliveryCallback = (deviceKey: string, path: string, stored: boolean) => void;

export type ProgressCallback = (deviceKey: string, percent: number, type: TransferType, detail?: TransferDetail) => void;

/** A running transfer's percentage: below 100 until its end is reported on its own. */
export const percentOf = (bytes: number, size: number): number => Math.min(99, Math.round((bytes * 100) / size));

/**
 * A progress callback that passes a byte count on as a percentage of `size` only when the
 * percentage changed since the last one passed (`from` at first).
 */
export function percentSteps(size: number, report: (percent: number, bytes: number) => void, from = 0): (bytes: number) => void {
  let reported = from;
  return (bytes) => {
    const percent = size === 0 ? 0 : percentOf(bytes, size);
    if (percent !== reported) report((reported = percent), bytes);
  };
}

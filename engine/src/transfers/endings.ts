// How each transfer ended, as the application's history keeps it: one report per file sent or
// received, and one per run of small files that went together over one direct link. Built
// here so that the places where transfers end need only one small call.
import type { TransferRoad } from './progress';

/**
 * done: in place (received) or every byte sent; failed: broken off or damaged; refused: one side
 * would not take it (no room, a name it may not take); cancelled: a person stopped it;
 * interrupted: the connection to the partner went away meanwhile.
 */
export type TransferEnding = 'done' | 'failed' | 'refused' | 'cancelled' | 'interrupted';

export interface TransferEnd {
  deviceKey: string;
  /** The partner's name when it ended. */
  partner: string;
  direction: 'sent' | 'received';
  /** The file's relative path in the folder (the name it was stored under, once received). */
  name: string;
  /** A run of files that went as one: how many went (its first is `name`). */
  files?: number;
  /** Bytes of the file (or of the run). */
  size: number;
  road: TransferRoad;
  /** Milliseconds since 1970. */
  startedAt: number;
  endedAt: number;
  ending: TransferEnding;
  /** Received: the folder it was stored in. */
  folder?: string;
}

export type TransferEndCallback = (end: TransferEnd) => void;

/** What an end names of the partner (the transfers' partner book). */
interface Names {
  nameOf(deviceKey: string): string;
  folderOf(deviceKey: string): string;
}

/** Where ends are reported: the transfers' event sink. */
interface EndSink {
  ended: TransferEndCallback;
}

/** The part of a run of files that went: its first file's position, how many, and their bytes. */
export function partThatWent(files: readonly { size: number }[], missing: readonly number[]): { first: number; files: number; size: number } {
  const went = files.map((_, index) => index).filter((index) => !missing.includes(index));
  return { first: went[0] ?? -1, files: went.length, size: went.reduce((sum, index) => sum + files[index].size, 0) };
}

/** Reports an end; a listener's failure does not reach the transfer. */
export function reportEnd(events: EndSink, end: TransferEnd): void {
  try {
    events.ended(end);
  } catch (error) {
    console.error('The transfer history listener failed', error);
  }
}

/** What the receiving side knows of a file when it ends. */
interface Received {
  senderId: string;
  fileName: string;
  fileSize: number;
  startedAt: number;
  direct?: unknown;
  targetFolder?: string;
}

/** The end of a received file, named as it was stored (`name`) when given. */
export function receivedEnd(book: Names, record: Received, ending: TransferEnding, endedAt: number, name = record.fileName): TransferEnd {
  return {
    deviceKey: record.senderId, partner: book.nameOf(record.senderId), direction: 'received', name, size: record.fileSize,
    road: record.direct ? 'direct' : 'channel', startedAt: record.startedAt, endedAt, ending, folder: record.targetFolder ?? book.folderOf(record.senderId),
  };
}

/**
 * The clock of one transfer that this side sends: the returned function reports its end the
 * first time it is called, and does nothing after. A run of files tells which went first, how many went, and their bytes.
 */
export function sendClock(events: EndSink, book: Names, now: () => number, deviceKey: string, name: string, size: number): (ending: TransferEnding, road: TransferRoad, run?: { name: string; files: number; size: number }) => void {
  const startedAt = now();
  let told = false;
  return (ending, road, run) => {
    if (told) return;
    told = true;
    reportEnd(events, { deviceKey, partner: book.nameOf(deviceKey), direction: 'sent', name, size, ...run, road, startedAt, endedAt: now(), ending });
  };
}

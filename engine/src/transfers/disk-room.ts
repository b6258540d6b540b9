// The room incoming files take on this computer's disks. A file is let in only while the file
// systems it takes room on keep FREE_SPACE_MARGIN free besides everything let in before it, and
// it holds its bytes there until its transfer ends, whatever folder it goes to: device folders,
// custom folders (possibly on another disk) and the shared group that lie on one file system
// share one account. The host's readings are asked for at most once a second per folder; bytes
// written since a reading was asked count against it until a newer one reflects them.
import type { Disk, FolderRoom } from '../host/commands';
import { FREE_SPACE_MARGIN, FREE_SPACE_REUSE_MS } from '../protocol';

function isDisk(value: unknown): value is Disk {
  const { disk, free } = (typeof value === 'object' && value !== null ? value : {}) as Record<string, unknown>;
  return typeof disk === 'string' && disk !== '' && typeof free === 'number' && Number.isFinite(free);
}

/** The host's answer when it is one; undefined for anything else (an older host, a failure). */
export function folderRoomOf(answer: unknown): FolderRoom | undefined {
  const { temp, folder } = (typeof answer === 'object' && answer !== null ? answer : {}) as Record<string, unknown>;
  return isDisk(temp) && isDisk(folder) ? { temp, folder } : undefined;
}

/**
 * An admitted file's bytes on the disks, from its admission until its transfer ends. What is
 * written moves out of it as it is written: a later reading of the disk already shows it.
 */
export class Hold {
  /** Bytes stored in the temporary folder so far, and moved into the folder's file system. */
  private stored = 0;
  private moved = 0;
  private released = false;

  constructor(
    private readonly room: DiskRoom,
    /** Undefined when the disks could not be learnt: the file was let in without counting it. */
    readonly disks: { temp: string; folder: string } | undefined,
    readonly size: number,
  ) {}

  /** `bytes` of the file (in all) are now in its temporary file. */
  wrote(bytes: number): void {
    const now = Math.min(this.size, Math.max(this.stored, bytes));
    if (this.disks) this.room.spent(this.disks.temp, now - this.stored);
    this.stored = now;
  }

  /**
   * `bytes` of the file (in all) now lie in the folder: on another file system than the
   * temporary folder's, they take room there only now.
   */
  landed(bytes: number): void {
    const now = Math.min(this.size, Math.max(this.moved, bytes));
    if (this.disks && this.disks.folder !== this.disks.temp) this.room.spent(this.disks.folder, now - this.moved);
    this.moved = now;
  }

  /** The transfer is over (stored, refused, failed, aborted or dropped): its unwritten rest is free again. */
  release(): void {
    if (this.released) return;
    this.released = true;
    this.room.drop(this);
  }

  /** Bytes of it still to come onto `disk`. */
  remainingOn(disk: string): number {
    if (!this.disks) return 0;
    let remaining = 0;
    if (this.disks.temp === disk) remaining += this.size - this.stored;
    if (this.disks.folder === disk && this.disks.folder !== this.disks.temp) remaining += this.size - this.moved;
    return remaining;
  }
}

/** A question to the host about a folder's room: when and in which order it was asked, and what had been written by then. */
export interface Question {
  at: number;
  answer: Promise<unknown>;
  order: number;
  writtenAtAsk: Map<string, number>;
}

/** The latest reading of one disk, and the bytes written to it (by this account's count) when it was asked for. */
interface Reading {
  free: number;
  writtenAtAsk: number;
  order: number;
}

export class DiskRoom {
  private readonly holds = new Set<Hold>();
  /** Bytes written to each disk by the held files, ever: a reading is worth its free space less what came since. */
  private readonly written = new Map<string, number>();
  private readonly readings = new Map<string, Reading>();
  /** Each folder's last question to the host, reused for FREE_SPACE_REUSE_MS. */
  private readonly asked = new Map<string, Question>();
  private asks = 0;

  constructor(
    private readonly ask: (folder: string) => Promise<unknown>,
    private readonly now: () => number,
    private readonly onError: (error: unknown) => void = () => {},
  ) {}

  /**
   * A hold on `bytes` for a file arriving into `folder` when every disk it takes room on keeps
   * the margin besides them and everything held; undefined when one does not. When the disks
   * cannot be learnt the file is let in: the check guards against filling the disk, and a
   * failed write still ends the transfer.
   */
  async admitTo(folder: string, bytes: number): Promise<Hold | undefined> {
    const question = this.question(folder);
    let answer: unknown;
    try {
      answer = await question.answer;
    } catch (error) {
      this.onError(error);
    }
    return this.admit(question, answer, bytes);
  }

  /** The host's room answer for `folder`, asked again only after FREE_SPACE_REUSE_MS. */
  question(folder: string): Question {
    const now = this.now();
    const known = this.asked.get(folder);
    if (known && now - known.at < FREE_SPACE_REUSE_MS && now >= known.at) return known;
    let answer: Promise<unknown>;
    try {
      answer = this.ask(folder);
    } catch (error) {
      answer = Promise.reject(error);
    }
    // Written before the question: a reading shows at least these bytes as taken.
    const question = { at: now, answer, order: ++this.asks, writtenAtAsk: new Map(this.written) };
    this.asked.set(folder, question);
    return question;
  }

  /** admitTo, once the question's `answer` has come (undefined when it failed). */
  admit(question: Question, answer: unknown, bytes: number): Hold | undefined {
    const room = folderRoomOf(answer);
    if (!room) return this.hold(undefined, bytes);
    for (const { disk, free } of [room.temp, room.folder]) this.read(disk, { free, writtenAtAsk: question.writtenAtAsk.get(disk) ?? 0, order: question.order });
    const disks = { temp: room.temp.disk, folder: room.folder.disk };
    for (const disk of new Set([disks.temp, disks.folder])) {
      if (this.left(disk) <= bytes + FREE_SPACE_MARGIN) return undefined;
    }
    return this.hold(disks, bytes);
  }

  /** Called by a hold: `bytes` more were written to `disk`. */
  spent(disk: string, bytes: number): void {
    if (bytes > 0) this.written.set(disk, (this.written.get(disk) ?? 0) + bytes);
  }

  /** Called by a hold when its transfer ends. */
  drop(hold: Hold): void {
    this.holds.delete(hold);
  }

  private hold(disks: Hold['disks'], bytes: number): Hold {
    const hold = new Hold(this, disks, bytes);
    this.holds.add(hold);
    return hold;
  }

  /** What the latest reading of `disk` leaves for one more file. */
  private left(disk: string): number {
    const reading = this.readings.get(disk);
    if (!reading) return Infinity;
    let left = reading.free - ((this.written.get(disk) ?? 0) - reading.writtenAtAsk);
    for (const hold of this.holds) left -= hold.remainingOn(disk);
    return left;
  }

  /** Keeps a disk's reading unless one asked for later is already there. */
  private read(disk: string, reading: Reading): void {
    const kept = this.readings.get(disk);
    if (!kept || kept.order < reading.order) this.readings.set(disk, reading);
  }
}

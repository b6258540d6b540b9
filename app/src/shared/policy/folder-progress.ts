// The count of a folder going to a device: how many of its files went and how many of its
// bytes, the file going now counted by the bytes reported of it so far.
import type { PathFile } from '@engine';

export interface FolderReading {
  files: number;
  filesDone: number;
  bytes: number;
  bytesDone: number;
}

export class FolderProgress {
  private filesDone = 0;
  private bytesOfDone = 0;
  /** Bytes reported of the file going now. */
  private current = 0;
  readonly files: number;
  readonly bytes: number;

  constructor(files: readonly Pick<PathFile, 'size'>[]) {
    this.files = files.length;
    this.bytes = files.reduce((sum, file) => sum + file.size, 0);
  }

  /** A report of the file going now: `bytes` of it went. */
  report(bytes: number): void {
    this.current = Math.max(0, bytes);
  }

  /** A file of the folder went (stored or not): all of its bytes count, whatever was reported. */
  fileDone(size: number): void {
    this.filesDone = Math.min(this.files, this.filesDone + 1);
    this.bytesOfDone += size;
    this.current = 0;
  }

  reading(): FolderReading {
    // Reports of another send to the same device cannot push the count past the folder.
    const bytesDone = Math.min(this.bytes, this.bytesOfDone + this.current);
    return { files: this.files, filesDone: this.filesDone, bytes: this.bytes, bytesDone };
  }
}

/** The share of the folder's bytes that went, 0 to 100; by files for a folder of empty files. */
export function folderPercent(reading: FolderReading): number {
  if (reading.bytes > 0) return (reading.bytesDone * 100) / reading.bytes;
  return reading.files > 0 ? (reading.filesDone * 100) / reading.files : 0;
}

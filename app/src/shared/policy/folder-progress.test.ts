import { describe, expect, it } from 'vitest';
import { FolderProgress, folderPercent } from './folder-progress';

const sizes = (...list: number[]) => list.map((size) => ({ size }));

describe('a folder going to a device', () => {
  it('counts the files that went and their bytes, the file going now by its reports', () => {
    const run = new FolderProgress(sizes(100, 300, 600));
    expect(run.reading()).toEqual({ files: 3, filesDone: 0, bytes: 1000, bytesDone: 0 });
    run.report(40);
    expect(run.reading()).toMatchObject({ filesDone: 0, bytesDone: 40 });
    run.fileDone(100);
    run.report(150);
    expect(run.reading()).toMatchObject({ filesDone: 1, bytesDone: 250 });
    expect(folderPercent(run.reading())).toBe(25);
    // A file whose send failed counts as gone, all of its bytes, whatever its reports said.
    run.fileDone(300);
    run.fileDone(600);
    expect(run.reading()).toEqual({ files: 3, filesDone: 3, bytes: 1000, bytesDone: 1000 });
    expect(folderPercent(run.reading())).toBe(100);
  });

  it('never counts past the folder, even with reports of another send to the device', () => {
    const run = new FolderProgress(sizes(10, 10));
    run.fileDone(10);
    run.report(5_000);
    expect(run.reading()).toMatchObject({ filesDone: 1, bytesDone: 20 });
    run.fileDone(10);
    run.fileDone(10);
    expect(run.reading().filesDone).toBe(2);
  });

  it('counts by files a folder of empty files, and reads 0 for an empty folder', () => {
    const run = new FolderProgress(sizes(0, 0, 0, 0));
    run.fileDone(0);
    expect(folderPercent(run.reading())).toBe(25);
    expect(folderPercent(new FolderProgress([]).reading())).toBe(0);
  });
});

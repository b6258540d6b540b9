import { describe, expect, it } from 'vitest';
import { MAX_FOLDER_NAME_BYTES, partnerFolderNames } from './device-folder';

const bytes = (text: string) => new TextEncoder().encode(text).length;
const arabic128 = 'ع'.repeat(128); // 256 bytes in UTF-8

describe('the default folders of partners', () => {
  it.each([
    ['a plain name keeps it', [['HW1', 'Office PC']], 'HW1', 'Office-PC'],
    ['Arabic letters are kept', [['HW1', 'مكتب']], 'HW1', 'مكتب'],
    ['no name: the device key', [['HW1', '']], 'HW1', 'HW1'],
    ['SharedGroup is the program\'s own', [['HW1', 'SharedGroup']], 'HW1', 'SharedGroup (HW1)'],
    ['so is Updates, in any case', [['HW1', 'UPDATES']], 'HW1', 'UPDATES (HW1)'],
    ['.versions becomes -versions by the character rule', [['HW1', '.versions']], 'HW1', '-versions'],
    ['the first of two alike keeps the name', [['HW1', 'Laptop'], ['HW2', 'Laptop']], 'HW1', 'Laptop'],
    ['the second of two alike gets its key', [['HW1', 'Laptop'], ['HW2', 'Laptop']], 'HW2', 'Laptop (HW2)'],
    ['alike without regard to case', [['HW1', 'laptop'], ['HW2', 'LAPTOP']], 'HW2', 'LAPTOP (HW2)'],
    ['names that only become alike', [['HW1', 'Desk PC'], ['HW2', 'Desk.PC']], 'HW2', 'Desk-PC (HW2)'],
    ['a key from the wire goes through the character rule', [['HW1', 'x'], ['../..', 'x']], '../..', 'x (-----)'],
    ['a name of 255 bytes fits', [['HW1', 'a'.repeat(255)]], 'HW1', 'a'.repeat(255)],
  ] as [string, [string, string][], string, string][])('%s', (_, paired, key, folder) => {
    expect(partnerFolderNames(new Map(paired)).get(key)).toBe(folder);
  });

  it('cuts a name that is too long on a character boundary, with a suffix that keeps two such names apart', () => {
    const folders = partnerFolderNames(new Map([
      ['HW1', arabic128],
      ['HW2', `${arabic128}ب`], // the same start: the cut alone would make them alike
      ['HW3', arabic128], // alike with the first
      ['HW4', 'a'.repeat(300)],
    ]));
    const names = [...folders.values()];
    expect(new Set(names.map((name) => name.toLowerCase())).size).toBe(4);
    for (const name of names) {
      expect(bytes(name)).toBeLessThanOrEqual(MAX_FOLDER_NAME_BYTES);
      expect(name).not.toContain('\uFFFD');
    }
    expect(folders.get('HW1')).toMatch(/^ع{123}-[0-9a-f]{8}$/);
    expect(folders.get('HW3')).toMatch(/^ع{120}-[0-9a-f]{8} \(HW3\)$/);
    expect(folders.get('HW4')).toMatch(/^a{246}-[0-9a-f]{8}$/);
  });
});

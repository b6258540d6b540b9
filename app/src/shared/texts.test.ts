import { describe, expect, it } from 'vitest';
import { fill, texts, type TextKey } from './texts';

const PLACEHOLDERS: Partial<Record<TextKey, string[]>> = {
  unpairConfirm: ['name'], incomingPairDesc: ['name'], pairAcceptToast: ['name'], pairDeclineToast: ['name'],
  pairOfflineToast: ['name'], deviceFiles: ['name'], deleteConfirm: ['name'], responsiblePersonLabel: ['name'],
  autoRepairDesc: ['name', 'hardwareId'], updateAvailableDesc: ['version'], clipboardToastReceived: ['device'],
  clipboardTooLargeReceived: ['device'], waitingPairDesc: ['target'], waitsForBoth: ['target'], waitsForConfirm: ['target'],
  waitsForAcceptance: ['target'], thisComputer: ['name', 'code'], typeThisCode: ['code'], installFailed: ['error'], openFileFailed: ['error'],
  minutesAgo: ['minutes'], hoursAgo: ['hours'], sentTo: ['device'], timeLeft: ['time'], localNetworkMany: ['n'], pickDeviceMessage: ['count'],
  folderFiles: ['count'], folderProgress: ['done', 'total'], folderBytes: ['done', 'total'],
  transferPaused: ['name'], resumingFrom: ['percent'], transferSentTo: ['name'], transferReceivedFrom: ['name'], transferFiles: ['n'], transferLimited: ['rate'],
};

describe('the texts table', () => {
  it('has the same keys in the same order in both languages, every text written', () => {
    expect(Object.keys(texts.ar)).toEqual(Object.keys(texts.en));
    for (const record of [texts.ar, texts.en]) {
      for (const value of Object.values(record)) expect(value.trim()).not.toBe('');
    }
  });

  it('holds each placeholder exactly once where it belongs, and nowhere else', () => {
    for (const language of ['ar', 'en'] as const) {
      for (const [key, text] of Object.entries(texts[language]) as [TextKey, string][]) {
        const found = [...text.matchAll(/\{(\w+)\}/g)].map((match) => match[1]).sort();
        expect(found, `${language}.${key}`).toEqual([...(PLACEHOLDERS[key] ?? [])].sort());
      }
    }
  });

  it('writes Arabic in the Arabic record beyond the kept English terms', () => {
    const arabic = /[\u0600-\u06FF]/;
    for (const [key, text] of Object.entries(texts.ar)) expect(arabic.test(text), key).toBe(true);
  });
});

describe('filling placeholders', () => {
  it.each([
    ['en', 'Office-PC', 'Are you sure you want to unpair Office-PC?'],
    ['ar', 'Office-PC', 'هل أنت متأكد من إلغاء اقتران جهاز Office-PC؟'],
    ['en', 'Ali $& {name}', 'Are you sure you want to unpair Ali $& {name}?'],
  ] as const)('%s unpairConfirm with %j', (language, name, expected) => {
    expect(fill(texts[language].unpairConfirm, 'name', name)).toBe(expected);
  });

  it('shows the name and the hardware identifier in the re-approval text in both languages', () => {
    for (const language of ['ar', 'en'] as const) {
      const text = fill(fill(texts[language].autoRepairDesc, 'name', 'Front Desk'), 'hardwareId', 'H9X2Y7');
      expect(text).toMatch(/Front Desk.*H9X2Y7/);
      expect(text).not.toMatch(/[{}]/);
    }
  });
});

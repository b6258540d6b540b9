import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { RESUME_BLOCK_BYTES, StorageKey } from '../protocol';
import { pattern, twoComputers, type Computer } from '../testing/peer-rig';
import type { FakeDataChannel } from '../testing/fake-rtc';

beforeEach(() => {
  vi.spyOn(console, 'log').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
});

afterEach(() => vi.restoreAllMocks());

const until = (check: () => unknown, timeout = 8000) => vi.waitFor(() => expect(check()).toBeTruthy(), { timeout, interval: 5 });
const channelOf = (side: Computer, partnerKey: string) => side.links.dataChannels.get(partnerKey)!.channel as FakeDataChannel;
const SIZE = 3 * RESUME_BLOCK_BYTES + 12345;
const unfinishedOf = (side: Computer) => JSON.parse(side.storage.getItem(StorageKey.unfinishedSends) ?? '{}');

/**
 * A sends a file of three blocks and a piece to B; B's end of the channel closes after A has
 * read past `cutAt`, as when B's program stops. Resolves when A's transfer is over.
 */
async function interrupted(cutAt = 2.5 * RESUME_BLOCK_BYTES) {
  const computers = await twoComputers();
  const { a, b } = computers;
  const content = pattern(SIZE, 5);
  a.disk.sources.set('/home/a/film.mkv', content);
  a.disk.modified.set('/home/a/film.mkv', 1700000000);
  // A's queue fills up past `cutAt`, as it would toward a receiver that no longer reads; once B
  // has recorded a block of what came, B's end closes.
  a.disk.afterRead = (offset) => {
    if (offset >= cutAt) channelOf(a, 'HWBBBB').bufferedAmount = 9 * 1024 * 1024;
  };
  const sending = a.engine.sendFile('HWBBBB', { name: 'film.mkv', size: SIZE, path: '/home/a/film.mkv', inPartnerFolder: true });
  await until(() => [...b.disk.partials.values()].some((partial) => partial.recorded >= 2 * RESUME_BLOCK_BYTES));
  channelOf(b, 'HWAAAA').close();
  await sending;
  a.disk.afterRead = undefined;
  return { ...computers, content };
}

/** The frames A sent on its channel to B after its last "meta": the text frames and the bytes. */
function lastOffer(a: Computer) {
  const channel = channelOf(a, 'HWBBBB');
  const metas = channel.sentMessages.filter((frame) => frame.type === 'meta');
  return { meta: metas.at(-1)!, bytes: channel.sentBinaryLengths.reduce((total, length) => total + length, 0) };
}

describe('a transfer cut by the receiver going away', () => {
  it('is paused on both sides, keeps the partial, and goes on from the verified blocks when the partner is back', async () => {
    const { a, b, content } = await interrupted();
    // Paused, not failed: no error, the card says it goes on later, and the file is still to send.
    expect(a.errors).toEqual([]);
    expect(a.details.at(-1)).toMatchObject({ paused: true, size: SIZE });
    expect(a.progress.at(-1)?.[2]).toBe('sending');
    expect(unfinishedOf(a)).toEqual({ HWBBBB: [{ path: '/home/a/film.mkv', name: 'film.mkv', size: SIZE }] });
    await until(() => b.details.some((detail) => detail?.paused));
    expect(b.disk.callsOf('delete_temp_file')).toEqual([]);
    const [kept] = [...b.disk.partials.values()];
    expect(kept.recorded).toBeGreaterThan(0);

    // Back: the partner's channel opens again, and the file is offered anew.
    await a.engine.sendClipboardText('HWBBBB', 'back');
    await until(() => b.disk.landed.has('Desk-PC/film.mkv'));
    expect(Buffer.compare(b.disk.landed.get('Desk-PC/film.mkv')!, content)).toBe(0);
    const { meta, bytes } = lastOffer(a);
    expect(meta).toMatchObject({ name: 'film.mkv', size: SIZE, modified: 1700000000, resume: 1 });
    const answer = channelOf(b, 'HWAAAA').sentMessages.find((frame) => frame.type === 'resume' && frame.tempId === meta.tempId);
    expect(answer?.offset).toBe(kept.recorded);
    // Only the rest crossed the new channel.
    expect(bytes).toBe(SIZE - kept.recorded);
    expect(b.details.some((detail) => detail?.resumedFrom === kept.recorded)).toBe(true);
    await until(() => Object.keys(unfinishedOf(a)).length === 0);
    expect([...b.disk.landed.keys()]).toEqual(['Desk-PC/film.mkv']);
  });

  it.each([
    ['changed in size', (bytes: Uint8Array) => ({ content: pattern(bytes.length + 1, 9), modified: 1700000000 })],
    ['changed in time', (bytes: Uint8Array) => ({ content: pattern(bytes.length, 9), modified: 1700000001 })],
  ])('a file %s while the partner is away arrives whole and equal', async (_, change) => {
    const { a, b, content } = await interrupted();
    const changed = change(content);
    a.disk.sources.set('/home/a/film.mkv', changed.content);
    a.disk.modified.set('/home/a/film.mkv', changed.modified);
    await a.engine.sendClipboardText('HWBBBB', 'back');
    await until(() => b.disk.landed.has('Desk-PC/film.mkv'));
    expect(Buffer.compare(b.disk.landed.get('Desk-PC/film.mkv')!, changed.content)).toBe(0);
    const { meta, bytes } = lastOffer(a);
    expect(channelOf(b, 'HWAAAA').sentMessages.find((frame) => frame.type === 'resume' && frame.tempId === meta.tempId)?.offset).toBe(0);
    expect(bytes).toBe(changed.content.length);
  });

  it('a file deleted while the partner is away leaves the list and is not offered', async () => {
    const { a, b } = await interrupted();
    a.disk.sources.delete('/home/a/film.mkv');
    await a.engine.sendClipboardText('HWBBBB', 'back');
    await until(() => Object.keys(unfinishedOf(a)).length === 0);
    await b.engine.sendClipboardText('HWAAAA', 'barrier');
    await until(() => a.clipboard.length > 0);
    expect(channelOf(a, 'HWBBBB').sentMessages.filter((frame) => frame.type === 'meta')).toEqual([]);
  });
});

describe('a sender that starts again', () => {
  it('offers the files its partner has not confirmed as soon as the partner is there', async () => {
    const unfinished = { HWBBBB: [{ path: '/home/a/film.mkv', name: 'film.mkv', size: SIZE }] };
    const { a, b } = await twoComputers({ a: { [StorageKey.unfinishedSends]: JSON.stringify(unfinished) } });
    const content = pattern(SIZE, 3);
    a.disk.sources.set('/home/a/film.mkv', content);
    await a.engine.sendClipboardText('HWBBBB', 'hello');
    await until(() => b.disk.landed.has('Desk-PC/film.mkv'));
    expect(Buffer.compare(b.disk.landed.get('Desk-PC/film.mkv')!, content)).toBe(0);
    await until(() => Object.keys(unfinishedOf(a)).length === 0);
  });
});

describe('a file below one block', () => {
  it('is offered as before: no stamp asked for, no offer to resume, nothing remembered', async () => {
    const { a, b } = await twoComputers();
    a.disk.sources.set('/small.bin', pattern(RESUME_BLOCK_BYTES - 1));
    await a.engine.sendFile('HWBBBB', { name: 'small.bin', size: RESUME_BLOCK_BYTES - 1, path: '/small.bin', inPartnerFolder: true });
    await until(() => b.filesReceived === 1);
    const meta = channelOf(a, 'HWBBBB').sentMessages.find((frame) => frame.type === 'meta');
    expect(meta).not.toHaveProperty('resume');
    expect(a.disk.callsOf('get_file_stamp')).toEqual([]);
    expect(b.disk.callsOf('open_partial')).toEqual([]);
    expect(unfinishedOf(a)).toEqual({});
  });
});

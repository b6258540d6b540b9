import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { RESUME_BLOCK_BYTES, StorageKey } from '../protocol';
import { pattern, twoComputers, type Computer } from '../testing/peer-rig';
import type { FakeDataChannel } from '../testing/fake-rtc';
import type { TransferEnd } from './endings';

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

const FILM = { name: 'film.mkv', size: SIZE, path: '/home/a/film.mkv', inPartnerFolder: true };

/**
 * A sends B a file of three blocks and a piece; A's reads stall once past `holdAt`, until the
 * test lets them go, so that the transfer is surely in flight when a person stops it.
 */
async function inFlight(holdAt = 2 * RESUME_BLOCK_BYTES) {
  const computers = await twoComputers();
  const { a, b } = computers;
  const content = pattern(SIZE, 7);
  a.disk.sources.set(FILM.path, content);
  a.disk.modified.set(FILM.path, 1700000000);
  const ends = { a: [] as TransferEnd[], b: [] as TransferEnd[] };
  a.engine.onTransferEnded = (end) => ends.a.push(end);
  b.engine.onTransferEnded = (end) => ends.b.push(end);
  let release = () => {};
  const held = new Promise<void>((resolve) => (release = resolve));
  const read = a.disk.host.readFileChunk;
  a.disk.host.readFileChunk = async (path, offset, length, into) => {
    if (offset >= holdAt) await held;
    return read(path, offset, length, into);
  };
  const sending = a.engine.sendFile('HWBBBB', FILM);
  await until(() => [...b.disk.partials.values()].some((partial) => partial.recorded >= RESUME_BLOCK_BYTES));
  // Lets the reads go on once the frames sent meanwhile (a stop asked by the receiver) have arrived.
  const go = async () => {
    await new Promise((resolve) => setTimeout(resolve, 20));
    release();
  };
  return { ...computers, content, ends, sending, release: go };
}

const framesOf = (side: Computer, partnerKey: string, type: string) => channelOf(side, partnerKey).sentMessages.filter((frame) => frame.type === type);

describe('a person stops a transfer in flight', () => {
  it.each([
    ['sender', (a: Computer) => a.engine.stopTransfer('HWBBBB', 'sending', 'cancel')],
    ['receiver', (_: Computer, b: Computer) => b.engine.stopTransfer('HWAAAA', 'receiving', 'cancel')],
  ])('cancelled by the %s: the partial, its record and the file to send again are gone, both histories say cancelled', async (_, cancel) => {
    const { a, b, ends, sending, release } = await inFlight();
    expect(cancel(a, b)).toBe(true);
    await release();
    await sending;
    await until(() => b.disk.callsOf('delete_temp_file').length > 0 && ends.a.length > 0 && ends.b.length > 0);
    expect(b.disk.partials.size).toBe(0);
    expect(b.disk.temps.size).toBe(0);
    expect(unfinishedOf(a)).toEqual({});
    expect(ends.a).toEqual([expect.objectContaining({ direction: 'sent', name: 'film.mkv', ending: 'cancelled' })]);
    expect(ends.b).toEqual([expect.objectContaining({ direction: 'received', name: 'film.mkv', ending: 'cancelled' })]);
    // Nothing lands, no "done" went, neither side shows an error, and the partner comes back to nothing.
    expect(framesOf(a, 'HWBBBB', 'done')).toEqual([]);
    await a.engine.sendClipboardText('HWBBBB', 'back');
    await until(() => b.clipboard.length > 0);
    expect(b.disk.landed.size).toBe(0);
    expect(framesOf(a, 'HWBBBB', 'meta')).toHaveLength(1);
    expect([...a.errors, ...b.errors]).toEqual([]);
  });

  it.each([
    ['sender', (a: Computer) => a.engine.stopTransfer('HWBBBB', 'sending', 'pause'), (a: Computer) => a.engine.stopTransfer('HWBBBB', 'sending', 'resume')],
    ['receiver', (_: Computer, b: Computer) => b.engine.stopTransfer('HWAAAA', 'receiving', 'pause'), (_: Computer, b: Computer) => b.engine.stopTransfer('HWAAAA', 'receiving', 'resume')],
  ])('paused by the %s: both cards say paused, nothing is offered until Resume, which goes on from the verified blocks', async (_, pause, resume) => {
    const { a, b, content, ends, sending, release } = await inFlight();
    expect(pause(a, b)).toBe(true);
    await release();
    await sending;
    await until(() => b.details.some((detail) => detail?.held));
    expect(a.details.at(-1)).toMatchObject({ paused: true, held: true, size: SIZE });
    const [kept] = [...b.disk.partials.values()];
    expect(kept.recorded).toBeGreaterThan(0);
    expect(b.disk.callsOf('delete_temp_file')).toEqual([]);
    expect(unfinishedOf(a).HWBBBB).toEqual([expect.objectContaining({ path: FILM.path, held: true })]);
    // A pause is not an end.
    expect([...ends.a, ...ends.b]).toEqual([]);

    // The partner's channel opening again offers nothing while the file is held.
    a.links.cleanupPeer('HWBBBB');
    await a.engine.sendClipboardText('HWBBBB', 'back');
    await until(() => b.clipboard.length > 0);
    await new Promise((resolve) => setTimeout(resolve, 300));
    expect(framesOf(a, 'HWBBBB', 'meta')).toEqual([]);

    expect(resume(a, b)).toBe(true);
    await until(() => b.disk.landed.has('Desk-PC/film.mkv'));
    expect(Buffer.compare(b.disk.landed.get('Desk-PC/film.mkv')!, content)).toBe(0);
    const [meta] = framesOf(a, 'HWBBBB', 'meta');
    expect(framesOf(b, 'HWAAAA', 'resume').find((frame) => frame.tempId === meta.tempId)?.offset).toBe(kept.recorded);
    await until(() => Object.keys(unfinishedOf(a)).length === 0);
    expect(ends.a.map((end) => end.ending)).toEqual(['done']);
  });

  it('cancelled while paused: the receiver throws its partial away, the sender forgets the file', async () => {
    const { a, b, ends, sending, release } = await inFlight();
    a.engine.stopTransfer('HWBBBB', 'sending', 'pause');
    await release();
    await sending;
    await until(() => b.details.some((detail) => detail?.held));
    expect(b.engine.stopTransfer('HWAAAA', 'receiving', 'cancel')).toBe(true);
    await until(() => Object.keys(unfinishedOf(a)).length === 0 && ends.a.length > 0);
    expect(b.disk.partials.size).toBe(0);
    expect(ends.a.map((end) => end.ending)).toEqual(['cancelled']);
    expect(ends.b.map((end) => end.ending)).toEqual(['cancelled']);
  });

  it('nothing to stop: no transfer, a pause of a file too small to resume', async () => {
    const { a, b } = await twoComputers();
    expect(a.engine.stopTransfer('HWBBBB', 'sending', 'cancel')).toBe(false);
    expect(b.engine.stopTransfer('HWAAAA', 'receiving', 'pause')).toBe(false);
    expect(a.engine.stopTransfer('HWBBBB', 'sending', 'resume')).toBe(false);
  });
});

describe('a "pause" or "cancel" frame is checked on receipt', () => {
  it.each([
    ['from another partner', 'HWCCCC', (id: string) => id],
    ['for an unknown transfer', 'HWAAAA', () => 'ZZZZZZZZ'],
    ['without an identifier', 'HWAAAA', () => undefined],
  ])('one %s changes nothing on either side', async (_, from, idOf) => {
    const { a, b, content, ends, sending, release } = await inFlight();
    b.storage.setItem(StorageKey.pairedDevices, JSON.stringify({ HWAAAA: 'Desk PC', HWCCCC: 'Other' }));
    a.storage.setItem(StorageKey.pairedDevices, JSON.stringify({ HWBBBB: 'Laptop', HWCCCC: 'Other' }));
    const [meta] = framesOf(a, 'HWBBBB', 'meta');
    const receiverKey = from === 'HWAAAA' ? 'HWBBBB' : from;
    for (const type of ['pause', 'cancel']) {
      b.links.router.receive(from, JSON.stringify({ type, tempId: idOf(meta.tempId as string) }));
      a.links.router.receive(receiverKey, JSON.stringify({ type, tempId: idOf(meta.tempId as string) }));
    }
    await release();
    await sending;
    await until(() => b.disk.landed.has('Desk-PC/film.mkv'));
    expect(Buffer.compare(b.disk.landed.get('Desk-PC/film.mkv')!, content)).toBe(0);
    expect(ends.a.map((end) => end.ending)).toEqual(['done']);
  });

  it('a cancel after done leaves the file where it landed', async () => {
    const { a, b, ends, sending, release } = await inFlight();
    await release();
    await sending;
    await until(() => b.disk.landed.has('Desk-PC/film.mkv') && ends.b.length > 0);
    const [meta] = framesOf(a, 'HWBBBB', 'meta');
    b.links.router.receive('HWAAAA', JSON.stringify({ type: 'cancel', tempId: meta.tempId }));
    a.links.router.receive('HWBBBB', JSON.stringify({ type: 'cancel', tempId: meta.tempId }));
    expect(b.engine.stopTransfer('HWAAAA', 'receiving', 'cancel')).toBe(false);
    expect(b.disk.landed.has('Desk-PC/film.mkv')).toBe(true);
    expect(b.disk.callsOf('delete_file')).toEqual([]);
    expect([...ends.a, ...ends.b].map((end) => end.ending)).toEqual(['done', 'done']);
  });

  it('a sender that does not know "cancel" streams on; its "done" is refused, so it forgets the file', async () => {
    const { a, b, sending, release, ends } = await inFlight();
    // As an older sender: the receiver's words reach nothing.
    (a.links.outgoing as unknown as Record<string, unknown>).stopAsked = undefined;
    b.engine.stopTransfer('HWAAAA', 'receiving', 'cancel');
    await release();
    await sending;
    await until(() => framesOf(b, 'HWAAAA', 'refuse').length > 0 && Object.keys(unfinishedOf(a)).length === 0);
    expect(framesOf(b, 'HWAAAA', 'refuse')).toEqual([expect.objectContaining({ reason: 'cancelled' })]);
    expect(framesOf(b, 'HWAAAA', 'received')).toEqual([]);
    expect(b.disk.landed.size).toBe(0);
    expect(b.disk.partials.size).toBe(0);
    expect(ends.b.map((end) => end.ending)).toEqual(['cancelled']);
    expect(a.delivered).toEqual([['HWBBBB', FILM.path, false]]);
  });

  it('a partner that knows neither word still ends the transfer: the sender follows with "abort"', async () => {
    const { a, b, sending, release } = await inFlight();
    // As an older receiver: the new words reach nothing.
    const router = b.links.router as unknown as { owners: { receiver: Record<string, unknown> } };
    router.owners.receiver.cancelled = undefined;
    a.engine.stopTransfer('HWBBBB', 'sending', 'cancel');
    await release();
    await sending;
    await until(() => b.disk.callsOf('delete_temp_file').length > 0);
    expect(b.links.incoming.activeIncomingTransfers.size).toBe(0);
    expect(framesOf(a, 'HWBBBB', 'abort')).toHaveLength(1);
  });
});

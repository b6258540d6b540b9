import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { IndexCommands, IndexEntry, IndexNeed } from '../host/commands';
import { SHARED_GROUP_FOLDER, StorageKey } from '../protocol';
import { memoryStorage } from '../seams';
import {
  Agreement, compareVersions, FULL_SCAN_MS, INDEX_ANSWER_MS, INDEX_BATCH, INDEX_FRAME_BYTES, NEEDS_PAGE, RECONCILE_AGAIN_MS, SETTLE_MS, type AgreementDeps,
} from './agreement';

beforeEach(() => {
  vi.spyOn(console, 'log').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => vi.restoreAllMocks());

const PARTNER = 'HWBBBB';
const PAIR = `pair:${PARTNER}:Laptop`;

const entry = (path: string, seq: number, more: Partial<IndexEntry> = {}): IndexEntry => ({
  path, size: 4, mtime: '1700000000123456789', sha256: 'a'.repeat(64), version: { HWAAAA: seq }, by: 'HWAAAA', seq, ...more,
});

/** An index that holds local entries in sequence order and answers needs from a list. */
function fakeIndex(local: IndexEntry[] = [], needs: IndexNeed[] = []) {
  const calls: [string, ...unknown[]][] = [];
  let confirmed = 0;
  const index: IndexCommands = {
    scan: async (a) => (calls.push(['scan', a]), { files: 0, changed: 0, deleted: 0, unsettled: 0, sequence: local.length }),
    changes: async (_share, after, limit) => ({ entries: local.filter((e) => e.seq > after).slice(0, limit), sequence: local.length }),
    storeRemote: async (share, partner, entries) => (calls.push(['storeRemote', share, partner, entries.length]), Math.max(0, ...entries.map((e) => e.seq))),
    state: async () => ({ sequence: local.length, confirmed, remote: 0 }),
    setConfirmed: async (_share, _partner, sequence) => (calls.push(['setConfirmed', sequence]), (confirmed = sequence), null),
    needs: async (_share, _partner, _folder, after) => needs.filter((need) => need.path > after),
    entry: async (_share, path) => local.find((e) => e.path === path) ?? null,
    adopt: async (share, path, version) => (calls.push(['adopt', share, path, version]), null),
    planArrival: async () => ({ kind: 'store', path: '' }),
    recordArrival: async (a) => (calls.push(['recordArrival', a.path]), null),
    applyDeletion: async (a) => (calls.push(['applyDeletion', a.share, a.entry.path]), true),
    applyMove: async (a) => (calls.push(['applyMove', a.tombstone.path, a.entry.path]), true),
    recordDeletion: async (_share, path) => (calls.push(['recordDeletion', path]), null),
    expire: async (share, path) => (calls.push(['expire', share, path]), null),
    forgetShare: async () => null,
  };
  return { index, calls, confirmedNow: () => confirmed };
}

function setup(index: IndexCommands, settings: Record<string, unknown> = {}) {
  const storage = memoryStorage();
  storage.setItem(StorageKey.deviceSettings, JSON.stringify({ [PARTNER]: settings }));
  const sent: string[] = [];
  const channel = { send: (frame: string) => void sent.push(frame), readyState: 'open' };
  let now = 0;
  const files: [string, string | undefined, IndexEntry | undefined][] = [];
  const deletions: [string, string | undefined][] = [];
  const moved: string[] = [];
  const offers: string[] = [];
  let movesTaken: boolean | undefined = true;
  const deps: AgreementDeps = {
    index,
    book: { isPaired: () => true, nameOf: () => 'Laptop', folderOf: () => 'Laptop', ownName: () => 'Desk' },
    storage,
    self: () => 'HWAAAA',
    partners: () => [PARTNER],
    indexChannel: () => channel as never,
    isOnline: () => true,
    hasChannel: () => true,
    connect: async () => undefined,
    sendFile: async (_key, file, targetFolder) => void files.push([file.name, targetFolder, file.entry]),
    sendDeletion: async (_key, name, targetFolder) => void deletions.push([name, targetFolder]),
    offerMove: async (_key, from, file) => (offers.push(`${from}>${file.name}`), movesTaken),
    now: () => now,
  };
  const agreement = new Agreement(deps, {
    moveFile: async (_folder, from, to) => (moved.push(`${from}>${to}`), to),
  });
  const frames = () => sent.map((frame) => JSON.parse(frame) as Record<string, unknown>);
  /** The partner's (empty) index arrives: it has the share too. */
  const hear = (share?: string) => agreement.received(PARTNER, { type: 'index', entries: [], upTo: 0, ...(share && { share }) });
  /** The partner's index tells of `path` (that it still lacks what was given, as the fake's needs say). */
  const tell = (path: string) => agreement.received(PARTNER, { type: 'index', entries: [entry(path, 1, { by: PARTNER, version: { HWBBBB: 1 } })], upTo: 1 });
  const answerMoves = (answer: boolean | undefined) => { movesTaken = answer; };
  return { agreement, deps, hear, tell, frames, files, deletions, moved, offers, answerMoves, storage, later: (ms: number) => { now += ms; } };
}

describe('version vectors', () => {
  it.each([
    [{ a: 1 }, { a: 1 }, 'equal'],
    [{ a: 2 }, { a: 1 }, 'greater'],
    [{ a: 1 }, { a: 1, b: 1 }, 'less'],
    [{ a: 2 }, { a: 1, b: 1 }, 'concurrent'],
    [{}, {}, 'equal'],
  ] as const)('%j against %j is %s', (a, b, order) => expect(compareVersions(a, b)).toBe(order));

});

describe('the index exchange', () => {
  it('sends what the partner has not confirmed in batches, each after the last was confirmed', async () => {
    const local = Array.from({ length: INDEX_BATCH + 50 }, (_, i) => entry(`f${i}.txt`, i + 1));
    const { index, confirmedNow } = fakeIndex(local);
    const { agreement, frames } = setup(index);
    await agreement.refresh();
    expect(frames()).toHaveLength(1);
    expect(frames()[0]).toMatchObject({ type: 'index', upTo: INDEX_BATCH, more: true });
    expect(frames()[0].share).toBeUndefined();
    // Each frame stays far below what a data channel carries in one message.
    expect(JSON.stringify(frames()[0]).length).toBeLessThan(128 * 1024);
    // A partner cannot confirm more than it was sent.
    await agreement.confirmed(PARTNER, { type: 'index_ok', sequence: 99999 });
    expect(confirmedNow()).toBe(INDEX_BATCH);
    expect(frames()[1]).toMatchObject({ type: 'index', upTo: INDEX_BATCH + 50 });
    expect(frames()[1].more).toBeUndefined();
    expect((frames()[1].entries as unknown[]).length).toBe(50);
    await agreement.confirmed(PARTNER, { type: 'index_ok', sequence: INDEX_BATCH + 50 });
    expect(frames()).toHaveLength(2);
  });

  it('sends entries of long paths in more, smaller frames', async () => {
    const long = (i: number) => `${'folder/'.repeat(300)}${i}.txt`;
    const local = Array.from({ length: 40 }, (_, i) => entry(long(i), i + 1));
    const { index } = fakeIndex(local);
    const { agreement, frames } = setup(index);
    await agreement.refresh();
    const first = frames()[0];
    expect(JSON.stringify(first).length).toBeLessThan(INDEX_FRAME_BYTES + 4096);
    expect((first.entries as IndexEntry[]).length).toBeLessThan(40);
    expect(first.upTo).toBe((first.entries as IndexEntry[]).length);
  });

  it('connects to an online partner without a channel, again after a wait that doubles, from the start once one opened', async () => {
    const { index } = fakeIndex();
    const { agreement, later, deps } = setup(index);
    let connects = 0;
    Object.assign(deps, { indexChannel: () => undefined, hasChannel: () => false, connect: async () => void connects++ });
    const times: number[] = [];
    for (let second = 0; second < 20; second++) {
      await agreement.refresh();
      times.push(connects);
      later(1000);
    }
    // At 0 s, then after 2, 4 and 8 s more.
    expect(times.filter((count, i) => count !== times[i - 1]).length).toBe(4);
    expect(connects).toBe(4);
    await agreement.partnerBack(PARTNER);
    await agreement.refresh();
    expect(connects).toBe(5);
  });

  it('tells a partner nothing of a share before its first scan since the start, then announces it even when empty', async () => {
    const { index } = fakeIndex([]);
    const { agreement, frames } = setup(index);
    await agreement.partnerBack(PARTNER);
    expect(frames()).toEqual([]);
    await agreement.refresh();
    expect(frames()).toEqual([{ type: 'index', entries: [], upTo: 0 }]);
    await agreement.confirmed(PARTNER, { type: 'index_ok', sequence: 0 });
    await agreement.refresh();
    expect(frames()).toHaveLength(1);
  });

  it('sends a batch again when its confirmation never came', async () => {
    const { index } = fakeIndex([entry('a.txt', 1)]);
    const { agreement, frames, later } = setup(index);
    await agreement.refresh();
    await agreement.refresh();
    expect(frames()).toHaveLength(1);
    later(INDEX_ANSWER_MS);
    await agreement.refresh();
    expect(frames()).toHaveLength(2);
  });

  it('stores a partner\'s entries, confirms them, and refuses frames it cannot take', async () => {
    const { index, calls } = fakeIndex();
    const { agreement, frames } = setup(index);
    await agreement.received(PARTNER, { type: 'index', entries: [entry('a.txt', 7)], upTo: 7 });
    expect(calls).toContainEqual(['storeRemote', PAIR, PARTNER, 1]);
    expect(frames()).toEqual([{ type: 'index_ok', sequence: 7 }]);
    for (const bad of [
      { entries: [entry('a.txt', 1)], share: SHARED_GROUP_FOLDER },  // not in the group here
      { entries: [entry('a.txt', 1)], share: 'Elsewhere' },
      { entries: [entry('../up.txt', 1)] },
      { entries: [entry('.temp/x', 1)] },
      { entries: [{ path: 'a.txt' }] },
      { entries: Array.from({ length: 5001 }, (_, i) => entry(`f${i}`, i + 1)) },
      { entries: 'all of them' },
    ]) await agreement.received(PARTNER, { type: 'index', ...bad });
    expect(calls.filter(([name]) => name === 'storeRemote')).toHaveLength(1);
    expect(frames()).toHaveLength(1);
  });

  it('exchanges the shared group with a member only', async () => {
    const { index } = fakeIndex([entry('a.txt', 1)]);
    const { agreement, frames } = setup(index, { includeInSharedGroup: true });
    await agreement.refresh();
    expect(frames().map((frame) => frame.share)).toEqual([undefined, SHARED_GROUP_FOLDER]);
  });
});

describe('what the index says the partner lacks', () => {
  const need = (decision: IndexNeed['decision'], local?: IndexEntry, remote = entry('x', 1)): IndexNeed =>
    ({ path: (local ?? remote).path, decision, local, remote, ...(local && !local.deleted && { file: `/sync/Laptop/${local.path}` }) });

  it('gives files with their entries, tells deletions, adopts equal content, and leaves the rest to the partner', async () => {
    const file = entry('docs/a.txt', 3);
    const tomb = entry('gone.txt', 4, { deleted: true, sha256: '' });
    const { index, calls } = fakeIndex([], [
      need('give', file), need('give', tomb), need('adopt', entry('same.txt', 2), entry('same.txt', 1, { version: { HWBBBB: 1 } })),
      need('take', entry('theirs.txt', 1)), need('conflict', entry('both.txt', 1)), need('delete', entry('old.txt', 1)),
    ]);
    const { agreement, files, deletions, hear } = setup(index);
    await agreement.refresh();
    expect(files).toEqual([]);
    // Nothing is given while the partner's index is still arriving: what it has not told of yet is not what it lacks.
    await agreement.received(PARTNER, { type: 'index', entries: [], upTo: 0, more: true });
    await agreement.refresh();
    expect([files, deletions]).toEqual([[], []]);
    await hear();
    await vi.waitFor(() => expect(files).toHaveLength(1));
    expect(files[0]).toEqual(['docs/a.txt', undefined, file]);
    expect(deletions).toEqual([['gone.txt', undefined]]);
    expect(calls).toContainEqual(['adopt', PAIR, 'same.txt', { HWBBBB: 1 }]);
  });

  it.each([
    ['a partner set to receive only here gets no files', { syncMode: 'receive_only' }, 'file'],
    ['a partner that does not mirror deletions hears of none', { syncDelete: false }, 'deletion'],
  ])('%s', async (_what, settings, kind) => {
    const local = kind === 'file' ? entry('a.txt', 1) : entry('a.txt', 1, { deleted: true, sha256: '' });
    const { index } = fakeIndex([], [need('give', local)]);
    const { agreement, files, deletions, hear } = setup(index, settings);
    await hear();
    expect([...files, ...deletions]).toEqual([]);
  });

  it.each([
    ['a renamed file goes as a move the partner takes', true, 0],
    ['a move the partner refuses goes as the file and the deletion', false, 2],
    ['a move left unanswered is neither sent nor deleted now: it is offered again later', undefined, 0],
  ])('%s', async (_what, answer, gives) => {
    const old = entry('old/a.txt', 1, { deleted: true, sha256: '' });
    const theirs = entry('old/a.txt', 1, { sha256: 'b'.repeat(64) });
    const renamed = entry('new/a.txt', 2, { sha256: 'b'.repeat(64) });
    const lacking = entry('new/a.txt', 0, { sha256: '', version: {} });
    const { index } = fakeIndex([], [need('give', renamed, lacking), need('give', old, theirs)]);
    const { agreement, hear, offers, files, deletions, answerMoves, later } = setup(index);
    answerMoves(answer);
    await hear();
    expect(offers).toEqual(['old/a.txt>new/a.txt']);
    await vi.waitFor(() => expect(files.length + deletions.length).toBe(gives));
    if (answer !== undefined) return;
    later(INDEX_ANSWER_MS);
    await agreement.refresh();
    expect(offers).toHaveLength(2);
  });

  it.each([
    ['cancelled', 1],
    ['refused', 1],
    ['failed', 2],
    ['interrupted', 2],
  ] as const)('a give that ended %s is offered %i time(s) in all', async (ending, times) => {
    const { index } = fakeIndex([], [need('give', entry('a.txt', 1))]);
    const { agreement, files, hear, tell } = setup(index);
    await hear();
    await vi.waitFor(() => expect(files).toHaveLength(1));
    agreement.transferEnded({ deviceKey: PARTNER, partner: 'Laptop', direction: 'sent', name: 'a.txt', size: 4, road: 'channel', startedAt: 0, endedAt: 1, ending });
    // The partner's index tells that it still lacks the file.
    await tell('a.txt');
    await vi.waitFor(() => expect(files).toHaveLength(times));
  });

  it('a give that went is offered again only once the partner\'s index still lacks it, or after a while', async () => {
    const { index } = fakeIndex([], [need('give', entry('a.txt', 1))]);
    const { agreement, files, hear, tell, later } = setup(index);
    await hear();
    await vi.waitFor(() => expect(files).toHaveLength(1));
    // Word of other paths, or none, is no word of this one.
    await hear();
    await tell('b.txt');
    expect(files).toHaveLength(1);
    later(INDEX_ANSWER_MS);
    await agreement.refresh();
    expect(files).toHaveLength(2);
    await tell('a.txt');
    expect(files).toHaveLength(3);
  });

  it('gives nothing that stays home by the ignore patterns, nor while they are being read', async () => {
    const { index } = fakeIndex([], [need('give', entry('a.log', 1)), need('give', entry('b.txt', 2)), need('give', entry('c.txt', 3))]);
    const { agreement, files, hear } = setup(index);
    await agreement.refresh((_key, _wire, path) => (path.endsWith('.log') ? true : path === 'c.txt' ? undefined : false));
    await hear();
    await vi.waitFor(() => expect(files.map(([name]) => name)).toEqual(['b.txt']));
  });

  it('pairs a renamed folder\'s deletions and new files as moves however far apart they lie in path order', async () => {
    const count = NEEDS_PAGE + 10;
    const sha = (i: number) => i.toString(16).padStart(64, '0');
    const gone = Array.from({ length: count }, (_, i) => need('give', entry(`Old/${i}.txt`, i + 1, { deleted: true, sha256: '' }),
      entry(`Old/${i}.txt`, i + 1, { sha256: sha(i) })));
    const lacking = (path: string) => entry(path, 0, { sha256: '', version: {} });
    const added = Array.from({ length: count }, (_, i) => need('give', entry(`Renamed/${i}.txt`, count + i + 1, { sha256: sha(i) }), lacking(`Renamed/${i}.txt`)));
    const all = [...gone, ...added].sort((a, b) => (a.path < b.path ? -1 : 1));
    const { index } = fakeIndex([], all);
    index.needs = async (_share, _partner, _folder, after, limit) => all.filter((n) => n.path > after).slice(0, limit);
    const { agreement, hear, offers, files, deletions } = setup(index);
    await hear();
    expect(offers).toHaveLength(count);
    expect([...files, ...deletions]).toEqual([]);
  });

  it('does not give the same version twice while its send is under way', async () => {
    const { index } = fakeIndex([], [need('give', entry('a.txt', 1))]);
    const { agreement, files, hear, tell } = setup(index);
    let finish = () => {};
    (agreement as unknown as { deps: AgreementDeps }).deps.sendFile = (_key, file) => {
      files.push([file.name, undefined, file.entry]);
      return new Promise<void>((resolve) => { finish = resolve; });
    };
    await hear();
    await hear();
    await agreement.refresh();
    expect(files).toHaveLength(1);
    finish();
    await vi.waitFor(async () => {
      await tell('a.txt');
      expect(files).toHaveLength(2);
    });
  });
});

describe('what only this computer does', () => {
  it('a partner\'s deletion is decided by the index of the share it names', async () => {
    const { index, calls } = fakeIndex();
    const { agreement } = setup(index);
    const tomb = entry('a.txt', 9, { deleted: true, sha256: '', by: PARTNER });
    expect(await agreement.deletion(PARTNER, undefined, tomb)).toBe(true);
    // A group deletion from a partner outside the group here changes nothing.
    expect(await agreement.deletion(PARTNER, SHARED_GROUP_FOLDER, tomb)).toBe(false);
    expect(calls).toEqual([['applyDeletion', PAIR, 'a.txt']]);
  });

  it('a file retention sweeps is marked in its share only', async () => {
    const { index, calls } = fakeIndex();
    const { agreement } = setup(index, { includeInSharedGroup: true });
    await agreement.expire('LAPTOP', 'old.txt');
    expect(calls).toEqual([['expire', PAIR, 'old.txt']]);
  });
});

describe('cost that follows the change', () => {
  /** The scans the refresh asked for since the last look: `whole`, or the paths with their settle time. */
  function scansOf(calls: [string, ...unknown[]][]) {
    const found = calls.filter(([kind]) => kind === 'scan').map(([, a]) => {
      const { paths, settleMs } = a as { paths?: string[]; settleMs: number };
      return paths ? `${paths.join(',')}@${settleMs}` : 'whole';
    });
    calls.length = 0;
    return found;
  }

  it('scans each folder whole at the start, then only what the watch named, whole again when it cannot say or an hour passed', async () => {
    const { index, calls } = fakeIndex();
    const { agreement, later } = setup(index);
    await agreement.refresh();
    await agreement.refresh();
    // Without a word from the host's watch, nothing says what changed.
    expect(scansOf(calls)).toEqual(['whole', 'whole']);

    agreement.folderChanges({ folders: [], partial: [] });
    await agreement.refresh();
    expect(scansOf(calls)).toEqual([]);

    agreement.folderChanges({
      folders: [
        { folder: 'laptop', paths: ['a.txt', 'docs/b.txt', 'c.txt'], closed: ['a.txt'] },
        { folder: 'Tablet', paths: ['x.txt'], closed: ['x.txt'] },
      ],
      partial: [],
    });
    // Named again without being closed: written again since.
    agreement.folderChanges({ folders: [{ folder: 'Laptop', paths: ['c.txt'], closed: [] }], partial: [] });
    await agreement.refresh();
    // Closed files are taken at once, the rest once settled; a folder no share has is not scanned.
    expect(scansOf(calls)).toEqual(['a.txt@0', `docs/b.txt,c.txt@${SETTLE_MS}`]);
    await agreement.refresh();
    expect(scansOf(calls)).toEqual([]);

    agreement.folderChanges({ folders: [{ folder: 'Laptop', all: true }], partial: [] });
    await agreement.refresh();
    expect(scansOf(calls)).toEqual(['whole']);
    later(FULL_SCAN_MS);
    await agreement.refresh();
    expect(scansOf(calls)).toEqual(['whole']);

    agreement.folderChanges({ folders: [], partial: ['Laptop'] });
    await agreement.refresh();
    await agreement.refresh();
    expect(scansOf(calls)).toEqual(['whole', 'whole']);
  });

  it('looks again at files still being written, and at what changed while a run was landing', async () => {
    const { index, calls } = fakeIndex();
    const { agreement, deps } = setup(index);
    await agreement.refresh();
    agreement.folderChanges({ folders: [{ folder: 'Laptop', paths: ['big.iso'], closed: [] }], partial: [] });
    const scan = index.scan;
    index.scan = async (a) => ({ ...(await scan(a)), unsettled: 1 });
    await agreement.refresh();
    index.scan = scan;
    await agreement.refresh();
    await agreement.refresh();
    expect(scansOf(calls)).toEqual(['whole', `big.iso@${SETTLE_MS}`, `big.iso@${SETTLE_MS}`]);

    let landing = true;
    deps.isLandingIn = () => landing;
    agreement.folderChanges({ folders: [{ folder: 'Laptop', paths: ['run/1.txt'], closed: ['run/1.txt'] }], partial: [] });
    await agreement.refresh();
    expect(scansOf(calls)).toEqual([]);
    landing = false;
    await agreement.refresh();
    expect(scansOf(calls)).toEqual(['run/1.txt@0']);
  });

  it('works out what the partner lacks again only when either index or its settings changed, a give waits, or a minute passed', async () => {
    const local = [entry('a.txt', 1)];
    const { index } = fakeIndex(local, []);
    let remote = 0;
    let asked = 0;
    const needs = index.needs;
    index.needs = (...args) => (asked++, needs(...args));
    const state = index.state;
    index.state = async (share, partner) => ({ ...(await state(share, partner)), remote });
    const { agreement, hear, later, storage } = setup(index);
    agreement.folderChanges({ folders: [], partial: [] });
    await hear();
    await agreement.refresh();
    const before = asked;
    await agreement.refresh();
    await agreement.refresh();
    expect(asked).toBe(before);

    remote = 5;
    await agreement.refresh();
    expect(asked).toBe(before + 1);
    storage.setItem(StorageKey.deviceSettings, JSON.stringify({ [PARTNER]: { syncMode: 'send' } }));
    await agreement.refresh();
    expect(asked).toBe(before + 2);
    later(RECONCILE_AGAIN_MS);
    await agreement.refresh();
    expect(asked).toBe(before + 3);
    // A new channel: what went over the last one may be lost, so it is all weighed again.
    await agreement.partnerBack(PARTNER);
    await hear();
    const back = asked;
    await agreement.refresh();
    expect(asked).toBe(back + 1);
  });
});

describe('unpairing', () => {
  it('forgets what the index knows of the folder pair, and scans it whole when paired again', async () => {
    const { index, calls } = fakeIndex();
    const forgotten: string[] = [];
    index.forgetShare = async (share) => (forgotten.push(share), null);
    const { agreement } = setup(index, { includeInSharedGroup: true });
    agreement.folderChanges({ folders: [], partial: [] });
    await agreement.refresh();
    await agreement.forget(PARTNER);
    expect(forgotten).toEqual([PAIR]);
    calls.length = 0;
    await agreement.refresh();
    expect(calls.filter(([kind]) => kind === 'scan').map(([, a]) => (a as { share: string; paths?: string[] }).share)).toEqual([PAIR]);
  });
});

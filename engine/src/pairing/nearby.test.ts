import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { StorageKey } from '../protocol';
import { globalTimers } from '../seams';
import { announcePeers, connectedEngine, makeEngine, settle } from '../testing/fakes';

beforeEach(() => {
  vi.spyOn(console, 'log').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});
afterEach(() => vi.restoreAllMocks());

const laptopPaired = { [StorageKey.pairedDevices]: '{"HWBBBB":"Laptop"}', [StorageKey.stableDevices]: '["HWBBBB"]', [StorageKey.deviceTempIds]: '{"HWBBBB":"CODEB1"}' };

describe('the computers nearby', () => {
  it('lists the online computers of the group that are not paired here, one per connection, under its device code', async () => {
    const test = await connectedEngine({ stored: laptopPaired });
    announcePeers(test.socket(),
      ['Desk PC', test.engine.myId, 'HWAAAA'],
      ['Laptop', 'CODEB1', 'HWBBBB'],
      ['Office', 'CODEC1', 'HWCCCC'],
      ['Old Laptop', 'CODED1'],
      ['Office', 'CODEE1', 'HWEEEE']);
    expect(test.engine.getNearbyComputers()).toEqual([
      { code: 'CODEC1', name: 'Office' },
      { code: 'CODED1', name: 'Old Laptop' },
      { code: 'CODEE1', name: 'Office' },
    ]);
  });

  it('follows arrivals and departures with each peer list, and stops at twenty', async () => {
    const test = await connectedEngine();
    const seen = () => test.engine.getNearbyComputers().map((computer) => computer.code);
    announcePeers(test.socket(), ['Office', 'CODEC1', 'HWCCCC']);
    expect(seen()).toEqual(['CODEC1']);
    announcePeers(test.socket(), ['Office', 'CODEC1', 'HWCCCC'], ['Kitchen', 'CODEK1']);
    expect(seen()).toEqual(['CODEC1', 'CODEK1']);
    announcePeers(test.socket(), ['Kitchen', 'CODEK1']);
    expect(seen()).toEqual(['CODEK1']);
    const many = Array.from({ length: 25 }, (_, i) => [`PC ${i}`, `CODE${String(i).padStart(2, '0')}`] as [string, string]);
    announcePeers(test.socket(), ...many);
    expect(seen()).toHaveLength(20);
  });

  it('leaves out a computer whose request the user declined, and its next requests, for an hour', async () => {
    let now = 1_000_000;
    const test = await connectedEngine({ seams: { timers: { ...globalTimers, now: () => now } } });
    announcePeers(test.socket(), ['Pest', 'CODEP1']);
    test.socket().deliver({ type: 'pair-request', sender: 'CODEP1', payload: { name: 'Pest' } });
    await vi.waitFor(() => expect(test.engine.getPairingView('CODEP1').state).toBe('requestedByPartner'));
    expect(test.engine.getNearbyComputers().map((c) => c.code)).toEqual(['CODEP1']);
    test.engine.respondToPairRequest('CODEP1', 'Pest', 'decline');
    expect(test.engine.getNearbyComputers()).toEqual([]);
    now += 59 * 60 * 1000;
    test.socket().deliver({ type: 'pair-request', sender: 'CODEP1', payload: { name: 'Pest' } });
    await settle();
    expect(test.engine.getPairingView('CODEP1').state).not.toBe('requestedByPartner');
    now += 60 * 1000;
    expect(test.engine.getNearbyComputers().map((c) => c.code)).toEqual(['CODEP1']);
    test.socket().deliver({ type: 'pair-request', sender: 'CODEP1', payload: { name: 'Pest' } });
    await vi.waitFor(() => expect(test.engine.getPairingView('CODEP1').state).toBe('requestedByPartner'));
  });

  it('puts one request per claimed name to the user at a time', async () => {
    const test = await connectedEngine();
    announcePeers(test.socket(), ['Laptop', 'CODEL1'], ['laptop ', 'CODEL2'], ['Desk', 'CODED1']);
    for (const [sender, name] of [['CODEL1', 'Laptop'], ['CODEL2', 'laptop '], ['CODED1', 'Desk']]) {
      test.socket().deliver({ type: 'pair-request', sender, payload: { name } });
    }
    await vi.waitFor(() => expect(test.engine.getPairingView('CODED1').state).toBe('requestedByPartner'));
    expect(test.engine.getPairingView('CODEL1').state).toBe('requestedByPartner');
    expect(test.engine.getPairingView('CODEL2').state).not.toBe('requestedByPartner');
  });

  // The local network's case runs end to end, with two installations on one network.
  it.each([
    ['a server with a main code of its own', 'ws://signal.test', 'FAMILY-7', true],
    ['a server with the default main code', 'ws://signal.test', 'OPEN-GROUP', false],
  ])('is offered on %s (%j, %j): %s', async (_, url, mainCode, offered) => {
    const test = makeEngine({ deps: { defaultServerUrl: Promise.resolve('') } });
    test.engine.connect(url, mainCode);
    await settle();
    expect(test.engine.nearbyOffered()).toBe(offered);
  });
});

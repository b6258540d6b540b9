import { describe, expect, it } from 'vitest';
import { ICE_DISCONNECTED_GRACE_MS as GRACE, POLITE_RESTART_WAIT_MS as WAIT } from '../protocol';
import { connectionIceServers, isRelayedPair, isRestartOffer, offersRelay, pathState, restartDelay, serverIceServers, unreachableReason } from './ice-servers';

const stun = { urls: 'stun:lan.example:3478' };
const relay = { urls: ['turn:relay.example:3478', 'turns:relay.example:5349'], username: '1700000000:00ff', credential: 'c2VjcmV0' };

describe('the servers of a new connection', () => {
  it.each([
    ['nothing anywhere', [], [], []],
    ['the program\'s own only (built in or from the environment)', [stun], [], [stun]],
    ['the server\'s only', [], [relay], [relay]],
    ['the program\'s own first, then the server\'s', [stun], [relay], [stun, relay]],
  ])('%s', (_, own, fromServer, expected) => {
    expect(connectionIceServers(own, fromServer)).toEqual(expected);
  });

  it.each([
    ['a STUN and a TURN entry kept as they are', { iceServers: [{ urls: ['stun:s.example'] }, relay] }, [{ urls: ['stun:s.example'] }, relay]],
    ['a single url becomes a list', { iceServers: [{ urls: 'stun:s.example' }] }, [{ urls: ['stun:s.example'] }]],
    ['an entry with any url of another scheme is left out', { iceServers: [{ urls: ['stun:s.example', 'javascript:x'] }, relay] }, [relay]],
    ['entries without urls, and non-objects, are left out', { iceServers: [{}, null, 'stun:s.example', { urls: [] }] }, []],
    ['credentials that are not text are left off', { iceServers: [{ urls: 'turn:r.example', username: 5, credential: {} }] }, [{ urls: ['turn:r.example'] }]],
    ['no list at all', { iceServers: 'stun:s.example' }, []],
    ['no payload', null, []],
  ])('the server\'s message: %s', (_, payload, expected) => {
    expect(serverIceServers(payload)).toEqual(expected);
  });
});

describe('repairing a lost path', () => {
  it.each([
    // connection state, ICE state, the worse of the two
    ['connected', 'connected', 'connected'],
    ['connected', 'disconnected', 'disconnected'],
    ['disconnected', 'checking', 'disconnected'],
    ['failed', 'disconnected', 'failed'],
    ['closed', 'failed', 'closed'],
  ])('path of %s / ICE %s is %s', (connection, ice, expected) => {
    expect(pathState(connection, ice)).toBe(expected);
  });

  it.each([
    // path, this side yields, restart after (ms; undefined: none)
    ['failed', false, 0],
    ['failed', true, WAIT],
    ['disconnected', false, GRACE],
    ['disconnected', true, GRACE + WAIT],
    ['connected', false, undefined],
    ['checking', true, undefined],
    ['new', false, undefined],
    ['closed', false, undefined],
  ])('a path %s, yielding %s: restart after %s ms', (state, polite, expected) => {
    expect(restartDelay(state as string, polite as boolean)).toBe(expected);
  });

  it('only an offer marked as a restart is one', () => {
    expect(isRestartOffer({ type: 'offer', sdp: 'v=0', restart: true })).toBe(true);
    expect(isRestartOffer({ type: 'offer', sdp: 'v=0', restart: 'yes' })).toBe(false);
    expect(isRestartOffer({ type: 'offer', sdp: 'v=0' })).toBe(false);
    expect(isRestartOffer(null)).toBe(false);
  });
});

describe('the road of a connection', () => {
  const statsWith = (local: string, remote: string, selected = 'P1') => [
    { id: 'T', type: 'transport', selectedCandidatePairId: selected },
    { id: 'P1', type: 'candidate-pair', localCandidateId: 'L', remoteCandidateId: 'R' },
    { id: 'L', type: 'local-candidate', candidateType: local },
    { id: 'R', type: 'remote-candidate', candidateType: remote },
  ];
  it.each([
    ['relay', 'relay', true],
    ['relay', 'srflx', true],
    ['prflx', 'relay', true],
    ['srflx', 'prflx', false],
    ['host', 'host', false],
  ])('a selected pair of %s and %s is relayed: %s', (local, remote, expected) => {
    expect(isRelayedPair(statsWith(local, remote))).toBe(expected);
  });
  it('no selected pair is not relayed', () => {
    expect(isRelayedPair(statsWith('relay', 'relay', 'P9'))).toBe(false);
    expect(isRelayedPair([])).toBe(false);
  });
});

describe('why a partner cannot be reached', () => {
  it.each([
    // relay offered, the relay's error codes, reason
    [false, [], 'no-relay'],
    [true, [401], 'relay-refused'],
    [true, [486], 'relay-refused'],
    [true, [701], undefined],   // the relay did not answer: nothing is known
    [true, [], undefined],      // the relay served, and still no path
    [false, [401], 'relay-refused'],
  ])('relay offered %s, relay errors %j: %s', (offered, codes, expected) => {
    expect(unreachableReason(offered as boolean, codes as number[])).toBe(expected);
  });

  it('a list offers a relay when any of its urls is a TURN one', () => {
    expect(offersRelay([stun])).toBe(false);
    expect(offersRelay([stun, relay])).toBe(true);
    expect(offersRelay([{ urls: 'turns:r.example' }])).toBe(true);
    expect(offersRelay([])).toBe(false);
  });
});

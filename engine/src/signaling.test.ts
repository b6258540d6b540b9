import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { MessageType, ServerStatus, StorageKey, type SignalingMessage } from './protocol';
import { createHash, createHmac } from 'node:crypto';
import { connectedEngine, FakeSocket, joined, makeEngine, settle } from './testing/fakes';

beforeEach(() => {
  vi.spyOn(console, 'log').mockImplementation(() => {});
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const joins = (messages: SignalingMessage[]) => messages.filter((m) => m.type === MessageType.join).map((m) => m.payload);
/** A join as the hub sees it: the group name derived from the main code and the token derived for the hub. */
const groupOf = (mainCode: string) => createHash('sha256').update(`tarvo-group-v1|${mainCode}`).digest().subarray(0, 16).toString('base64url');
const derived = (test: { storage: { getItem(key: string): string | null } }, join: { id: string; name: string }, mainCode: string, origin = 'ws://signal.test:80') => ({
  ...join,
  companyCode: groupOf(mainCode),
  idToken: createHmac('sha256', test.storage.getItem(StorageKey.idToken)!).update(origin).digest('hex'),
});

describe('identity and joining', () => {
  it('joins with what it knows on connect, and again under both identifiers once init has finished', async () => {
    let answerName!: (name: string) => void;
    const test = makeEngine({ host: { get_computer_name: () => new Promise((resolve) => (answerName = resolve)) } });
    test.engine.connect('ws://signal.test', 'GROUP-1');
    test.socket().accept();
    await joined(test.socket());
    expect(joins(test.socket().sent)).toEqual([derived(test, { id: test.engine.myId, name: '' }, 'GROUP-1')]);

    answerName('Desk PC');
    await joined(test.socket(), 3);
    expect(joins(test.socket().sent).slice(1)).toEqual([
      derived(test, { id: test.engine.myId, name: 'Desk PC' }, 'GROUP-1'),
      derived(test, { id: 'HWAAAA', name: 'Desk PC' }, 'GROUP-1'),
    ]);
    // Neither the main code nor the installation's token ever reaches the hub.
    const sent = JSON.stringify(test.socket().sent);
    expect(sent).not.toContain('GROUP-1');
    expect(sent).not.toContain(test.storage.getItem(StorageKey.idToken));
    expect(test.engine.getMyDetails()).toEqual({ id: test.engine.myId, name: 'Desk PC', hardwareId: 'HWAAAA' });
  });

  it('falls back to "Windows Device" and "UNKNOWN" when the host cannot tell, and joins under "UNKNOWN"', async () => {
    const test = makeEngine({ host: { get_hardware_id: () => Promise.reject('no identity') } });
    await settle();
    expect(test.engine.getMyDetails()).toMatchObject({ name: 'Windows Device', hardwareId: 'UNKNOWN' });
    test.engine.connect('ws://signal.test', '');
    test.socket().accept();
    await joined(test.socket());
    expect(joins(test.socket().sent)).toEqual([
      derived(test, { id: test.engine.myId, name: 'Windows Device' }, 'OPEN-GROUP'),
      derived(test, { id: 'UNKNOWN', name: 'Windows Device' }, 'OPEN-GROUP'),
    ]);
  });

  it('draws a six-character device code once and reads it back on later starts', () => {
    const first = makeEngine();
    expect(first.engine.myId).toMatch(/^[0-9A-Z]{6}$/);
    expect(first.storage.getItem(StorageKey.myDeviceId)).toBe(first.engine.myId);
    const later = makeEngine({ stored: { [StorageKey.myDeviceId]: 'K7Q2ZD' } });
    expect(later.engine.myId).toBe('K7Q2ZD');
  });

  it('uses the default server URL when connect names none', async () => {
    const test = makeEngine({ deps: { defaultServerUrl: Promise.resolve('ws://default.test') } });
    test.engine.connect('', '');
    await settle();
    expect(test.socket().url).toBe('ws://default.test');
  });
});

describe('sending', () => {
  it.each([
    ['a hardware identifier with a known device code', 'HWBBBB', 'CODEB1'],
    ['a hardware identifier without a mapping', 'HWCCCC', 'HWCCCC'],
    ['a device code', 'CODEX9', 'CODEX9'],
  ])('addresses %s to the right receiver, members in order', async (_, target, receiver) => {
    const test = await connectedEngine();
    test.engine.hardwareToTemporaryMap.set('HWBBBB', 'CODEB1');
    test.engine.sendSignalingMessage('offer', { sdp: 'x' }, target);
    expect(test.socket().frames[0]).toBe(JSON.stringify({ type: 'offer', sender: test.engine.myId, receiver, payload: { sdp: 'x' } }));
  });

  it('drops a message while the socket is not open', async () => {
    const test = makeEngine();
    test.engine.connect('ws://signal.test', 'G');
    test.engine.sendSignalingMessage('offer', {}, 'CODEX9');
    expect(test.socket().frames).toEqual([]);
  });
});

describe('receiving', () => {
  it('ignores messages whose sender is one of its own identifiers', async () => {
    const test = await connectedEngine();
    const onPairRequest = vi.fn();
    test.engine.onPairRequestReceived = onPairRequest;
    for (const sender of [test.engine.myId, 'HWAAAA']) {
      test.socket().deliver({ type: 'pair-request', sender, payload: { name: 'Me', myHardwareId: 'HWAAAA' } });
    }
    expect(onPairRequest).not.toHaveBeenCalled();
  });

  it('takes a peer-list as the presence, queries every listed id but its own two, and refreshes the list', async () => {
    const test = await connectedEngine({ stored: { [StorageKey.pairedDevices]: '{"HWBBBB":"Laptop","CODEC1":"Old PC"}' } });
    const onDevicesChanged = vi.fn();
    test.engine.onDevicesChanged = onDevicesChanged;
    test.engine.onlinePeers.set('GONE01', 'Gone');
    test.socket().deliver({
      type: 'peer-list',
      payload: [
        { id: test.engine.myId, name: 'Desk PC' },
        { id: 'HWAAAA', name: 'Desk PC' },
        { id: 'CODEB1', name: 'Laptop' },
        { id: 'HWBBBB', name: 'Laptop' },
        { id: 'CODEC1', name: '' },
      ],
    });
    expect(test.socket().sentOfType('identity-query').map((m) => [m.receiver, m.payload])).toEqual([
      ['CODEB1', { name: 'Desk PC' }],
      ['HWBBBB', { name: 'Desk PC' }],
      ['CODEC1', { name: 'Desk PC' }],
    ]);
    expect(test.engine.onlinePeers.has('GONE01')).toBe(false);
    expect(onDevicesChanged).toHaveBeenLastCalledWith([
      { id: 'HWBBBB', name: 'Laptop', isOnline: true, transferProgress: 0, transferType: null, isStable: false, isVerified: false },
      { id: 'CODEC1', name: 'Old PC', isOnline: false, transferProgress: 0, transferType: null, isStable: false, isVerified: false },
    ]);
  });

  it('answers an identity query with its name, hardware identifier and identity key, signed', async () => {
    const test = await connectedEngine();
    test.socket().deliver({ type: 'identity-query', sender: 'CODEB1', payload: { name: 'Laptop' } });
    await vi.waitFor(() => expect(test.socket().sentOfType('identity-response')).toHaveLength(1));
    expect(test.socket().sentOfType('identity-response')).toEqual([
      {
        type: 'identity-response',
        sender: test.engine.myId,
        receiver: 'CODEB1',
        payload: { name: 'Desk PC', myHardwareId: 'HWAAAA', publicKey: test.engine.myPublicKey, at: expect.any(Number), signature: expect.any(String) },
      },
    ]);
  });

  it('hands offers, answers and candidates over under the first hardware identifier mapped to the sender', async () => {
    const test = await connectedEngine();
    test.engine.hardwareToTemporaryMap.set('HWFIRST', 'CODEB1').set('HWLATER', 'CODEB1');
    test.socket().deliver({ type: 'offer', sender: 'CODEB1', payload: { type: 'offer', sdp: 'o' } });
    test.socket().deliver({ type: 'answer', sender: 'CODEB1', payload: { type: 'answer', sdp: 'a' } });
    test.socket().deliver({ type: 'candidate', sender: 'CODEZ9', payload: { candidate: 'c' } });
    await settle();
    expect(test.peers.events).toEqual([
      ['offer', 'HWFIRST', { type: 'offer', sdp: 'o' }],
      ['answer', 'HWFIRST', { type: 'answer', sdp: 'a' }],
      ['candidate', 'CODEZ9', { candidate: 'c' }],
    ]);
  });

  it('logs and drops bad frames and failing handlers, and goes on with the next message', async () => {
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    const test = await connectedEngine();
    test.engine.peerConnections.handleOffer = async () => {
      throw new Error('cannot answer');
    };
    const onPairRequest = vi.fn();
    test.engine.onPairRequestReceived = onPairRequest;
    test.socket().deliver('{not json');
    test.socket().deliver({ type: 'peer-list', payload: { id: 'X' } });
    test.socket().deliver({ type: 'pair-request', sender: 'CODEB1' });
    test.socket().deliver({ type: 'offer', sender: 'CODEB1', payload: {} });
    test.socket().deliver({ type: 'pair-request', sender: 'CODEB1', payload: { name: 'Laptop' } });
    await settle();
    expect(errors.mock.calls.map((call) => call[0])).toEqual(Array(4).fill('Error parsing signaling message'));
    expect(onPairRequest).toHaveBeenCalledWith('CODEB1', 'Laptop', undefined);
  });
});

describe('connection lifecycle', () => {
  it('reports its states, shows everyone offline after a close and tries again every 5 seconds', async () => {
    const test = await connectedEngine({ stored: { [StorageKey.pairedDevices]: '{"CODEB1":"Laptop"}' } });
    const statuses: string[] = [];
    const onDevicesChanged = vi.fn();
    test.engine.listen({ onDevicesChanged, onServerStatus: (status) => void statuses.push(status) });
    test.socket().deliver({ type: 'peer-list', payload: [{ id: 'CODEB1', name: 'Laptop' }] });
    vi.useFakeTimers();

    test.socket().drop();
    expect(console.log).toHaveBeenCalledWith('Disconnected. Retrying in 5 seconds...');
    expect(onDevicesChanged).toHaveBeenLastCalledWith([expect.objectContaining({ id: 'CODEB1', isOnline: false })]);
    const closed = test.socket();
    vi.advanceTimersByTime(4999);
    expect(test.socket()).toBe(closed);
    vi.advanceTimersByTime(1);
    expect(test.socket()).not.toBe(closed);
    expect(test.socket().url).toBe('ws://signal.test');
    expect(console.log).toHaveBeenCalledWith('Connecting to secure signaling server: ws://signal.test');

    const retried = test.socket();
    retried.drop();
    vi.advanceTimersByTime(5000);
    expect(test.socket()).not.toBe(retried);
    test.socket().accept();
    vi.useRealTimers();
    await joined(test.socket());
    expect(joins(test.socket().sent)[0]).toMatchObject({ companyCode: groupOf('GROUP-1') });
    expect(statuses).toEqual([
      ServerStatus.disconnected, ServerStatus.connecting,
      ServerStatus.disconnected, ServerStatus.connecting, ServerStatus.connected,
    ]);
  });

  it('replaces a connected socket without a "disconnected" report or a retry from the old one', async () => {
    const test = await connectedEngine();
    const statuses: string[] = [];
    test.engine.onServerStatus = (status) => statuses.push(status);
    vi.useFakeTimers();
    const old = test.socket();
    test.engine.connect('ws://other.test', 'GROUP-2');
    expect(old.readyState).toBe(3);
    old.onclose?.({});
    old.drop();
    test.socket().accept();
    vi.advanceTimersByTime(20_000);
    expect(statuses).toEqual([ServerStatus.connecting, ServerStatus.connected]);
    expect(test.socket().url).toBe('ws://other.test');
    vi.useRealTimers();
    await joined(test.socket());
    expect(joins(test.socket().sent)[0]).toMatchObject({ companyCode: groupOf('GROUP-2') });
  });

  it('treats a server URL that cannot be opened like a failed connection, and tries again', async () => {
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    let refuse = true;
    const opened: string[] = [];
    const test = makeEngine({
      seams: {
        openSocket: (url) => {
          if (refuse) throw new SyntaxError(`The URL '${url}' is invalid.`);
          opened.push(url);
          return new FakeSocket(url);
        },
      },
    });
    const statuses: string[] = [];
    test.engine.onServerStatus = (status) => statuses.push(status);
    vi.useFakeTimers();
    test.engine.connect('not a url', 'G');
    expect(errors).toHaveBeenCalledWith('Signaling socket error', expect.any(SyntaxError));
    expect(statuses.at(-1)).toBe(ServerStatus.disconnected);
    refuse = false;
    vi.advanceTimersByTime(5000);
    expect(opened).toEqual(['not a url']);
  });

  it('reports an error as "disconnected" and logs it', async () => {
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    const test = await connectedEngine();
    const statuses: string[] = [];
    test.engine.onServerStatus = (status) => statuses.push(status);
    test.socket().onerror?.({ type: 'error' });
    expect(errors).toHaveBeenCalledWith('Signaling socket error', { type: 'error' });
    expect(statuses).toEqual([ServerStatus.disconnected]);
  });
});

import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { StorageKey } from './protocol';
import { globalTimers, memoryKeyStore } from './seams';
import { connectedEngine, FakeRelay, makeEngine, settle, type TestEngine } from './testing/fakes';

beforeEach(() => {
  vi.spyOn(console, 'log').mockImplementation(() => {});
});

afterEach(() => {
  vi.restoreAllMocks();
});

const PARTNER_KEY = 'MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEpartnerKey';
const OTHER_KEY = 'MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEotherKey';

function stored(test: TestEngine) {
  const read = (key: string) => JSON.parse(test.storage.getItem(key) ?? 'null');
  return {
    paired: read(StorageKey.pairedDevices),
    stable: read(StorageKey.stableDevices),
    tempIds: read(StorageKey.deviceTempIds),
    keys: read(StorageKey.deviceKeys),
  };
}

const laptopPaired = { [StorageKey.pairedDevices]: '{"HWBBBB":"Laptop"}', [StorageKey.stableDevices]: '["HWBBBB"]', [StorageKey.deviceTempIds]: '{"HWBBBB":"OLDCOD"}' };

describe('identity exchange', () => {
  it.each([
    ['identity-response', true],
    ['identity-confirm', false],
  ])('%s from a paired machine records its code and presence (confirming: %s)', async (type, confirms) => {
    const test = await connectedEngine({ stored: laptopPaired });
    const onDevicesChanged = vi.fn();
    test.engine.onDevicesChanged = onDevicesChanged;
    test.socket().deliver({ type, sender: 'CODEB2', payload: { name: 'Laptop', myHardwareId: 'HWBBBB', publicKey: PARTNER_KEY } });

    expect(test.engine.hardwareToTemporaryMap.get('HWBBBB')).toBe('CODEB2');
    expect(stored(test).tempIds).toEqual({ HWBBBB: 'CODEB2' });
    expect(test.engine.getDeviceTempId('HWBBBB')).toBe('CODEB2');
    expect(onDevicesChanged).toHaveBeenLastCalledWith([expect.objectContaining({ id: 'HWBBBB', isOnline: true, isStable: true })]);
    const confirmations = test.socket().sentOfType('identity-confirm');
    expect(confirmations).toEqual(
      confirms ? [expect.objectContaining({ receiver: 'CODEB2', payload: { name: 'Desk PC', myHardwareId: 'HWAAAA', publicKey: test.engine.myPublicKey } })] : [],
    );
  });

  it.each([
    ['a confirm from an unknown hardware identifier', 'identity-confirm', { name: 'Laptop', myHardwareId: 'HWZZZZ' }, true],
    ['a confirm from a paired hardware identifier', 'identity-confirm', { name: 'Laptop', myHardwareId: 'HWBBBB' }, false],
    ['a response from an unknown hardware identifier', 'identity-response', { name: 'Laptop', myHardwareId: 'HWZZZZ' }, false],
    ['a confirm reporting "UNKNOWN"', 'identity-confirm', { name: 'Laptop', myHardwareId: 'UNKNOWN' }, false],
    ['a confirm without a hardware identifier', 'identity-confirm', { name: 'Laptop' }, false],
  ])('raises a re-approval request for %s: %s', async (_, type, payload, raised) => {
    const errors = vi.spyOn(console, 'error');
    const test = await connectedEngine({ stored: laptopPaired });
    const onAutoRepair = vi.fn();
    test.engine.onAutoRepairRequest = onAutoRepair;
    test.socket().deliver({ type, sender: 'CODEZ1', payload });
    expect(onAutoRepair.mock.calls).toEqual(raised ? [['HWZZZZ', 'Laptop', 'CODEZ1']] : []);
    expect(errors).not.toHaveBeenCalled();
  });

  it('approving a re-approval stores the partner stably with the key of the confirm that raised it', async () => {
    const test = await connectedEngine();
    test.socket().deliver({ type: 'identity-confirm', sender: 'CODEZ1', payload: { name: 'Laptop', myHardwareId: 'HWZZZZ', publicKey: PARTNER_KEY } });
    test.engine.respondToPairRequest('CODEZ1', 'Laptop', 'accept', 'HWZZZZ');
    expect(stored(test)).toEqual({ paired: { HWZZZZ: 'Laptop' }, stable: ['HWZZZZ'], tempIds: { HWZZZZ: 'CODEZ1' }, keys: { HWZZZZ: PARTNER_KEY } });
  });
});

describe('answering a pairing request', () => {
  it.each([
    ['a stable hardware identifier', 'HWBBBB', 'HWBBBB', ['HWBBBB'], { HWBBBB: 'CODEB1' }, [['HWBBBB', 'CODEB1']]],
    ['"UNKNOWN"', 'UNKNOWN', 'CODEB1', [], {}, []],
    ['no hardware identifier', undefined, 'CODEB1', [], {}, [['CODEB1', 'CODEB1']]],
    ['an empty hardware identifier', '', 'CODEB1', [], {}, [['CODEB1', 'CODEB1']]],
  ])('stores a partner reporting %s under its device key', async (_, hardwareId, deviceKey, stable, tempIds, mapping) => {
    const test = await connectedEngine();
    const onDevicesChanged = vi.fn();
    test.engine.onDevicesChanged = onDevicesChanged;
    const onFileReceived = vi.fn();
    test.engine.onFileReceived = onFileReceived;
    test.socket().deliver({ type: 'pair-request', sender: 'CODEB1', payload: { name: "Bob's Laptop", myHardwareId: hardwareId, publicKey: PARTNER_KEY } });
    test.engine.respondToPairRequest('CODEB1', "Bob's Laptop", 'accept', hardwareId);
    await settle();

    expect(test.socket().sentOfType('pair-response')).toEqual([
      {
        type: 'pair-response',
        sender: test.engine.myId,
        receiver: 'CODEB1',
        payload: { name: 'Desk PC', decision: 'accept', myHardwareId: 'HWAAAA', publicKey: test.engine.myPublicKey },
      },
    ]);
    expect(stored(test)).toEqual({ paired: { [deviceKey]: "Bob's Laptop" }, stable, tempIds, keys: { [deviceKey]: PARTNER_KEY } });
    expect([...test.engine.hardwareToTemporaryMap]).toEqual(mapping);
    expect(test.hostCalls.filter((call) => call.name === 'create_device_folder')).toEqual([{ name: 'create_device_folder', args: { deviceFolder: 'Bob-s-Laptop' } }]);
    expect(onFileReceived).toHaveBeenCalled();
    expect(onDevicesChanged).toHaveBeenLastCalledWith([
      { id: deviceKey, name: "Bob's Laptop", isOnline: false, transferProgress: 0, transferType: null, isStable: stable.length > 0, isVerified: true },
    ]);
  });

  it('passes the request on with the hardware identifier as it came, and keeps a partner without a key unverified', async () => {
    const test = await connectedEngine();
    const onPairRequest = vi.fn();
    test.engine.onPairRequestReceived = onPairRequest;
    test.socket().deliver({ type: 'pair-request', sender: 'CODEB1', payload: { name: 'Laptop', myHardwareId: 'HWBBBB' } });
    expect(onPairRequest).toHaveBeenCalledWith('CODEB1', 'Laptop', 'HWBBBB');
    test.engine.respondToPairRequest('CODEB1', 'Laptop', 'accept', 'HWBBBB');
    expect(test.engine.isDeviceVerified('HWBBBB')).toBe(false);
    expect(stored(test).keys).toEqual({});
  });

  it('declines without storing anything or sending its key', async () => {
    const test = await connectedEngine();
    test.socket().deliver({ type: 'pair-request', sender: 'CODEB1', payload: { name: 'Laptop', myHardwareId: 'HWBBBB', publicKey: PARTNER_KEY } });
    test.engine.respondToPairRequest('CODEB1', 'Laptop', 'decline', 'HWBBBB');
    expect(test.socket().sentOfType('pair-response').map((m) => m.payload)).toEqual([{ name: 'Desk PC', decision: 'decline', myHardwareId: 'HWAAAA' }]);
    expect(test.engine.getPairedDevices()).toEqual(new Map());
    expect(test.hostCalls.some((call) => call.name === 'create_device_folder')).toBe(false);
  });

  it('keeps the pairing when the folder cannot be created', async () => {
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    const test = await connectedEngine({ host: { create_device_folder: () => Promise.reject('Access is denied. (os error 5)') } });
    test.engine.respondToPairRequest('CODEB1', 'Laptop', 'accept', 'HWBBBB');
    await settle();
    expect(errors).toHaveBeenCalledWith('Error creating device folder upon pairing', 'Access is denied. (os error 5)');
    expect(test.engine.getPairedDevices().has('HWBBBB')).toBe(true);
  });
});

describe('answers to own requests', () => {
  const accept = (publicKey = PARTNER_KEY, myHardwareId = 'HWBBBB') => ({
    type: 'pair-response',
    sender: 'CODEB1',
    payload: { name: 'Laptop', decision: 'accept', myHardwareId, publicKey },
  });
  const tenMinutes = 10 * 60 * 1000;
  interface AcceptanceCase {
    case: string;
    asked?: string;
    later?: number;
    stored: Record<string, string>;
    answer?: ReturnType<typeof accept>;
    applied: boolean;
  }

  it.each<AcceptanceCase>([
    { case: 'asked by device code', asked: 'CODEB1', stored: {}, applied: true },
    { case: 'asked by hardware identifier', asked: 'HWBBBB', stored: {}, applied: true },
    { case: 'registered under that hardware identifier', stored: laptopPaired, applied: true },
    { case: 'registered under the device code', stored: { [StorageKey.pairedDevices]: '{"CODEB1":"Laptop"}' }, answer: accept(PARTNER_KEY, ''), applied: true },
    { case: 'neither asked nor registered', stored: {}, applied: false },
    { case: 'asked another computer', asked: 'CODEC1', stored: {}, applied: false },
    { case: 'asked longer ago than ten minutes', asked: 'CODEB1', later: tenMinutes, stored: {}, applied: false },
    { case: 'asked just under ten minutes ago', asked: 'CODEB1', later: tenMinutes - 1, stored: {}, applied: true },
    { case: 'registered with the same pinned key', stored: { ...laptopPaired, [StorageKey.deviceKeys]: JSON.stringify({ HWBBBB: PARTNER_KEY }) }, applied: true },
    { case: 'registered with another pinned key', stored: { ...laptopPaired, [StorageKey.deviceKeys]: JSON.stringify({ HWBBBB: OTHER_KEY }) }, applied: false },
    { case: 'asked, though another key is pinned', asked: 'HWBBBB', stored: { ...laptopPaired, [StorageKey.deviceKeys]: JSON.stringify({ HWBBBB: OTHER_KEY }) }, applied: true },
  ])('an acceptance when $case is applied: $applied', async ({ asked, later = 0, stored: initial, answer = accept(), applied }) => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    let now = 1_000_000;
    const test = await connectedEngine({ stored: initial, seams: { timers: { ...globalTimers, now: () => now } } });
    const onPairResponse = vi.fn();
    test.engine.onPairResponseReceived = onPairResponse;
    const before = stored(test);
    if (asked) test.engine.sendPairRequest(asked);
    now += later;
    test.socket().deliver(answer);
    await settle();

    if (applied) {
      const deviceKey = answer.payload.myHardwareId || 'CODEB1';
      expect(test.engine.getPairedDevices().get(deviceKey)).toBe('Laptop');
      expect(test.engine.getPinnedKey(deviceKey)).toBe(PARTNER_KEY);
      expect(test.engine.getDeviceTempId(deviceKey)).toBe('CODEB1');
      expect(test.hostCalls.some((call) => call.name === 'create_device_folder')).toBe(true);
      expect(onPairResponse).toHaveBeenCalledWith('Laptop', 'accept');
    } else {
      expect(stored(test)).toEqual(before);
      expect(onPairResponse).not.toHaveBeenCalled();
    }
  });

  it('settles the request on a refusal, reports it, and ignores a later acceptance', async () => {
    const test = await connectedEngine();
    const onPairResponse = vi.fn();
    test.engine.onPairResponseReceived = onPairResponse;
    test.engine.sendPairRequest('HWBBBB');
    test.socket().deliver({ type: 'pair-response', sender: 'CODEB1', payload: { name: '', decision: 'decline', myHardwareId: 'HWBBBB' } });
    test.socket().deliver(accept());
    expect(onPairResponse.mock.calls).toEqual([['CODEB1', 'decline']]);
    expect(test.engine.getPairedDevices()).toEqual(new Map());
  });

  it('sends its request with its name, hardware identifier and key to the target as typed', async () => {
    const test = await connectedEngine();
    test.engine.sendPairRequest('HWBBBB');
    expect(console.log).toHaveBeenCalledWith('Sending pair request to: HWBBBB');
    expect(test.socket().sent).toEqual([
      { type: 'pair-request', sender: test.engine.myId, receiver: 'HWBBBB', payload: { name: 'Desk PC', myHardwareId: 'HWAAAA', publicKey: test.engine.myPublicKey } },
    ]);
  });
});

describe('unpairing', () => {
  const pairedWithKey = { ...laptopPaired, [StorageKey.deviceKeys]: JSON.stringify({ HWBBBB: PARTNER_KEY }) };

  it('removes the partner here, tells it, and closes its connection; folder and code mapping stay', async () => {
    const test = await connectedEngine({ stored: pairedWithKey });
    test.engine.hardwareToTemporaryMap.set('HWBBBB', 'CODEB1');
    test.engine.removePairedDevice('HWBBBB');
    expect(test.socket().sent).toEqual([
      { type: 'pair-response', sender: test.engine.myId, receiver: 'CODEB1', payload: { name: 'Desk PC', decision: 'unpair' } },
    ]);
    expect(stored(test)).toEqual({ paired: {}, stable: [], tempIds: {}, keys: {} });
    expect(test.peers.events).toEqual([['close', 'HWBBBB']]);
    expect(test.engine.hardwareToTemporaryMap.get('HWBBBB')).toBe('CODEB1');
    expect(test.hostCalls.map((call) => call.name)).not.toContain('delete_file');
  });

  it('ignores a device key that is not registered', async () => {
    const test = await connectedEngine();
    test.engine.removePairedDevice('HWBBBB');
    expect(test.socket().sent).toEqual([]);
  });

  it('forgets a partner that unpaired this computer, under its code and its hardware identifier, without telling the application', async () => {
    const test = await connectedEngine({ stored: pairedWithKey });
    test.engine.hardwareToTemporaryMap.set('HWBBBB', 'CODEB1');
    const onPairResponse = vi.fn();
    test.engine.onPairResponseReceived = onPairResponse;
    test.socket().deliver({ type: 'pair-response', sender: 'CODEB1', payload: { name: 'Laptop', decision: 'unpair' } });
    expect(stored(test)).toEqual({ paired: {}, stable: [], tempIds: {}, keys: {} });
    expect(test.peers.events).toEqual([['cleanup', 'CODEB1'], ['cleanup', 'HWBBBB']]);
    expect(onPairResponse).not.toHaveBeenCalled();
  });
});

describe('two computers', () => {
  async function twoComputers() {
    const relay = new FakeRelay();
    const a = await connectedEngine({ relay });
    const b = await connectedEngine({ relay, host: { get_computer_name: () => 'Laptop', get_hardware_id: () => 'HWBBBB' } });
    return { a, b };
  }

  it('pin each other\'s keys at pairing and show the same verification code', async () => {
    const { a, b } = await twoComputers();
    let requestCode = '';
    b.engine.onPairRequestReceived = (code, name, hardwareId) => {
      void b.engine.getPairRequestVerificationCode(code).then((shown) => (requestCode = shown));
      b.engine.respondToPairRequest(code, name, 'accept', hardwareId);
    };
    a.engine.sendPairRequest(b.engine.myId);
    await settle();

    expect(a.engine.getPinnedKey('HWBBBB')).toBe(b.engine.myPublicKey);
    expect(b.engine.getPinnedKey('HWAAAA')).toBe(a.engine.myPublicKey);
    const codeOnA = await a.engine.getVerificationCode('HWBBBB');
    expect(codeOnA).toMatch(/^\d{6}$/);
    expect(await b.engine.getVerificationCode('HWAAAA')).toBe(codeOnA);
    expect(requestCode).toBe(codeOnA);
    expect(await a.engine.getVerificationCode('HWZZZZ')).toBe('');
  });

  it('unpair on both sides', async () => {
    const { a, b } = await twoComputers();
    b.engine.onPairRequestReceived = (code, name, hardwareId) => b.engine.respondToPairRequest(code, name, 'accept', hardwareId);
    a.engine.sendPairRequest('HWBBBB');
    await settle();
    expect([a.engine.getPairedDevices().has('HWBBBB'), b.engine.getPairedDevices().has('HWAAAA')]).toEqual([true, true]);

    b.engine.removePairedDevice('HWAAAA');
    await settle();
    expect([stored(a), stored(b)]).toEqual([
      { paired: {}, stable: [], tempIds: {}, keys: {} },
      { paired: {}, stable: [], tempIds: {}, keys: {} },
    ]);
  });
});

describe('the identity key', () => {
  it('holds back a message that carries it until it is known', async () => {
    let release!: () => void;
    const store = memoryKeyStore();
    const slowStore = { ...store, load: () => new Promise<null>((resolve) => (release = () => resolve(null))) };
    const test = makeEngine({ seams: { identityKeyStore: slowStore } });
    await settle();
    test.engine.connect('ws://signal.test', 'G');
    test.socket().accept();
    test.socket().frames.length = 0;
    test.engine.sendPairRequest('CODEB1');
    expect(test.socket().sent).toEqual([]);
    release();
    await test.engine.identityKeyReady;
    await settle();
    expect(test.socket().sent.map((m) => m.payload)).toEqual([{ name: 'Desk PC', myHardwareId: 'HWAAAA', publicKey: test.engine.myPublicKey }]);
    expect(test.engine.myPublicKey).not.toBe('');
  });

  it('keeps the same key across restarts', async () => {
    const identityKeyStore = memoryKeyStore();
    const first = await connectedEngine({ seams: { identityKeyStore } });
    const second = await connectedEngine({ seams: { identityKeyStore } });
    expect(second.engine.myPublicKey).toBe(first.engine.myPublicKey);
  });

  it('sends without a key when none can be made', async () => {
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    const test = await connectedEngine({ seams: { identityKeyStore: { load: () => Promise.reject(new Error('no database')), save: async () => {} } } });
    test.engine.sendPairRequest('CODEB1');
    expect(errors).toHaveBeenCalledWith('Error preparing the identity key', expect.any(Error));
    expect(test.socket().sent.map((m) => m.payload)).toEqual([{ name: 'Desk PC', myHardwareId: 'HWAAAA' }]);
  });
});

describe('callbacks', () => {
  it('replaces the first six always and the last two only when given', async () => {
    const test = await connectedEngine();
    const [error, clipboard] = [vi.fn(), vi.fn()];
    test.engine.setCallbacks(vi.fn(), vi.fn(), vi.fn(), vi.fn(), vi.fn(), vi.fn(), error, clipboard);
    test.engine.setCallbacks(undefined, undefined, undefined, undefined, undefined, undefined);
    const { onDevicesChanged, onProgress, onFileReceived, onServerStatus, onPairRequestReceived, onPairResponseReceived } = test.engine;
    expect([onDevicesChanged, onProgress, onFileReceived, onServerStatus, onPairRequestReceived, onPairResponseReceived]).toEqual(Array(6).fill(undefined));
    expect([test.engine.onErrorCallback, test.engine.onClipboardReceived]).toEqual([error, clipboard]);
  });
});

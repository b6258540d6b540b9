import { createHmac } from 'node:crypto';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { commitOf, drawNonce, loadOrCreateIdentityKey, pairingCode, type IdentityKey } from './identity-key';
import { StorageKey } from '../protocol';
import { globalTimers, memoryKeyStore } from '../seams';
import { signClaim } from './signal-claims';
import { announcePeers, connectedEngine, FakeRelay, joined, makeEngine, settle, type TestEngine } from '../testing/fakes';

beforeEach(() => {
  vi.spyOn(console, 'log').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});

afterEach(() => {
  vi.restoreAllMocks();
});

const until = (check: () => unknown) => vi.waitFor(() => expect(check()).toBeTruthy(), { timeout: 3000, interval: 5 });
const subtle = globalThis.crypto.subtle;
const newKey = () => loadOrCreateIdentityKey(subtle, memoryKeyStore());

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
const pinned = (key: string) => ({ ...laptopPaired, [StorageKey.deviceKeys]: JSON.stringify({ HWBBBB: key }) });

/** Laptop (CODEB1 and HWBBBB on one connection) and a stranger (STRANG) in the group. */
function laptopAndStranger(test: TestEngine) {
  announcePeers(test.socket(), ['Desk PC', test.engine.myId, 'HWAAAA'], ['Laptop', 'CODEB1', 'HWBBBB'], ['Evil', 'STRANG']);
}

/** The test plays a requester: a committed "pair-request", and the reveal once the nonce came back. */
async function requestAs(test: TestEngine, sender: string, key: IdentityKey, hardwareId: string | undefined = 'HWBBBB') {
  const nonce = drawNonce(32);
  const commit = await commitOf(subtle, key.publicKey, nonce);
  const nonces = () => test.socket().sentOfType('pair-nonce').filter((m) => m.receiver === sender);
  const before = nonces().length;
  test.socket().deliver({ type: 'pair-request', sender, receiver: test.engine.myId, payload: { name: 'Laptop', myHardwareId: hardwareId, publicKey: key.publicKey, commit } });
  await until(() => nonces().length > before);
  const answer = nonces().at(-1)!.payload as { publicKey: string; nonce: string };
  test.socket().deliver({ type: 'pair-reveal', sender, receiver: test.engine.myId, payload: { nonce } });
  const code = await pairingCode(subtle, answer.publicKey, key.publicKey, answer.nonce, nonce);
  await until(() => test.engine.getPairingView(sender).verificationCode === code);
  return code;
}

/** The test plays the target of the engine's own request to `sender`: its nonce, and the nonces of the exchange once revealed. */
async function answerNonce(test: TestEngine, sender: string, key: IdentityKey) {
  await until(() => test.socket().sentOfType('pair-request').length > 0);
  const targetNonce = drawNonce(32);
  test.socket().deliver({ type: 'pair-nonce', sender, receiver: test.engine.myId, payload: { publicKey: key.publicKey, nonce: targetNonce } });
  await until(() => test.socket().sentOfType('pair-reveal').length > 0);
  const requesterNonce = (test.socket().sentOfType('pair-reveal').at(-1)!.payload as { nonce: string }).nonce;
  return { targetNonce, requesterNonce };
}

interface AcceptanceOptions {
  signer?: IdentityKey | null;
  publicKey?: string;
  subject?: string;
  sender?: string;
  signedSender?: string;
  ageMs?: number;
  myHardwareId?: string;
}

/** An acceptance from `sender`, signed over `subject` (the exchange's nonces) unless told otherwise. */
async function acceptance(test: TestEngine, key: IdentityKey, subject: string, options: AcceptanceOptions = {}) {
  const sender = options.sender ?? 'CODEB1';
  const payload = { name: 'Laptop', decision: 'accept', myHardwareId: options.myHardwareId ?? 'HWBBBB', publicKey: options.publicKey ?? key.publicKey };
  const signer = options.signer === undefined ? key : options.signer;
  const envelope = { type: 'pair-response', sender: options.signedSender ?? sender, receiver: test.engine.myId };
  const body = signer ? await signClaim(subtle, signer, envelope, payload, Date.now() - (options.ageMs ?? 0), options.subject ?? subject) : payload;
  return { type: 'pair-response', sender, receiver: test.engine.myId, payload: body };
}

const exchangeOf = ({ targetNonce, requesterNonce }: { targetNonce: string; requesterNonce: string }) => `${targetNonce}|${requesterNonce}`;

describe('pairing through the committed code', () => {
  async function twoComputers() {
    const relay = new FakeRelay();
    const a = await connectedEngine({ relay });
    const b = await connectedEngine({ relay, host: { get_computer_name: () => 'Laptop', get_hardware_id: () => 'HWBBBB' } });
    await settle();
    return { a, b };
  }

  it.each(['the partner accepts first', 'the user confirms first'])('both panels show the same code, and the keys are pinned once the user confirmed and the partner accepted: %s', async (order) => {
    const { a, b } = await twoComputers();
    const requests: string[] = [];
    b.engine.onPairRequestReceived = (code) => requests.push(code);
    a.engine.sendPairRequest(b.engine.myId);
    await until(() => a.engine.getPairingView(b.engine.myId).verificationCode && b.engine.getPairingView(a.engine.myId).verificationCode);
    const shown = a.engine.getPairingView(b.engine.myId).verificationCode;
    expect(shown).toMatch(/^\d{6}$/);
    expect(b.engine.getPairingView(a.engine.myId)).toMatchObject({ state: 'requestedByPartner', verificationCode: shown, unverifiable: false, keyChanged: false });
    expect(a.engine.getPairingView(b.engine.myId)).toMatchObject({ state: 'requested', waitingFor: 'confirmAndAcceptance' });
    expect(a.engine.getOwnPairRequests()).toEqual([b.engine.myId]);
    expect(requests).toEqual([a.engine.myId]);

    const accept = () => expect(b.engine.respondToPairRequest(a.engine.myId, 'Desk PC', 'accept', 'HWAAAA', shown)).toBe(true);
    const confirm = () => expect(a.engine.confirmPairRequest(b.engine.myId, shown)).toBe(true);
    if (order === 'the partner accepts first') {
      accept();
      await until(() => a.engine.getPairingView(b.engine.myId).waitingFor === 'confirm');
      expect(a.engine.getPairedDevices().size).toBe(0);
      confirm();
    } else {
      confirm();
      expect(a.engine.getPairingView(b.engine.myId).waitingFor).toBe('acceptance');
      expect(a.engine.getPairedDevices().size).toBe(0);
      accept();
    }
    await until(() => a.engine.getPairedDevices().has('HWBBBB'));
    expect(a.engine.getPinnedKey('HWBBBB')).toBe(b.engine.myPublicKey);
    expect(b.engine.getPinnedKey('HWAAAA')).toBe(a.engine.myPublicKey);
    expect(stored(a)).toMatchObject({ paired: { HWBBBB: 'Laptop' }, stable: ['HWBBBB'], tempIds: { HWBBBB: b.engine.myId } });
    expect(a.engine.getOwnPairRequests()).toEqual([]);
    const fingerprint = await a.engine.getVerificationCode('HWBBBB');
    expect(fingerprint).toMatch(/^\d{5}( \d{5}){5}$/);
    expect(await b.engine.getVerificationCode('HWAAAA')).toBe(fingerprint);
  });

  it('a key swapped while a request waits changes the code on screen, and Accept pins the key whose code was shown', async () => {
    const [first, second] = [await newKey(), await newKey()];
    for (const [shownFirst, expected] of [[true, first], [false, second]] as const) {
      const test = await connectedEngine();
      laptopAndStranger(test);
      const firstCode = await requestAs(test, 'CODEB1', first);
      const secondCode = await requestAs(test, 'CODEB1', second);
      expect(secondCode).not.toBe(firstCode);
      expect(test.engine.getPairingView('CODEB1').verificationCode).toBe(secondCode);
      test.engine.respondToPairRequest('CODEB1', 'Laptop', 'accept', 'HWBBBB', shownFirst ? firstCode : secondCode);
      expect(test.engine.getPinnedKey('HWBBBB')).toBe(expected.publicKey);
    }
  });

  it('Accept waits for the code; a code never shown pins nothing', async () => {
    const test = await connectedEngine();
    laptopAndStranger(test);
    const key = await newKey();
    const nonce = drawNonce(32);
    test.socket().deliver({ type: 'pair-request', sender: 'CODEB1', payload: { name: 'Laptop', myHardwareId: 'HWBBBB', publicKey: key.publicKey, commit: await commitOf(subtle, key.publicKey, nonce) } });
    await until(() => test.socket().sentOfType('pair-nonce').length === 1);
    expect(test.engine.respondToPairRequest('CODEB1', 'Laptop', 'accept', 'HWBBBB')).toBe(false);
    expect(test.engine.respondToPairRequest('CODEB1', 'Laptop', 'accept', 'HWBBBB', '123456')).toBe(false);
    expect(test.engine.getPairedDevices().size).toBe(0);
    expect(test.socket().sentOfType('pair-response')).toEqual([]);
  });

  it('a reveal that does not open the commit ends the request', async () => {
    const test = await connectedEngine();
    laptopAndStranger(test);
    const key = await newKey();
    test.socket().deliver({ type: 'pair-request', sender: 'CODEB1', payload: { name: 'Laptop', myHardwareId: 'HWBBBB', publicKey: key.publicKey, commit: await commitOf(subtle, key.publicKey, drawNonce(32)) } });
    await until(() => test.socket().sentOfType('pair-nonce').length === 1);
    test.socket().deliver({ type: 'pair-reveal', sender: 'CODEB1', payload: { nonce: drawNonce(32) } });
    await until(() => test.engine.getPairingView('CODEB1').state === 'notPaired');
  });

  it('a requester that sends no commit is marked as not verifiable and paired with the key it sent', async () => {
    const test = await connectedEngine();
    laptopAndStranger(test);
    const key = await newKey();
    test.socket().deliver({ type: 'pair-request', sender: 'CODEB1', payload: { name: 'Laptop', myHardwareId: 'HWBBBB', publicKey: key.publicKey } });
    await until(() => test.engine.getPairingView('CODEB1').state === 'requestedByPartner');
    expect(test.engine.getPairingView('CODEB1')).toMatchObject({ unverifiable: true, verificationCode: '' });
    expect(test.socket().sentOfType('pair-nonce')).toEqual([]);
    expect(test.engine.respondToPairRequest('CODEB1', 'Laptop', 'accept', 'HWBBBB')).toBe(true);
    expect(test.engine.getPinnedKey('HWBBBB')).toBe(key.publicKey);
  });

  it('the requester takes only the first nonce, and Confirm counts only for the code on screen', async () => {
    const test = await connectedEngine();
    laptopAndStranger(test);
    const [real, other] = [await newKey(), await newKey()];
    test.engine.sendPairRequest('CODEB1');
    expect(test.engine.confirmPairRequest('CODEB1')).toBe(false);
    const nonces = await answerNonce(test, 'CODEB1', real);
    await until(() => test.engine.getPairingView('CODEB1').verificationCode);
    const code = test.engine.getPairingView('CODEB1').verificationCode;
    test.socket().deliver({ type: 'pair-nonce', sender: 'CODEB1', payload: { publicKey: other.publicKey, nonce: drawNonce(32) } });
    await settle();
    expect(test.engine.getPairingView('CODEB1').verificationCode).toBe(code);
    expect(test.socket().sentOfType('pair-reveal')).toHaveLength(1);
    expect(test.engine.confirmPairRequest('CODEB1', code === '000000' ? '111111' : '000000')).toBe(false);
    expect(test.engine.confirmPairRequest('CODEB1', code)).toBe(true);
    test.socket().deliver(await acceptance(test, real, exchangeOf(nonces)));
    await until(() => test.engine.getPinnedKey('HWBBBB') === real.publicKey);
  });

  it('a changed key is pinned only when the user accepts the new key with the code on screen', async () => {
    const test = await connectedEngine({ stored: pinned('MFkwOLDKEY') });
    laptopAndStranger(test);
    const key = await newKey();
    test.engine.sendPairRequest('CODEB1');
    const nonces = await answerNonce(test, 'CODEB1', key);
    await until(() => test.engine.getPairingView('CODEB1').keyChanged);
    test.socket().deliver(await acceptance(test, key, exchangeOf(nonces)));
    await until(() => test.engine.getPairingView('CODEB1').waitingFor === 'confirm');
    expect(test.engine.getPinnedKey('HWBBBB')).toBe('MFkwOLDKEY');
    expect(test.engine.confirmPairRequest('CODEB1', test.engine.getPairingView('CODEB1').verificationCode)).toBe(true);
    expect(test.engine.getPinnedKey('HWBBBB')).toBe(key.publicKey);
  });
});

describe('answering a pairing request', () => {
  it.each([
    ['a stable hardware identifier on the same connection', 'HWBBBB', 'HWBBBB', ['HWBBBB'], { HWBBBB: 'CODEB1' }],
    ['a hardware identifier another connection holds', 'HWEVIL', 'CODEB1', [], {}],
    ['"UNKNOWN"', 'UNKNOWN', 'CODEB1', [], {}],
    ['no hardware identifier', '', 'CODEB1', [], {}],
  ])('stores a partner reporting %s under its device key', async (_, hardwareId, deviceKey, stable, tempIds) => {
    const test = await connectedEngine();
    announcePeers(test.socket(), ['Laptop', 'CODEB1', 'HWBBBB'], ['Evil', 'HWEVIL']);
    const reported: unknown[] = [];
    test.engine.onPairRequestReceived = (...args) => reported.push(args);
    const key = await newKey();
    const code = await requestAs(test, 'CODEB1', key, hardwareId ?? '');
    test.engine.respondToPairRequest('CODEB1', "Bob's Laptop", 'accept', hardwareId, code);
    await until(() => test.socket().sentOfType('pair-response').length === 1);
    const counted = deviceKey === 'HWBBBB' ? 'HWBBBB' : undefined;
    expect(reported).toEqual([['CODEB1', 'Laptop', counted]]);
    expect(test.socket().sentOfType('pair-response').map((m) => m.payload)).toEqual([
      { name: 'Desk PC', decision: 'accept', myHardwareId: 'HWAAAA', publicKey: test.engine.myPublicKey, at: expect.any(Number), signature: expect.any(String) },
    ]);
    expect(stored(test)).toEqual({ paired: { [deviceKey]: "Bob's Laptop" }, stable, tempIds, keys: { [deviceKey]: key.publicKey } });
    expect(test.hostCalls.filter((call) => call.name === 'create_device_folder')).toEqual([{ name: 'create_device_folder', args: { deviceFolder: 'Bob-s-Laptop' } }]);
  });

  it('declines without storing anything or sending its key', async () => {
    const test = await connectedEngine();
    laptopAndStranger(test);
    await requestAs(test, 'CODEB1', await newKey());
    test.engine.respondToPairRequest('CODEB1', 'Laptop', 'decline', 'HWBBBB');
    expect(test.socket().sentOfType('pair-response').map((m) => m.payload)).toEqual([{ name: 'Desk PC', decision: 'decline', myHardwareId: 'HWAAAA' }]);
    expect(test.engine.getPairedDevices()).toEqual(new Map());
    expect(test.engine.getPairingView('CODEB1').state).toBe('notPaired');
  });

  it('keeps the pairing when the folder cannot be created', async () => {
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    const test = await connectedEngine({ host: { create_device_folder: () => Promise.reject('Access is denied. (os error 5)') } });
    laptopAndStranger(test);
    const code = await requestAs(test, 'CODEB1', await newKey());
    test.engine.respondToPairRequest('CODEB1', 'Laptop', 'accept', 'HWBBBB', code);
    await settle();
    expect(errors).toHaveBeenCalledWith('Error creating device folder upon pairing', 'Access is denied. (os error 5)');
    expect(test.engine.getPairedDevices().has('HWBBBB')).toBe(true);
  });

  it('a request with another key from a pinned partner is shown as a changed key; one without a key never removes the pinned one', async () => {
    const test = await connectedEngine({ stored: pinned('MFkwOLDKEY') });
    laptopAndStranger(test);
    await requestAs(test, 'CODEB1', await newKey());
    expect(test.engine.getPairingView('CODEB1').keyChanged).toBe(true);
    test.socket().deliver({ type: 'pair-request', sender: 'CODEB1', payload: { name: 'Laptop', myHardwareId: 'HWBBBB' } });
    await until(() => test.engine.getPairingView('CODEB1').unverifiable);
    test.engine.respondToPairRequest('CODEB1', 'Laptop', 'accept', 'HWBBBB');
    expect(test.engine.getPinnedKey('HWBBBB')).toBe('MFkwOLDKEY');
  });
});

describe('answers to own requests', () => {
  const tenMinutes = 10 * 60 * 1000;
  interface AcceptanceCase {
    case: string;
    asked?: string;
    /** The acceptance comes before the nonce, so before any code was shown here. */
    early?: boolean;
    later?: number;
    options?: (keys: { real: IdentityKey; other: IdentityKey }) => AcceptanceOptions;
    applied: string | null;
  }
  const cases: AcceptanceCase[] = [
    { case: 'signed for this exchange by the asked code', applied: 'HWBBBB' },
    { case: 'signed by the connection of the asked hardware identifier', asked: 'HWBBBB', applied: 'HWBBBB' },
    { case: 'signed, claiming another connection\'s identifier', options: () => ({ myHardwareId: 'HWEVIL' }), applied: 'CODEB1' },
    { case: 'sent before any code was shown here', early: true, applied: null },
    { case: 'unsigned', options: () => ({ signer: null }), applied: null },
    { case: 'signed for other nonces', options: () => ({ subject: `${drawNonce(32)}|${drawNonce(32)}` }), applied: null },
    { case: 'signed by another key, carrying it', options: ({ other }) => ({ signer: other, publicKey: other.publicKey }), applied: null },
    { case: 'signed by the key behind the code, carrying another', options: ({ other }) => ({ publicKey: other.publicKey }), applied: null },
    { case: 'replayed by a stranger', options: () => ({ sender: 'STRANG', signedSender: 'CODEB1' }), applied: null },
    { case: 'signed by a stranger for itself', options: () => ({ sender: 'STRANG' }), applied: null },
    { case: 'signed more than five minutes ago', options: () => ({ ageMs: 5 * 60 * 1000 + 1000 }), applied: null },
    { case: 'to a request older than ten minutes', later: tenMinutes, applied: null },
    { case: 'to a request just under ten minutes old', later: tenMinutes - 1, applied: 'HWBBBB' },
  ];

  it.each(cases)('an acceptance $case, with the user\'s Confirm, pairs under $applied', async ({ asked = 'CODEB1', early, later = 0, options, applied }) => {
    let now = Date.now();
    const test = await connectedEngine({ seams: { timers: { ...globalTimers, now: () => now } } });
    announcePeers(test.socket(), ['Laptop', 'CODEB1', 'HWBBBB'], ['Evil', 'STRANG', 'HWEVIL']);
    const onPairResponse = vi.fn();
    test.engine.onPairResponseReceived = onPairResponse;
    const keys = { real: await newKey(), other: await newKey() };
    test.engine.sendPairRequest(asked);
    if (early) test.socket().deliver(await acceptance(test, keys.real, 'no exchange yet'));
    const nonces = await answerNonce(test, 'CODEB1', keys.real);
    await until(() => test.engine.getPairingView(asked).verificationCode);
    now += later;
    const confirmed = test.engine.confirmPairRequest(asked, test.engine.getPairingView(asked).verificationCode);
    expect(confirmed).toBe(later < tenMinutes);
    if (!early) test.socket().deliver(await acceptance(test, keys.real, exchangeOf(nonces), { ageMs: -later, ...options?.(keys) }));
    await settle();
    await new Promise((resolve) => setTimeout(resolve, 20));

    if (applied) {
      expect([...test.engine.getPairedDevices()]).toEqual([[applied, 'Laptop']]);
      expect(test.engine.getPinnedKey(applied)).toBe(keys.real.publicKey);
      expect(test.engine.getDeviceCode(applied)).toBe('CODEB1');
      expect(onPairResponse).toHaveBeenCalledWith('Laptop', 'accept');
    } else {
      expect(test.engine.getPairedDevices().size).toBe(0);
      expect(test.engine.registry.deviceKeys.size).toBe(0);
      expect(onPairResponse).not.toHaveBeenCalled();
      expect(test.hostCalls.filter((call) => call.name === 'create_device_folder')).toEqual([]);
    }
  });

  it('settles the request on a refusal, reports it, and ignores a later acceptance', async () => {
    const test = await connectedEngine();
    laptopAndStranger(test);
    const onPairResponse = vi.fn();
    test.engine.onPairResponseReceived = onPairResponse;
    test.engine.sendPairRequest('HWBBBB');
    const key = await newKey();
    const nonces = await answerNonce(test, 'CODEB1', key);
    test.socket().deliver({ type: 'pair-response', sender: 'CODEB1', payload: { name: '', decision: 'decline', myHardwareId: 'HWBBBB' } });
    test.socket().deliver(await acceptance(test, key, exchangeOf(nonces)));
    await settle();
    expect(test.engine.confirmPairRequest('HWBBBB')).toBe(false);
    await settle();
    expect(onPairResponse.mock.calls).toEqual([['CODEB1', 'decline']]);
    expect(test.engine.getPairedDevices()).toEqual(new Map());
  });

  it('sends its request with its name, hardware identifier, key and commit to the target as typed', async () => {
    const test = await connectedEngine();
    test.engine.sendPairRequest('HWBBBB');
    await until(() => test.socket().sent.length === 1);
    expect(console.log).toHaveBeenCalledWith('Sending pair request to: HWBBBB');
    expect(test.socket().sent).toEqual([
      { type: 'pair-request', sender: test.engine.myId, receiver: 'HWBBBB', payload: { name: 'Desk PC', myHardwareId: 'HWAAAA', publicKey: test.engine.myPublicKey, commit: expect.any(String) } },
    ]);
  });
});

describe('signed claims of a pinned partner', () => {
  interface ClaimCase {
    case: string;
    signer: 'partner' | 'other' | 'none';
    signedSender?: string;
    signedReceiver?: string;
    ageMs?: number;
    applied: boolean;
  }
  const cases: ClaimCase[] = [
    { case: 'unsigned', signer: 'none', applied: false },
    { case: 'signed by another key', signer: 'other', applied: false },
    { case: 'replayed from another sender', signer: 'partner', signedSender: 'CODEB9', applied: false },
    { case: 'replayed to another receiver', signer: 'partner', signedReceiver: 'CODEX9', applied: false },
    { case: 'older than five minutes', signer: 'partner', ageMs: 5 * 60 * 1000 + 1, applied: false },
    { case: 'valid', signer: 'partner', applied: true },
  ];

  async function claim(test: TestEngine, type: string, payload: Record<string, unknown>, c: ClaimCase, keys: { partner: IdentityKey; other: IdentityKey }) {
    const receiver = c.signedReceiver ?? test.engine.myId;
    const envelope = { type, sender: c.signedSender ?? 'CODEB1', receiver };
    const body = c.signer === 'none' ? payload : await signClaim(subtle, keys[c.signer], envelope, payload, Date.now() - (c.ageMs ?? 0));
    test.socket().deliver({ type, sender: 'CODEB1', receiver: test.engine.myId, payload: body });
    await settle();
    await new Promise((resolve) => setTimeout(resolve, 20));
  }

  it.each(cases)('an identity response $case re-maps the partner: $applied', async (c) => {
    const keys = { partner: await newKey(), other: await newKey() };
    const test = await connectedEngine({ stored: pinned(keys.partner.publicKey) });
    // The claim comes from a connection that does not hold HWBBBB: only the signature can make it count.
    announcePeers(test.socket(), ['Laptop', 'CODEB1'], ['Laptop', 'HWBBBB']);
    await claim(test, 'identity-response', { name: 'Laptop', myHardwareId: 'HWBBBB' }, c, keys);
    expect(test.engine.hardwareToTemporaryMap.get('HWBBBB')).toBe(c.applied ? 'CODEB1' : undefined);
    expect(stored(test).tempIds).toEqual({ HWBBBB: c.applied ? 'CODEB1' : 'OLDCOD' });
  });

  it.each(cases)('an unpair notice $case removes the pairing: $applied', async (c) => {
    const keys = { partner: await newKey(), other: await newKey() };
    const test = await connectedEngine({ stored: pinned(keys.partner.publicKey) });
    test.engine.hardwareToTemporaryMap.set('HWBBBB', 'CODEB1');
    await claim(test, 'pair-response', { name: 'Laptop', decision: 'unpair' }, c, keys);
    expect(test.engine.getPairedDevices().has('HWBBBB')).toBe(!c.applied);
    expect(test.engine.getPinnedKey('HWBBBB')).toBe(c.applied ? undefined : keys.partner.publicKey);
    expect(test.peers.events).toEqual(c.applied ? [['cleanup', 'HWBBBB']] : []);
    expect(console.warn).toHaveBeenCalledTimes(c.applied ? 0 : 1);
  });

  it.each([
    ['from the connection that holds it', [['Laptop', 'CODEB1', 'HWBBBB']], true],
    ['from another connection', [['Laptop', 'CODEB1'], ['Other', 'HWBBBB']], false],
    ['when the server tags nothing', [], false],
  ] as const)('an unsigned claim of a partner without a pinned key counts only %s', async (_, connections, counted) => {
    const test = await connectedEngine({ stored: laptopPaired });
    announcePeers(test.socket(), ...(connections as unknown as [string, ...string[]][]));
    test.socket().deliver({ type: 'identity-response', sender: 'CODEB1', payload: { name: 'Laptop', myHardwareId: 'HWBBBB' } });
    await settle();
    expect(test.engine.hardwareToTemporaryMap.get('HWBBBB')).toBe(counted ? 'CODEB1' : undefined);
  });

  it('a stranger\'s claim and unpair notice leave a pairing without a key alone', async () => {
    const test = await connectedEngine({ stored: laptopPaired });
    laptopAndStranger(test);
    test.socket().deliver({ type: 'identity-response', sender: 'STRANG', payload: { name: 'Laptop', myHardwareId: 'HWBBBB' } });
    test.socket().deliver({ type: 'pair-response', sender: 'STRANG', payload: { name: 'Laptop', decision: 'unpair' } });
    await settle();
    expect(test.engine.getPairedDevices().has('HWBBBB')).toBe(true);
    expect(test.peers.events).toEqual([]);
  });
});

describe('unpairing', () => {
  it('removes the partner here, tells it with a signed notice, and drops its connection and partial files', async () => {
    const test = await connectedEngine({ stored: pinned('MFkwLAPTOPKEY') });
    test.engine.hardwareToTemporaryMap.set('HWBBBB', 'CODEB1');
    test.engine.removePairedDevice('HWBBBB');
    await until(() => test.socket().sent.length === 1);
    expect(test.socket().sent).toEqual([
      { type: 'pair-response', sender: test.engine.myId, receiver: 'CODEB1', payload: { name: 'Desk PC', decision: 'unpair', at: expect.any(Number), signature: expect.any(String) } },
    ]);
    expect(stored(test)).toEqual({ paired: {}, stable: [], tempIds: {}, keys: {} });
    expect(test.peers.events).toEqual([['cleanup', 'HWBBBB']]);
    expect(test.engine.hardwareToTemporaryMap.get('HWBBBB')).toBe('CODEB1');
  });

  it('two computers unpair on both sides', async () => {
    const relay = new FakeRelay();
    const a = await connectedEngine({ relay });
    const b = await connectedEngine({ relay, host: { get_computer_name: () => 'Laptop', get_hardware_id: () => 'HWBBBB' } });
    await settle();
    b.engine.onPairingChanged = () => {
      const code = b.engine.getPairingView(a.engine.myId).verificationCode;
      if (code) b.engine.respondToPairRequest(a.engine.myId, 'Desk PC', 'accept', 'HWAAAA', code);
    };
    a.engine.onPairingChanged = () => {
      const view = a.engine.getPairingView('HWBBBB');
      if (view.verificationCode && view.waitingFor.startsWith('confirm')) a.engine.confirmPairRequest('HWBBBB', view.verificationCode);
    };
    a.engine.sendPairRequest('HWBBBB');
    await until(() => a.engine.getPairedDevices().has('HWBBBB') && b.engine.getPairedDevices().has('HWAAAA'));

    b.engine.removePairedDevice('HWAAAA');
    await until(() => a.engine.getPairedDevices().size === 0);
    expect([stored(a), stored(b)]).toEqual([
      { paired: {}, stable: [], tempIds: {}, keys: {} },
      { paired: {}, stable: [], tempIds: {}, keys: {} },
    ]);
  });
});

describe('identifiers the server refused', () => {
  it('draws a new device code when its code is taken, and stops joining under a taken hardware identifier', async () => {
    const test = await connectedEngine();
    const before = test.engine.myId;
    test.socket().deliver({ type: 'error', payload: { code: 'id-taken', id: before } });
    await joined(test.socket(), 2);
    expect(test.engine.myId).not.toBe(before);
    expect(test.engine.myId).toMatch(/^[0-9A-Z]{6}$/);
    expect(test.storage.getItem(StorageKey.myDeviceId)).toBe(test.engine.myId);
    const joinedIds = () => test.socket().sentOfType('join').map((m) => (m.payload as { id: string }).id);
    expect(joinedIds()).toEqual([test.engine.myId, 'HWAAAA']);

    test.socket().deliver({ type: 'error', payload: { code: 'id-taken', id: 'HWAAAA' } });
    void test.engine.init();
    await joined(test.socket(), 3);
    expect(joinedIds().slice(2)).toEqual([test.engine.myId]);
  });

  it('joins one hub with the same token, derived from the installation\'s own, on every connection', async () => {
    const test = await connectedEngine();
    const token = test.storage.getItem(StorageKey.idToken);
    expect(token).toMatch(/^[0-9a-f]{48}$/);
    const again = await connectedEngine({ stored: { [StorageKey.idToken]: token! } });
    again.engine.connect('ws://signal.test', 'G');
    again.socket().accept();
    await joined(again.socket(), 2);
    const forHub = createHmac('sha256', token!).update('ws://signal.test:80').digest('hex');
    expect(again.socket().sentOfType('join').map((m) => (m.payload as { idToken: string }).idToken)).toEqual([forHub, forHub]);
  });
});

describe('the identity key', () => {
  it('holds back a request until the key is known', async () => {
    let release!: () => void;
    const store = memoryKeyStore();
    const slowStore = { ...store, load: () => new Promise<null>((resolve) => (release = () => resolve(null))) };
    const test = makeEngine({ seams: { identityKeyStore: slowStore } });
    await settle();
    test.engine.connect('ws://signal.test', 'G');
    test.socket().accept();
    test.socket().frames.length = 0;
    test.engine.sendPairRequest('CODEB1');
    await settle();
    expect(test.socket().sentOfType('pair-request')).toEqual([]);
    release();
    await until(() => test.socket().sentOfType('pair-request').length === 1);
    expect(test.socket().sentOfType('pair-request')[0].payload).toEqual({ name: 'Desk PC', myHardwareId: 'HWAAAA', publicKey: test.engine.myPublicKey, commit: expect.any(String) });
  });

  it('keeps the same key across restarts', async () => {
    const identityKeyStore = memoryKeyStore();
    const first = await connectedEngine({ seams: { identityKeyStore } });
    const second = await connectedEngine({ seams: { identityKeyStore } });
    expect(second.engine.myPublicKey).toBe(first.engine.myPublicKey);
  });

  it('sends without a key or commit when none can be made', async () => {
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    const test = await connectedEngine({ seams: { identityKeyStore: { load: () => Promise.reject(new Error('no database')), save: async () => {} } } });
    test.engine.sendPairRequest('CODEB1');
    await settle();
    expect(errors).toHaveBeenCalledWith('Error preparing the identity key', expect.any(Error));
    expect(test.socket().sent.map((m) => m.payload)).toEqual([{ name: 'Desk PC', myHardwareId: 'HWAAAA' }]);
  });
});

describe('callbacks', () => {
  it('replaces the callbacks it names, even with none, and leaves the others', async () => {
    const test = await connectedEngine();
    const [error, clipboard] = [vi.fn(), vi.fn()];
    test.engine.listen({
      onDevicesChanged: vi.fn(), onProgress: vi.fn(), onFileReceived: vi.fn(), onServerStatus: vi.fn(), onPairRequestReceived: vi.fn(),
      onPairResponseReceived: vi.fn(), onErrorCallback: error, onClipboardReceived: clipboard,
    });
    test.engine.listen({
      onDevicesChanged: undefined, onProgress: undefined, onFileReceived: undefined, onServerStatus: undefined, onPairRequestReceived: undefined,
      onPairResponseReceived: undefined,
    });
    const { onDevicesChanged, onProgress, onFileReceived, onServerStatus, onPairRequestReceived, onPairResponseReceived } = test.engine;
    expect([onDevicesChanged, onProgress, onFileReceived, onServerStatus, onPairRequestReceived, onPairResponseReceived]).toEqual(Array(6).fill(undefined));
    expect([test.engine.onErrorCallback, test.engine.onClipboardReceived]).toEqual([error, clipboard]);
  });
});

describe('only the local user moves a pairing', () => {
  /** Every message a stranger (STRANG, holding HWEVIL on its connection) can send that touches pairing. */
  async function strangerMessages(test: TestEngine, key: IdentityKey) {
    const me = test.engine.myId;
    const from = (type: string, payload: Record<string, unknown>) => ({ type, sender: 'STRANG', receiver: me, payload });
    const nonce = drawNonce(32);
    return [
      from('identity-confirm', { name: 'Laptop', myHardwareId: 'HWEVIL', publicKey: key.publicKey }),
      from('identity-response', { name: 'Laptop', myHardwareId: 'HWEVIL', publicKey: key.publicKey }),
      from('pair-request', { name: 'Laptop', myHardwareId: 'HWEVIL', publicKey: key.publicKey, commit: await commitOf(subtle, key.publicKey, nonce) }),
      from('pair-reveal', { nonce }),
      from('pair-nonce', { publicKey: key.publicKey, nonce: drawNonce(32) }),
      from('pair-response', { name: 'Laptop', decision: 'accept', myHardwareId: 'HWEVIL', publicKey: key.publicKey }),
      await acceptance(test, key, `${drawNonce(32)}|${drawNonce(32)}`, { sender: 'STRANG', myHardwareId: 'HWEVIL' }),
      from('pair-response', { name: 'Laptop', decision: 'decline', myHardwareId: 'HWEVIL' }),
    ];
  }

  const clicks = [
    { click: 'no click', act: () => {}, requests: 0 },
    { click: 'Connect to the stranger', act: (engine: TestEngine['engine']) => engine.sendPairRequest('STRANG'), requests: 1 },
    { click: 'Connect to the stranger, then Cancel', act: (engine: TestEngine['engine']) => { engine.sendPairRequest('STRANG'); engine.cancelPairRequest('STRANG'); }, requests: 1 },
    { click: 'Connect to the stranger, then Confirm', act: (engine: TestEngine['engine']) => { engine.sendPairRequest('STRANG'); engine.confirmPairRequest('STRANG'); }, requests: 1 },
  ];

  it.each(clicks)('the stranger\'s messages, one at a time and all together, after $click pair nothing and start nothing', async ({ act, requests }) => {
    const test = await connectedEngine();
    laptopAndStranger(test);
    const autoRepair = vi.fn();
    test.engine.onAutoRepairRequest = autoRepair;
    const key = await newKey();
    act(test.engine);
    await settle();
    for (const message of await strangerMessages(test, key)) test.socket().deliver(message);
    for (const message of await strangerMessages(test, key)) test.socket().deliver(message);
    await settle();
    await new Promise((resolve) => setTimeout(resolve, 30));
    expect(test.engine.getPairedDevices().size).toBe(0);
    expect(test.engine.registry.deviceKeys.size).toBe(0);
    expect(test.socket().sentOfType('pair-request')).toHaveLength(requests);
    expect(test.socket().sentOfType('pair-response')).toEqual([]);
    expect(test.hostCalls.filter((call) => call.name === 'create_device_folder')).toEqual([]);
    expect(autoRepair).not.toHaveBeenCalled();
    expect(test.engine.getPairingView('STRANG').state).not.toBe('paired');
  });

  it('a confirm naming an identifier not paired here starts no request and shows no panel', async () => {
    const test = await connectedEngine();
    announcePeers(test.socket(), ['Laptop', 'CODEB1', 'HWBBBB']);
    const autoRepair = vi.fn();
    test.engine.onAutoRepairRequest = autoRepair;
    test.socket().deliver({ type: 'identity-confirm', sender: 'CODEB1', receiver: test.engine.myId, payload: { name: 'Laptop', myHardwareId: 'HWBBBB' } });
    await settle();
    expect(autoRepair).not.toHaveBeenCalled();
    expect(test.socket().sentOfType('pair-request')).toEqual([]);
  });

  it('a paired computer that confirms with a new key raises the re-approval panel; its exchange starts only on Re-Approve', async () => {
    const [pinnedKey, newer] = [await newKey(), await newKey()];
    const test = await connectedEngine({ stored: pinned(pinnedKey.publicKey) });
    announcePeers(test.socket(), ['Laptop', 'CODEB1', 'HWBBBB']);
    const autoRepair = vi.fn();
    test.engine.onAutoRepairRequest = autoRepair;
    const envelope = { type: 'identity-confirm', sender: 'CODEB1', receiver: test.engine.myId };
    const payload = await signClaim(subtle, newer, envelope, { name: 'Laptop', myHardwareId: 'HWBBBB', publicKey: newer.publicKey }, Date.now());
    test.socket().deliver({ ...envelope, payload });
    await until(() => autoRepair.mock.calls.length === 1);
    expect(autoRepair).toHaveBeenCalledWith('HWBBBB', 'Laptop', 'CODEB1');
    expect(test.socket().sentOfType('pair-request')).toEqual([]);
    expect(test.engine.getPinnedKey('HWBBBB')).toBe(pinnedKey.publicKey);

    test.engine.reapprove('CODEB1');
    await until(() => test.socket().sentOfType('pair-request').length === 1);
    expect(test.socket().sentOfType('pair-request')[0]).toMatchObject({ receiver: 'CODEB1', payload: { repair: true, commit: expect.any(String) } });
    const nonces = await answerNonce(test, 'CODEB1', newer);
    await until(() => test.engine.getPairingView('CODEB1').keyChanged);
    test.socket().deliver(await acceptance(test, newer, exchangeOf(nonces)));
    await until(() => test.engine.getPairingView('CODEB1').waitingFor === 'confirm');
    expect(test.engine.getPinnedKey('HWBBBB')).toBe(pinnedKey.publicKey);
    test.engine.confirmPairRequest('CODEB1', test.engine.getPairingView('CODEB1').verificationCode);
    expect(test.engine.getPinnedKey('HWBBBB')).toBe(newer.publicKey);
  });

  it('a requester without a key pairs only after "Pair without verification" and the partner\'s acceptance', async () => {
    const test = await connectedEngine({ seams: { identityKeyStore: { load: () => Promise.reject(new Error('no database')), save: async () => {} } } });
    vi.spyOn(console, 'error').mockImplementation(() => {});
    laptopAndStranger(test);
    test.engine.sendPairRequest('CODEB1');
    await until(() => test.socket().sentOfType('pair-request').length === 1);
    expect(test.engine.getPairingView('CODEB1')).toMatchObject({ unverifiable: true, waitingFor: 'confirmAndAcceptance' });
    test.socket().deliver({ type: 'pair-response', sender: 'CODEB1', payload: { name: 'Laptop', decision: 'accept', myHardwareId: 'HWBBBB' } });
    await until(() => test.engine.getPairingView('CODEB1').waitingFor === 'confirm');
    expect(test.engine.getPairedDevices().size).toBe(0);
    expect(test.engine.confirmPairRequest('CODEB1')).toBe(true);
    expect([...test.engine.getPairedDevices().keys()]).toEqual(['HWBBBB']);
  });
});

// Two engines in Node against the real signaling server on loopback.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { EngineRig, waitFor, type RigEngine } from './rig';
import { findServerBinary, ServerProcess } from './server-process';

const binary = findServerBinary();
if (!binary) {
  console.warn('Integration tests skipped: tarvo-server not found at build/bin/tarvo-server or build-server/bin/tarvo-server (build the server first).');
}

let groupNumber = 0;

describe.skipIf(!binary)('two engines and the signaling server', () => {
  let server: ServerProcess;
  let rig: EngineRig;

  beforeEach(async () => {
    vi.spyOn(console, 'log').mockImplementation(() => {});
    server = await ServerProcess.start(binary!);
    rig = new EngineRig();
  });

  afterEach(async () => {
    rig.stop();
    await server.stop();
    vi.restoreAllMocks();
  });

  function twoComputers() {
    const group = `TEST-GROUP-${process.pid}-${++groupNumber}`;
    const a = rig.start({ name: 'Desk PC', hardwareId: 'HWAAAA' }, server.url, group);
    const b = rig.start({ name: "Bob's Laptop", hardwareId: 'HWBBBB' }, server.url, group);
    return { a, b };
  }

  const online = (side: RigEngine, deviceKey: string) => side.devices.some((device) => device.id === deviceKey && device.isOnline);

  async function bothOnline({ a, b }: { a: RigEngine; b: RigEngine }) {
    await waitFor('both engines see each other in the group', () => a.engine.onlinePeers.has('HWBBBB') && b.engine.onlinePeers.has('HWAAAA'));
  }

  /** B accepts the first request it gets and A confirms the code; resolves once both have stored each other. */
  async function pair({ a, b }: { a: RigEngine; b: RigEngine }, target: string) {
    a.engine.sendPairRequest(target);
    await waitFor('the request reaches B', () => b.pairRequests.length > 0);
    const [request] = b.pairRequests;
    expect(request).toEqual({ code: a.engine.myId, name: 'Desk PC', hardwareId: 'HWAAAA' });
    await waitFor('both panels show the code', () => !!b.engine.getPairingView(request.code).verificationCode && !!a.engine.getPairingView(target).verificationCode);
    const shown = b.engine.getPairingView(request.code).verificationCode;
    expect(a.engine.getPairingView(target).verificationCode).toBe(shown);
    b.engine.respondToPairRequest(request.code, request.name, 'accept', request.hardwareId, shown);
    expect(a.engine.confirmPairRequest(target, shown)).toBe(true);
    await waitFor('both sides store the pairing', () => a.engine.getPairedDevices().has('HWBBBB') && b.engine.getPairedDevices().has('HWAAAA'));
  }

  async function expectPairedByHardwareId({ a, b }: { a: RigEngine; b: RigEngine }) {
    expect([...a.engine.getPairedDevices()]).toEqual([['HWBBBB', "Bob's Laptop"]]);
    expect([...b.engine.getPairedDevices()]).toEqual([['HWAAAA', 'Desk PC']]);
    expect([a.engine.getDeviceCode('HWBBBB'), b.engine.getDeviceCode('HWAAAA')]).toEqual([b.engine.myId, a.engine.myId]);
    expect(a.engine.getPinnedKey('HWBBBB')).toBe(b.engine.myPublicKey);
    expect(b.engine.getPinnedKey('HWAAAA')).toBe(a.engine.myPublicKey);
    const code = await a.engine.getVerificationCode('HWBBBB');
    expect(code).toMatch(/^\d{5}( \d{5}){5}$/);
    expect(await b.engine.getVerificationCode('HWAAAA')).toBe(code);
    await waitFor('each shows the other online and verified', () =>
      [a.devices.find((d) => d.id === 'HWBBBB'), b.devices.find((d) => d.id === 'HWAAAA')].every((d) => d?.isOnline && d.isStable && d.isVerified),
    );
  }

  it.each([
    ['device code', (b: RigEngine) => b.engine.myId],
    ['hardware identifier', () => 'HWBBBB'],
  ])('pair by %s, keyed by each other\'s hardware identifier with each other\'s key', async (_, target) => {
    const computers = twoComputers();
    await bothOnline(computers);
    await pair(computers, target(computers.b));
    await expectPairedByHardwareId(computers);
  });

  it('survive a server restart: reconnect and see each other again', async () => {
    const computers = twoComputers();
    const { a, b } = computers;
    await bothOnline(computers);
    await pair(computers, 'HWBBBB');
    await waitFor('each shows the other online', () => online(a, 'HWBBBB') && online(b, 'HWAAAA'));

    const statusesBefore = [a.statuses.length, b.statuses.length];
    server = await server.restart(binary!);
    await waitFor('both reconnect', () =>
      [a, b].every((side, i) => side.statuses.slice(statusesBefore[i]).includes('disconnected') && side.statuses.at(-1) === 'connected'),
    );
    await waitFor('presence comes back on both sides', () => online(a, 'HWBBBB') && online(b, 'HWAAAA'));
    expect([...a.engine.getPairedDevices().keys(), ...b.engine.getPairedDevices().keys()]).toEqual(['HWBBBB', 'HWAAAA']);
  }, 60_000);

  it('unpair on both sides', async () => {
    const computers = twoComputers();
    const { a, b } = computers;
    await bothOnline(computers);
    await pair(computers, b.engine.myId);

    a.engine.removePairedDevice('HWBBBB');
    expect(a.engine.getPairedDevices()).toEqual(new Map());
    await waitFor('B forgets A', () => !b.engine.getPairedDevices().has('HWAAAA'));
    expect([a.engine.getPinnedKey('HWBBBB'), b.engine.getPinnedKey('HWAAAA')]).toEqual([undefined, undefined]);
    expect([a.devices, b.devices]).toEqual([[], []]);
  });
});

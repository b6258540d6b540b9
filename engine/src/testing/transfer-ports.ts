// The partners and the event sink of unit tests of the transfers, without an engine.
import type { PartnerBook, TransferEvents } from '../transfers/ports';

/** Partners by key with their names; each one's folder is named after its key unless `folderOf` says otherwise. */
export function fakeBook(partners: Record<string, string>, ownName = 'Desk-PC', folderOf = (deviceKey: string) => deviceKey): PartnerBook {
  return {
    isPaired: (deviceKey) => Object.prototype.hasOwnProperty.call(partners, deviceKey),
    nameOf: (deviceKey) => partners[deviceKey] || deviceKey,
    folderOf,
    ownName: () => ownName,
  };
}

/** Events that go nowhere, but for those the test listens to; errors are heard only when the test listens. */
export function quietEvents(listening: Partial<TransferEvents> = {}): TransferEvents {
  return { progress: () => {}, delivered: () => {}, fileReceived: () => {}, error: () => false, clipboardReceived: () => {}, ended: () => {}, ...listening };
}

/** The notices' sending side of a test that sends none. */
export const noConnection = (): Promise<never> => Promise.reject(new Error('no channel in this test'));

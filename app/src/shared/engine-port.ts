// What the application uses of the sync engine, so tests can hand in a stand-in.
import type { SyncEngine } from '@engine';

export type AppEngine = Pick<
  SyncEngine,
  | 'connect'
  | 'getMyDetails'
  | 'listen'
  | 'onAutoRepairRequest'
  | 'onPairingChanged'
  | 'onLocalNetworkChanged'
  | 'localNetworkStatus'
  | 'getPairingView'
  | 'getOwnPairRequests'
  | 'confirmPairRequest'
  | 'reapprove'
  | 'getNearbyComputers'
  | 'nearbyOffered'
  | 'cancelPairRequest'
  | 'sendPairRequest'
  | 'respondToPairRequest'
  | 'removePairedDevice'
  | 'getPairedDevices'
  | 'sendClipboardText'
  | 'getDeviceCode'
  | 'getVerificationCode'
  | 'sendFile'
  | 'sendDeleteNotification'
  | 'moveFile'
  | 'addToRecentlyProcessed'
  | 'isRecentlyProcessed'
  | 'getDeviceFolderOrPath'
  | 'serverUrl'
>;

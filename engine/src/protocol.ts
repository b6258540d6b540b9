// The vocabulary the engine shares with the signaling server, its partners and the
// application: message types, payload values, storage keys, statuses and fixed times.
// Defined here once and imported wherever it is used.

/** Types of the signaling envelope. Any other type that arrives is ignored. */
export const MessageType = {
  join: 'join',
  peerList: 'peer-list',
  identityQuery: 'identity-query',
  identityResponse: 'identity-response',
  identityConfirm: 'identity-confirm',
  pairRequest: 'pair-request',
  pairResponse: 'pair-response',
  offer: 'offer',
  answer: 'answer',
  candidate: 'candidate',
} as const;
export type MessageType = (typeof MessageType)[keyof typeof MessageType];

/** The `decision` of a "pair-response". Other values from the wire pass through unchanged. */
export const Decision = {
  accept: 'accept',
  decline: 'decline',
  unpair: 'unpair',
} as const;

/** The states of the signaling connection, as reported to the application. */
export const ServerStatus = {
  connecting: 'connecting',
  connected: 'connected',
  disconnected: 'disconnected',
} as const;
export type ServerStatus = (typeof ServerStatus)[keyof typeof ServerStatus];

/** Keys of the page's persistent key-value storage that the engine reads or writes. */
export const StorageKey = {
  myDeviceId: 'sync_my_device_id',
  pairedDevices: 'sync_paired_devices',
  stableDevices: 'sync_stable_devices',
  deviceTempIds: 'sync_device_temp_ids',
  deviceKeys: 'sync_device_keys',
  deviceSettings: 'sync_device_settings',
} as const;

/** The hardware identifier an engine reports when the host could not tell it. */
export const UNKNOWN_HARDWARE_ID = 'UNKNOWN';
/** The computer name an engine uses when the host could not tell it. */
export const FALLBACK_COMPUTER_NAME = 'Windows Device';
export const DEFAULT_MAIN_CODE = 'OPEN-GROUP';

/** Length of device codes and hardware identifiers. */
export const CODE_LENGTH = 6;

export const RECONNECT_DELAY_MS = 5000;
/** How long an own pairing request waits for its answer before an acceptance is refused. */
export const PAIR_REQUEST_TIMEOUT_MS = 10 * 60 * 1000;

/** One signaling message as it travels; members in this order on the wire. */
export interface SignalingMessage {
  type: string;
  sender: string;
  receiver?: string;
  payload: unknown;
}

export interface PeerListEntry {
  id: string;
  name: string;
}

/** What the engine hands to the application, one per paired device. */
export interface DeviceListEntry {
  id: string;
  name: string;
  isOnline: boolean;
  transferProgress: number;
  transferType: string | null;
  isStable: boolean;
  /** An identity key is pinned for the device; without one its channel cannot be proven. */
  isVerified: boolean;
}

/** Log texts of the engine's diagnostics; variable parts are filled in by the caller. */
export const LogText = {
  connecting: (url: string) => `Connecting to secure signaling server: ${url}`,
  connected: 'Connected to secure signaling server!',
  disconnected: 'Disconnected. Retrying in 5 seconds...',
  socketError: 'Signaling socket error',
  badMessage: 'Error parsing signaling message',
  sendingPairRequest: (target: string) => `Sending pair request to: ${target}`,
  respondingToPairRequest: (code: string, decision: string) => `Responding to pair request from ${code} with: ${decision}`,
  loadError: 'Error loading paired devices',
  saveError: 'Error saving paired devices',
  customPathError: 'Error reading custom path in webrtc',
  folderError: 'Error creating device folder upon pairing',
  identityKeyError: 'Error preparing the identity key',
  changedKeyIgnored: (code: string) => `Ignoring an unrequested acceptance from ${code} with a different identity key`,
} as const;

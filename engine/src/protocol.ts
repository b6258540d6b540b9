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
  /** The target's fresh nonce and key, sent at once in answer to a committed "pair-request". */
  pairNonce: 'pair-nonce',
  /** The requester's nonce, which opens the commit of its "pair-request". */
  pairReveal: 'pair-reveal',
  /** From the server: a join it refused. */
  error: 'error',
  /** To the server and back: the local network's hub still serves this connection. */
  heartbeat: 'heartbeat',
  /** From the server: the STUN and TURN servers (with relay credentials) it offers. */
  iceServers: 'ice-servers',
} as const;
export type MessageType = (typeof MessageType)[keyof typeof MessageType];

/** The `decision` of a "pair-response". Other values from the wire pass through unchanged. */
export const Decision = {
  accept: 'accept',
  decline: 'decline',
  unpair: 'unpair',
} as const;
export type Decision = (typeof Decision)[keyof typeof Decision];

/** A heartbeat goes to the local network's hub this often; a hub silent for longer than the timeout is given up on. */
export const HEARTBEAT_INTERVAL_MS = 3000;
export const HEARTBEAT_TIMEOUT_MS = 8000;

/** The `code` of a server "error": the identifier belongs to another installation. */
export const ID_TAKEN = 'id-taken';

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
  /** The secret this installation joins its identifiers with, so that nobody else can take them. */
  idToken: 'sync_id_token',
  deviceSettings: 'sync_device_settings',
  /** "ar" chooses the Arabic texts; anything else the English ones. */
  lang: 'sync_lang',
  /** The size and time of each file as last exchanged with a partner: what an arriving edit may replace. */
  syncedVersions: 'sync_synced_versions',
  /** Files sent to a partner that it has not confirmed yet: offered again when it is back. */
  unfinishedSends: 'sync_unfinished_sends',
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
/** A computer whose request the user declined is left out of the nearby list, and its requests, this long. */
export const LEFT_OUT_MS = 60 * 60 * 1000;
/** Random bytes of the identifier token (written as twice as many hexadecimal characters). */
export const ID_TOKEN_BYTES = 24;
/** Bytes of each nonce of the pairing exchange. */
export const PAIRING_NONCE_BYTES = 32;
/** The prefix of the text a signed signaling claim covers. */
export const SIGNAL_CLAIM_CONTEXT = 'tarvo-signal-v1';
/** A signed claim whose clock is further than this from ours changes nothing. */
export const SIGNAL_CLAIM_MAX_SKEW_MS = 5 * 60 * 1000;

/**
 * The pairing of a partner as this side sees it. "requested": this side asked and waits for the
 * answer; "requestedByPartner": the partner asked and the local user has not answered yet.
 */
export const PairingState = {
  notPaired: 'notPaired',
  requested: 'requested',
  requestedByPartner: 'requestedByPartner',
  paired: 'paired',
} as const;
export type PairingState = (typeof PairingState)[keyof typeof PairingState];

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
  /** The same opaque tag for every identifier one connection holds. */
  peer?: string;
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
  /** Why the last attempt to connect to the online device found no path, when it is known. */
  unreachable?: Unreachable;
}

/** Why a partner cannot be reached: the server offers no relay, or the relay refused this computer. */
export const Unreachable = {
  noRelay: 'no-relay',
  relayRefused: 'relay-refused',
} as const;
export type Unreachable = (typeof Unreachable)[keyof typeof Unreachable];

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
  joinCredentialsError: 'Could not derive the group name and token to join with; not joining',
  changedKeyIgnored: (code: string) => `Ignoring an acceptance from ${code} with a different identity key`,
  ignored: (type: string, sender: string, reason: string) => `Ignored ${type} from ${sender}: ${reason}`,
  idTaken: (id: string) => `The server refused the identifier ${id}: another installation holds it`,
  newDeviceCode: (code: string) => `Drew a new device code after a refusal: ${code}`,
  hardwareIdRefused: (id: string) => `Carrying on without the hardware identifier ${id}: the server gave it to another installation`,
  callbackFailed: (name: string) => `The application's ${name} callback failed`,
} as const;

// ---- Peer connections and the data channel ---------------------------------------------------

/** Label of the one data channel per partner. */
export const DATA_CHANNEL_LABEL = 'sync-channel';

/** Types of the text frames on a partner's data channel. Any other type is ignored. */
export const ChannelMessageType = {
  meta: 'meta',
  done: 'done',
  abort: 'abort',
  deleteFile: 'delete_file',
  clipboardSync: 'clipboard-sync',
  /** The proof of the partner's identity key, the first frame each side sends. */
  auth: 'auth',
  /** The receiver turned down a transfer at its "meta"; partners that do not know it ignore it. */
  refuse: 'refuse',
  /** The receiver's answer to a "meta" with `direct`: where its host listens for the bytes, or, without a port, that it will not. */
  direct: 'direct',
  /**
   * The receiver is through with a transfer after its "done" (stored, or given up): the sender
   * paces its next files by it. Partners that do not know it ignore it.
   */
  received: 'received',
  /**
   * Several small files of the partner's folder offered as one: the receiver answers with a
   * "direct" frame (its listener, or without one "send them one by one") and, once through,
   * with a "received" that lists the files it did not store. Partners that do not know it
   * leave it unanswered.
   */
  bundle: 'bundle',
  /**
   * A file of the partner's folder went from one relative path to another: the receiver moves
   * its copy when that is the copy last exchanged, and answers with "moved" either way. Sent
   * only to partners whose proof says they take paths.
   */
  moveFile: 'move_file',
  moved: 'moved',
  /**
   * The sender's download limit in bytes a second ("download", 0 for none), sent when the
   * channel opens and whenever it changes: the partner sends it no faster on the data channel.
   * Partners that do not know it ignore it.
   */
  limits: 'limits',
  /**
   * Entries of the sender's folder index of one share ("share": absent for the folder pair,
   * "SharedGroup" for the group), those above what the partner confirmed, in sequence order;
   * the receiver stores them as the sender's view and answers "index_ok" with the highest
   * sequence it stored. Sent only to partners whose proof says `index`.
   */
  index: 'index',
  indexOk: 'index_ok',
  /**
   * The receiver's answer to a "meta" with `resume`: how many bytes of the file it already
   * holds and verified (`offset`, 0 for none); the sender goes on from there. Partners that do
   * not know it leave the offer unanswered and get whole files.
   */
  resume: 'resume',
  /**
   * A person stopped the transfer `tempId` for good. From its sender: the receiver throws its
   * partial away. From its receiver: the sender stops and forgets the file, and answers with
   * its own "cancel". The sender follows it with an "abort", so that a partner that does not
   * know it still ends the transfer; a frame from anyone but the transfer's partner, or for a
   * transfer this side does not know, is ignored.
   */
  cancel: 'cancel',
  /**
   * A person paused the transfer `tempId`. From its sender: the receiver keeps the partial
   * for the sender's next offer (the sender follows it with an "abort" for a partner that does
   * not know it, which then loses only the partial). From its receiver: the sender stops,
   * answers with its own "pause", and offers the file again only after a Resume; a receiver's
   * Resume is an unasked "resume" frame for the paused transfer.
   */
  pause: 'pause',
} as const;
export type ChannelMessageType = (typeof ChannelMessageType)[keyof typeof ChannelMessageType];

/** The only `targetFolder` a partner may name: files of the shared group. */
export const SHARED_GROUP_FOLDER = 'SharedGroup';
/** Where the updater keeps the installers it downloads. */
export const UPDATES_FOLDER = 'Updates';
/** Each folder's partial downloads, and each folder's copies that arriving edits replaced. */
export const TEMP_FOLDER = '.temp';
export const VERSIONS_FOLDER = '.versions';
/** Folder names under the sync root that the program itself uses: no partner's folder or file may take one. */
/** At the top of a device folder: the patterns of the files that stay home; it syncs like any other file. */
export const IGNORE_FILE = '.tarvoignore';
export const RESERVED_FOLDERS = [SHARED_GROUP_FOLDER, UPDATES_FOLDER, TEMP_FOLDER, VERSIONS_FOLDER] as const;

/** The `reason` of a "refuse": the receiving computer lacks the disk space for the file. */
export const REFUSED_NO_SPACE = 'no-space';
/** The `reason` of a "refuse": the file's name may not be taken here (not plain, or beginning with "."). */
export const REFUSED_BAD_NAME = 'bad-name';
/**
 * The `reason` of a "refuse" answering a "done": a person cancelled the transfer here. A sender
 * that did not know the "cancel" (an older program) streamed on; this makes it forget the file.
 */
export const REFUSED_CANCELLED = 'cancelled';
/** The `reason` of a "refuse": a resumed file did not match its hash; the partial is gone, and the sender sends the file whole. */
export const REFUSED_RESEND_WHOLE = 'resend-whole';

/** The receiver keeps and verifies a partial in blocks of this size: smaller files are never resumed. */
export const RESUME_BLOCK_BYTES = 4 * 1024 * 1024;
/** Partials of partners no longer paired, and those older than a week, go this often besides at start-up. */
export const PARTIALS_PRUNE_MS = 6 * 60 * 60 * 1000;

/** A file is accepted only while its folder's disk keeps at least this much free besides it. */
export const FREE_SPACE_MARGIN = 64 * 1024 * 1024;
/** How long a sender waits for the receiver's "direct" answer, and its host for the connection, before the channel carries the bytes. */
export const DIRECT_ANSWER_MS = 2000;

/** Incoming transfers one partner may hold open at once; a "meta" beyond them is refused. */
export const MAX_OPEN_TRANSFERS = 4;
/**
 * Files a sender keeps sent ("done" out) but not yet acknowledged by a "received" before it
 * starts the next: one less than the receiver holds open, since the next one is opened too.
 */
export const FILES_IN_FLIGHT = MAX_OPEN_TRANSFERS - 1;
/** How long a sender waits for an acknowledgement before it counts the oldest file as received (partners that do not send one). */
export const ACK_WAIT_MS = 5000;
/** How long a sender waits for the answer to a move notice before it sends the file instead. */
export const MOVE_ANSWER_MS = 5000;
/** A bundle holds at most this many files, each of at most BUNDLE_FILE_MAX_BYTES, together at most BUNDLE_MAX_BYTES. */
export const BUNDLE_MAX_FILES = 1000;
export const BUNDLE_FILE_MAX_BYTES = 1024 * 1024;
export const BUNDLE_MAX_BYTES = 64 * 1024 * 1024;
/** A bundle's names together stay under this many bytes (with BUNDLE_ENTRY_OVERHEAD each), so that its frame fits a channel message. */
export const BUNDLE_MAX_NAME_BYTES = 128 * 1024;
export const BUNDLE_ENTRY_OVERHEAD = 32;
/** Fewer small files than this waiting for one partner go one by one over the channel: a link costs more than they do. */
export const BUNDLE_MIN_FILES = 4;
/**
 * Bundles of one partner a receiver takes at once. It says so in its answer to a bundle
 * ("bundles" in the "direct" frame), and only then does the sender offer the next bundle
 * while the link of this one still carries files; a receiver that does not say so gets one
 * bundle after the other.
 */
export const BUNDLES_AT_ONCE = 2;
/** How long a sender waits for the receiver's word on a bundle whose link has ended. */
export const BUNDLE_ACK_WAIT_MS = 5000;
/** How long a free-space figure of a folder is used for further files, less what they take. */
export const FREE_SPACE_REUSE_MS = 1000;
/** Writes of one incoming transfer waiting for the host; past this the transfer ends. */
export const MAX_PENDING_WRITES = 512;

/** A partner's direction setting in its device settings record. */
export const SyncMode = {
  sendReceive: 'send_receive',
  sendOnly: 'send_only',
  receiveOnly: 'receive_only',
} as const;
export type SyncMode = (typeof SyncMode)[keyof typeof SyncMode];

/** The prefix of the text each side signs in its channel proof. */
export const CHANNEL_PROOF_CONTEXT = 'tarvo-auth-v1';

/** Largest binary frame: the sender cuts file content into pieces of at most this many bytes. */
export const MAX_FRAME_BYTES = 32 * 1024;
/** The sender waits while more than this many bytes are queued in the channel. */
export const SEND_BUFFER_LIMIT = 8 * 1024 * 1024;
export const SEND_BUFFER_POLL_MS = 10;
/** Reads of a file from a path kept in flight ahead of the frame being sent. */
export const READ_AHEAD = 6;
/** `connectToPeer` looks for an open, proven channel this often, and gives up after the last look. */
export const CONNECT_CHECK_MS = 100;
export const CONNECT_CHECKS = 101;
/** How long a transferred file's key stays in the memory of recent transfers once the scanner has asked about it. */
export const RECENTLY_PROCESSED_MS = 30_000;
/** How long a key stays at most while the scanner does not ask about it. */
export const UNASKED_RECENT_MS = 10 * 60_000;
/** Characters of a transfer identifier. */
export const TRANSFER_ID_LENGTH = 8;

/**
 * The link to a partner: no connection; this side offered; this side answered the partner's
 * offer; the channel is open and the partner has not proven its key yet; open and proven.
 */
export const LinkState = {
  idle: 'idle',
  offering: 'offering',
  answering: 'answering',
  proving: 'proving',
  open: 'open',
} as const;
export type LinkState = (typeof LinkState)[keyof typeof LinkState];
/** A channel whose partner has not proven its key this long after opening is closed. */
export const PROVING_DEADLINE_MS = 10_000;
/** A connection whose path stays "disconnected" this long gets an ICE restart. */
export const ICE_DISCONNECTED_GRACE_MS = 3_000;
/** The yielding side waits this much longer for the partner's restart offer before making its own. */
export const POLITE_RESTART_WAIT_MS = 4_000;
/** A restarted connection that has no path again this long after the restart is torn down. */
export const RESTART_DEADLINE_MS = 15_000;

/** The states of one outgoing transfer. */
export const OutgoingState = {
  waiting: 'waiting',
  copying: 'copying',
  connecting: 'connecting',
  streaming: 'streaming',
  ended: 'ended',
} as const;

/** The language the user-facing texts of the engine are chosen by (storage "sync_lang"). */
export type Language = 'en' | 'ar';

/** User-facing texts of the engine, in English and Arabic. */
export const UserText = {
  receiveOnlyRefusal: {
    en: 'Cannot send file because the sync mode is configured as "Receive Only" for this device.',
    ar: 'لا يمكن إرسال الملف إلى هذا الجهاز لأن اتجاه المزامنة معه مضبوط على "استقبال فقط".',
  },
  sendOnlyBlocked: (name: string, device: string) => ({
    en: `Blocked incoming file "${name}" from "${device}" because the sync mode is configured as "Send Only".`,
    ar: `تم حظر الملف الوارد "${name}" من جهاز "${device}" لأن اتجاه المزامنة معه مضبوط على "إرسال فقط".`,
  }),
  noSpace: (computer: string) => ({
    en: `Not enough free space on ${computer}`,
    ar: `لا توجد مساحة كافية على ${computer}`,
  }),
  overrun: (name: string, device: string) => ({
    en: `Stopped receiving "${name}" from "${device}": it sent more than the size it announced.`,
    ar: `تم إيقاف استقبال الملف "${name}" من جهاز "${device}" لأنه أرسل بيانات أكثر من الحجم المُعلن.`,
  }),
  writeBacklog: (name: string, device: string) => ({
    en: `Stopped receiving "${name}" from "${device}": the file could not be written to disk fast enough.`,
    ar: `تم إيقاف استقبال الملف "${name}" من جهاز "${device}" لأنه تعذّرت كتابته على القرص بالسرعة الكافية.`,
  }),
  hashMismatch: (name: string, device: string) => ({
    en: `Did not keep "${name}" from "${device}": it arrived damaged (its contents differ from what was sent).`,
    ar: `لم يُحفظ الملف "${name}" من جهاز "${device}" لأنه وصل تالفًا (محتواه يختلف عما أُرسل).`,
  }),
  /** The native alert of a failed send when the application set no error callback. */
  sendFailedAlert: (error: string) => `فشل إرسال الملف: ${error}`,
} as const;

/** Log texts of peer connections and the data-channel protocol. */
export const PeerLogText = {
  creatingConnection: (key: string) => `Creating PeerConnection for paired device: ${key}`,
  receivedChannel: (key: string) => `Received DataChannel from paired device: ${key}`,
  connectionState: (key: string, state: string) => `Connection state with ${key}: ${state}`,
  iceState: (key: string, state: string) => `ICE Connection state with ${key}: ${state}`,
  channelOpened: (key: string) => `DataChannel opened with paired device: ${key}`,
  channelClosed: (key: string) => `DataChannel closed with paired device: ${key}`,
  connectTimeout: 'Timeout connecting to peer via WebRTC',
  candidateError: 'Error adding ICE candidate directly',
  candidateQueued: (key: string) => `Queued ICE candidate from ${key} because remoteDescription is null`,
  processingQueued: (count: number, key: string) => `Processing ${count} queued ICE candidates for ${key}`,
  queuedCandidateError: 'Error adding queued ICE candidate',
  cleaningUp: (key: string) => `Cleaning up WebRTC peer connection for: ${key}`,
  cleanupTempFailed: 'Failed to delete temp file on peer cleanup',
  cleanupTempInvokeFailed: (key: string) => `Could not ask the host to delete the partial files of ${key} on clean-up`,
  authFailed: (key: string) => `Peer authentication failed for ${key}`,
  offerIgnored: (key: string, code: string) => `Ignored an offer for ${key} from ${code}: another code holds its proven channel`,
  crossingOfferIgnored: (key: string) => `Ignored a crossing offer from ${key}: the partner yields`,
  unreachable: (key: string, why: string) => `No path to ${key}: ${why === 'no-relay' ? 'the networks allow no direct path and the server offers no relay' : 'the relay refused this computer (credentials or quota)'}`,
  iceRestart: (key: string, state: string) => `Restarting ICE with ${key}: its path is ${state}`,
  iceRestartAnswered: (key: string) => `Answered an ICE restart from ${key}`,
  iceRestartFailed: (key: string) => `The ICE restart with ${key} found no path; closing the connection`,
  iceRestartRefused: (key: string) => `Could not apply the ICE restart from ${key}`,
  iceRestartUnknown: (key: string) => `Left the ICE restart from ${key} unanswered: no connection here takes it`,
  proofSendFailed: 'Failed to send the channel proof',

  preparingSend: (name: string, key: string) => `Preparing to send file: ${name} to ${key}`,
  syncModeSendError: (key: string) => `Could not read the direction set for ${key}; sending to it as to any partner`,
  localCopyDone: (name: string, folder: string) => `Kept a copy of "${name}" in "${folder}"`,
  localCopyFailed: (name: string, folder: string) => `Could not keep a copy of "${name}" in "${folder}"; sending it under its own name`,
  fileSent: (name: string) => `File sent successfully: ${name}`,
  sendFailed: 'Failed to send file',
  indexScanFailed: (folder: string) => `The folder index could not take in ${folder}`,
  indexSendFailed: (deviceKey: string) => `The folder index exchange with ${deviceKey} failed`,
  badIndexFrame: (deviceKey: string) => `An index frame from ${deviceKey} was refused`,
  indexArrivalFailed: (name: string) => `The folder index could not place "${name}"; it is kept under a free name`,
  changedWhileSent: (name: string, deviceKey: string) => `"${name}" changed on ${deviceKey} while it was sent; its new version comes next`,
  keptNewerCopy: (name: string, deviceKey: string) => `"${name}" from ${deviceKey} is not newer than the copy here; nothing was written`,
  deletionOfOtherVersion: (name: string, deviceKey: string) => `${deviceKey}'s deletion of "${name}" removed nothing here: the copy here is newer than the one it deleted, or gone already`,
  callbackFailed: 'A callback of the application failed while reporting a transfer',
  abortSendFailed: 'Failed to send abort signal to peer',

  blockedNonPaired: (key: string) => `Blocked data channel packet from non-paired sender: ${key}`,
  foreignTransfer: (key: string) => `Refused a transfer identifier that another partner is using: ${key}`,
  badPeerName: 'Refused a data channel message with a name that is not plain',
  badSize: 'Refused a "meta" whose size is not a whole number of bytes',
  tooManyTransfers: (key: string) => `Refused a transfer from ${key}: it already has the most transfers open at once`,
  notInSharedGroup: (key: string) => `Refused a shared group message from ${key}: it is not included in the shared group`,
  noSpace: (name: string, key: string) => `Refused incoming file "${name}" from ${key}: not enough free space`,
  freeSpaceError: 'Could not learn the free space for an incoming file; accepting it',
  overrun: (name: string, key: string) => `Ended incoming file "${name}" from ${key}: more bytes than its announced size`,
  writeBacklog: (name: string, key: string) => `Ended incoming file "${name}" from ${key}: too many writes waiting for the disk`,
  hashMismatch: (name: string, key: string) => `Refused incoming file "${name}" from ${key}: its byte count or SHA-256 differs from what the sender announced`,
  directFailed: (name: string, error: string) => `The direct link for "${name}" failed (${error}); the data channel carries it`,
  directUnavailable: 'The direct link could not be opened',
  partialFailed: (name: string) => `Could not keep the partial of "${name}" for resuming`,
  resumingFrom: (name: string, offset: number) => `Resuming "${name}" from byte ${offset}`,
  pausedByUser: (name: string, key: string) => `Paused sending "${name}" to ${key}; it waits for Resume`,
  cancelledByUser: (name: string, key: string) => `Cancelled the transfer of "${name}" with ${key}`,
  stopSendFailed: 'Failed to tell the partner that a transfer was paused or cancelled',
  pausedUntilBack: (name: string, key: string) => `Paused sending "${name}": ${key} went away; it goes on when ${key} is back`,
  resendWhole: (name: string) => `The resumed "${name}" arrived damaged; sending it once more, whole`,
  unfinishedGone: (path: string) => `Dropped "${path}" from the files to send again: it is gone`,
  fileSentDirect: (name: string) => `Sent "${name}" over the direct link`,
  bundleSent: (count: number, key: string, missing: number) => `Sent ${count} files to ${key} over one direct link; ${missing} go one by one`,
  pathsNotUnderstood: (key: string) => `${key} does not take files in subfolders: they are not sent to it`,
  movedOnPartner: (from: string, to: string, key: string) => `Moved "${from}" to "${to}" on ${key} without sending it again`,
  moveRefused: (from: string, to: string, key: string) => `${key} did not move "${from}" to "${to}"; the file goes as usual`,
  moveSendFailed: 'Failed to send a move notice to the partner',
  movedHere: (from: string, to: string, key: string) => `Moved "${from}" to "${to}" as ${key} did`,
  moveNotCarriedOut: (from: string, to: string, key: string) => `Did not move "${from}" to "${to}" as ${key} asked: the file is sent instead`,
  bundleDeclined: (key: string, why: string) => `Files offered together by ${key} go one by one: ${why}`,
  bundleReceived: (count: number, key: string, missing: number) => `Received ${count - missing} of ${count} files from ${key} over one direct link`,
  refusedByPartner: (key: string, reason: string) => `${key} refused a file: ${reason}`,
  refuseSendFailed: 'Failed to tell the partner that its file was refused',
  limitsSendFailed: 'Failed to tell the partner this computer\'s download limit',
  receivedSendFailed: 'Failed to tell the partner that its file was received',
  blockedSendOnly: (name: string, key: string) => `Blocked incoming file "${name}" from ${key} due to Send Only sync settings.`,
  syncModeReceiveError: (key: string) => `Could not read the direction set for ${key}; taking its files as from any partner`,
  abortedBySender: (name: string) => `File transfer aborted by sender: ${name}`,
  abortTempFailed: 'Failed to delete temp file on transfer abort',
  writeFailed: 'Failed to write a received file chunk',
  textPacketError: (key: string) => `Could not handle a frame from ${key}`,

  sendingClipboard: (key: string) => `Sending clipboard sync to ${key}`,
  clipboardSendFailed: 'Failed to send clipboard text to peer',
  sendingDelete: (name: string, key: string) => `Sending delete request for: ${name} to ${key}`,
  deleteSendFailed: 'Failed to send delete notification to peer',
  receivedClipboard: (key: string) => `Received clipboard sync from ${key}`,
  receivedDelete: (key: string, name: string) => `Received delete request from ${key} for file: ${name}`,
  syncDeleteDisabled: (key: string) => `Sync delete ignored because it is disabled for device ${key}`,
  deletionFromSendOnly: (name: string, key: string) => `Deletion of ${name} from ${key} ignored: this computer only sends to it`,
  syncDeleteReadError: (key: string) => `Could not read whether deletions of ${key} are mirrored; carrying its notice out`,
  deletedRemotely: (name: string, key: string) => `Successfully deleted file "${name}" remotely synced from ${key}`,
  deleteFailed: 'Failed to delete file remotely',
} as const;

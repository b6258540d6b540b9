// The engine's entry point: everything the application may use of the engine, and the only
// module it imports it through (the "@engine" alias). Importing it creates nothing: the program
// builds its engine with createProgramEngine and its host commands with channelHostCommands.
export { SyncEngine, createSyncEngine } from './engine';
export type * from './engine';
export type { PairingView, PairingWait } from './pairing/handshake';
export type { NearbyComputer } from './pairing/nearby';
export { createProgramEngine } from './program';
export type { PeerConnections } from './peers/peer-connections';
export { baseName, deletionKey, fileKey, normaliseFolder, storedPath, type OutgoingFile, type PathFile, type PickedFile } from './transfers/files';
export { partnerFolderName, partnerFolderNames } from './device-folder';
export { SyncedVersions, syncedVersionOf } from './transfers/synced-versions';
export { memoryStorage, type KeyValueStorage } from './seams';
export { utf8Length } from './utf8';
export { percentOf } from './transfers/progress';
export { channelHostCommands, type HostCommands, type FileEntry, type FolderScan } from './host';
export {
  commandLineLink, connectHost, folderWatch, invokeRaw, onFileDrop, runtimeSettings, windowControls, type CommandLineAnswer, type FileDropEvent, type RuntimeSettings,
} from './host/channel';
export * from './device-settings';
export { MAX_LIMIT_KIB, limitKib, type SpeedLimits } from './transfers/rate-limit';
export type { TransferEnd, TransferEndCallback, TransferEnding } from './transfers/endings';
export type { IgnoredPath } from './transfers/agreement';
export type { WatchedChanges } from './host/watch-report';
export * from './protocol';
export type { LocalNetworkLink, LocalNetworkState } from './local-network';

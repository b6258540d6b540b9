// The updater: one check of the update service per start, and on the user's word the
// streamed download of the installer into "Updates" and its hand-over to the host, which
// checks its signature, starts it and ends the program.
import { UPDATES_FOLDER, type HostCommands, type Language } from '@engine';
import { fill, texts } from '../../shared/texts';
import { isNewerVersion } from './version';

export const INSTALL_PAUSE_MS = 800;

export interface UpdateInfo {
  version: string;
  releaseNotes: string;
  sizeBytes: number;
}

/** The offer a release document makes against the running version, or null. */
export function offeredUpdate(document: unknown, currentVersion: string): UpdateInfo | null {
  if (typeof document !== 'object' || document === null) return null;
  const release = (document as { activeRelease?: unknown }).activeRelease;
  if (typeof release !== 'object' || release === null) return null;
  const { version, release_notes: notes, size_bytes: size } = release as Record<string, unknown>;
  if (typeof version !== 'string' || !version || !isNewerVersion(version, currentVersion)) return null;
  return {
    version,
    releaseNotes: typeof notes === 'string' ? notes : '',
    sizeBytes: typeof size === 'number' && Number.isFinite(size) ? size : 0,
  };
}

/** The size as the dialog shows it: mebibytes with one decimal. */
export function sizeText(sizeBytes: number): string {
  return `${(sizeBytes / 1048576).toFixed(1)} MB`;
}

/** The installer's file name in "Updates". Installers on this platform end in ".run". */
export function installerFileName(version: string): string {
  return `TarvoSync_v${version}_Installer.run`;
}

/** Nine lower-case base-36 characters naming the download's temporary file. */
export function downloadTempId(random: () => number = Math.random): string {
  const digits = '0123456789abcdefghijklmnopqrstuvwxyz';
  let id = '';
  for (let i = 0; i < 9; i++) id += digits[Math.floor(random() * 36) % 36];
  return id;
}

/** The whole percentage shown while `received` of `total` bytes are in: never 100 before the end. */
export function progressOf(received: number, total: number): number {
  if (total <= 0) return 0;
  return Math.min(99, Math.round((received / total) * 100));
}

export type UpdateAlert = 'downloadFailed' | 'installFailed';

/** Title and text of the updater's two alerts, in the language in force. */
export function updateAlertText(kind: UpdateAlert, language: Language, hostError = ''): { title: string; message: string } {
  const t = texts[language];
  if (kind === 'downloadFailed') return { title: t.updateDownloadFailedTitle, message: t.updateDownloadFailed };
  return { title: t.installErrorTitle, message: fill(t.installFailed, 'error', hostError) };
}

/** What the updater needs of its surroundings. */
export interface UpdaterDeps {
  fetch: (url: string) => Promise<Pick<Response, 'ok' | 'status' | 'headers' | 'body' | 'json'>>;
  /** The update service's base URL and the running UI version, as the host hands them over. */
  settings(): Promise<{ updateBaseUrl: string; version: string }>;
  host: Pick<HostCommands, 'saveFileChunk' | 'deleteTempFile' | 'installAndExit'>;
  sleep(ms: number): Promise<void>;
  setUpdateInfo(info: UpdateInfo | null): void;
  setProgress(percent: number | null): void;
  alert(kind: UpdateAlert, hostError?: string): void;
  random?(): number;
}

export interface Updater {
  /** Asks the update service once; silent on every failure. */
  check(): Promise<void>;
  /** Downloads and hands over `info`'s installer; does nothing while a download runs. */
  downloadAndInstall(info: UpdateInfo | null): Promise<void>;
  readonly downloading: boolean;
}

export function createUpdater(deps: UpdaterDeps): Updater {
  let downloading = false;

  const download = async (info: UpdateInfo): Promise<string | null> => {
    let tempId: string | null = null;
    try {
      const response = await deps.fetch(`${(await deps.settings()).updateBaseUrl}/download`);
      if (!response.ok) throw new Error('Download failed');
      const reader = response.body?.getReader();
      if (!reader) throw new Error('Stream reader not supported');
      const total = Number(response.headers.get('content-length')) || 0;
      tempId = downloadTempId(deps.random);
      const fileName = installerFileName(info.version);
      let received = 0;
      let first = true;
      for (;;) {
        const { done, value } = await reader.read();
        if (done) break;
        if (!value || value.length === 0) continue;
        received += value.length;
        if (total > 0) deps.setProgress(progressOf(received, total));
        await deps.host.saveFileChunk({ tempId, deviceFolder: UPDATES_FOLDER, fileName, chunk: value, isFirst: first, isLast: false });
        first = false;
      }
      const path = await deps.host.saveFileChunk({
        tempId, deviceFolder: UPDATES_FOLDER, fileName, chunk: new Uint8Array(0), isFirst: false, isLast: true,
      });
      deps.setProgress(100);
      return path;
    } catch (error) {
      console.error('Update download failed:', error);
      deps.setProgress(null);
      if (tempId !== null) {
        await deps.host.deleteTempFile(tempId).catch((removal) => console.error('Failed to remove the partial update', removal));
      }
      deps.alert('downloadFailed');
      return null;
    }
  };

  return {
    get downloading() {
      return downloading;
    },

    async check() {
      let response: Awaited<ReturnType<UpdaterDeps['fetch']>>;
      let document: unknown;
      let version: string;
      try {
        const settings = await deps.settings();
        version = settings.version;
        response = await deps.fetch(`${settings.updateBaseUrl}/api/settings`);
        if (!response.ok) return;
        document = await response.json();
      } catch (error) {
        console.error('Failed to check for updates:', error);
        return;
      }
      const info = offeredUpdate(document, version);
      if (info) deps.setUpdateInfo(info);
    },

    async downloadAndInstall(info) {
      if (!info || downloading) return;
      downloading = true;
      try {
        deps.setProgress(0);
        const path = await download(info);
        if (path === null) return;
        await deps.sleep(INSTALL_PAUSE_MS);
        try {
          await deps.host.installAndExit(path);
        } catch (error) {
          console.error('Failed to run installer:', error);
          deps.setProgress(null);
          deps.alert('installFailed', String(error));
        }
      } finally {
        downloading = false;
      }
    },
  };
}

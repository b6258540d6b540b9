// The updater's state for the root view: the offered release and the download's progress.
import { useCallback, useMemo, useRef, useState } from 'react';
import type { HostCommands, Language } from '@engine';
import { createUpdater, updateAlertText, type UpdateInfo, type UpdaterDeps } from './updater';

export interface UpdaterFeatureArgs {
  host: Pick<HostCommands, 'saveFileChunk' | 'deleteTempFile' | 'installAndExit'>;
  settings: UpdaterDeps['settings'];
  language: Language;
  showAlert(title: string, message: string): void;
}

export function useUpdaterFeature(args: UpdaterFeatureArgs) {
  const [updateInfo, setUpdateInfo] = useState<UpdateInfo | null>(null);
  const [downloadProgress, setDownloadProgress] = useState<number | null>(null);
  const languageRef = useRef(args.language);
  languageRef.current = args.language;
  const alertRef = useRef(args.showAlert);
  alertRef.current = args.showAlert;
  const { host, settings } = args;

  const updater = useMemo(() => createUpdater({
    fetch: (url) => window.fetch(url),
    settings,
    host,
    sleep: (ms) => new Promise((resolve) => window.setTimeout(resolve, ms)),
    setUpdateInfo,
    setProgress: setDownloadProgress,
    alert: (kind, hostError) => {
      const { title, message } = updateAlertText(kind, languageRef.current, hostError);
      alertRef.current(title, message);
    },
  }), [host, settings]);

  const infoRef = useRef(updateInfo);
  infoRef.current = updateInfo;

  return {
    updateInfo,
    downloadProgress,
    checkForUpdates: useCallback(() => void updater.check(), [updater]),
    startUpdateDownload: useCallback(() => void updater.downloadAndInstall(infoRef.current), [updater]),
    remindLater: useCallback(() => setUpdateInfo(null), []),
  };
}

export type UpdaterFeature = ReturnType<typeof useUpdaterFeature>;

// The Group Folder tab's state: the last listing of the sync folders, the folder open, the search text, and
// whether a drag over the window would land in the shared group.
import { useCallback, useMemo, useRef, useState } from 'react';
import { SHARED_GROUP_FOLDER, type FileEntry } from '@engine';
import { useAppearance } from '../../shared/appearance';
import { usePartners } from '../../shared/partners';
import { useAppEvent, useServices } from '../../shared/services';
import { featureContext } from '../../shared/feature-context';
import type { ExplorerDeps } from './explorer';

function useSharedGroupState() {
  const [syncedFiles, setSyncedFiles] = useState<FileEntry[]>([]);
  const [fileSearch, setFileSearch] = useState('');
  // The folder open in the view, by its path from the top of the group folder ("" is the top).
  const [folder, setFolder] = useState('');
  const [sharedDropActive, setSharedDropActive] = useState(false);
  useAppEvent('listing', setSyncedFiles);
  useAppEvent('sharedDropActive', setSharedDropActive);
  const explorer = useExplorerDeps();
  const { host } = useServices();
  const openGroupFolder = useCallback(() => {
    host.openDeviceSyncFolder(SHARED_GROUP_FOLDER).catch((error) => console.error('Error opening device folder', error));
  }, [host]);
  return { syncedFiles, fileSearch, setFileSearch, folder, setFolder, sharedDropActive, explorer, openGroupFolder };
}

/** What opening, copying and deleting a group file need; the devices and the language as of the last render. */
function useExplorerDeps(): ExplorerDeps {
  const services = useServices();
  const { devices } = usePartners();
  const { language } = useAppearance();
  const live = useRef({ devices, language });
  live.current = { devices, language };
  return useMemo(() => ({
    engine: services.engine,
    host: services.host,
    storage: services.storage,
    devices: () => live.current.devices,
    language: () => live.current.language,
    showAlert: services.showAlert,
    showConfirm: (title, message, action) => services.showConfirm(title, message, action, 'destructive'),
    refresh: services.refresh,
  }), [services]);
}

export const { Provider: SharedGroupProvider, use: useSharedGroup } = featureContext('SharedGroup', useSharedGroupState);

// The transfer history's state: the list kept in storage, an entry added for each transfer the
// engine reports ended (whichever tab is shown), clearing it, and opening a received file's folder.
import { useCallback, useEffect, useMemo, useState } from 'react';
import type { TransferEnd } from '@engine';
import { useAppearance } from '../../shared/appearance';
import { featureContext } from '../../shared/feature-context';
import { useAppEvent, useServices } from '../../shared/services';
import { windowTimers } from '../../shared/timers';
import { createHistoryStore } from './history';

function useTransfersState() {
  const { storage, host, showConfirm } = useServices();
  const { t } = useAppearance();
  const store = useMemo(() => createHistoryStore(storage, windowTimers), [storage]);
  const [entries, setEntries] = useState(() => store.entries());
  useEffect(() => store.onChange(() => setEntries(store.entries())), [store]);
  useAppEvent('transferEnded', (end) => store.add(end));
  // A save that waits is written before the window goes.
  useEffect(() => {
    const flush = () => store.flush();
    window.addEventListener('pagehide', flush);
    return () => {
      window.removeEventListener('pagehide', flush);
      flush();
    };
  }, [store]);

  const clearHistory = useCallback(() => {
    showConfirm(t.transfersClear, t.transfersClearConfirm, () => store.clear(), 'destructive');
  }, [showConfirm, t, store]);

  const openFolder = useCallback((entry: TransferEnd) => {
    if (entry.folder === undefined) return;
    host.openDeviceSyncFolder(entry.folder).catch((error) => console.error('Error opening the folder of a received file', error));
  }, [host]);

  return { history: entries, clearHistory, openFolder };
}

export const { Provider: TransfersProvider, use: useTransfers } = featureContext('Transfers', useTransfersState);

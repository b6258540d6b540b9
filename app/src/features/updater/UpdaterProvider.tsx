// The updater in the window: the check the start-up asks for, its alerts in the language in force.
import { createContext, useContext, type ReactNode } from 'react';
import { runtimeSettings } from '@engine';
import { useAppearance } from '../../shared/appearance';
import { useAppEvent, useServices } from '../../shared/services';
import { useStableObject } from '../../shared/feature-context';
import { useUpdaterFeature, type UpdaterFeature } from './useUpdater';

const UpdaterContext = createContext<UpdaterFeature | null>(null);

export function UpdaterProvider({ children }: { children: ReactNode }) {
  const { host, showAlert } = useServices();
  const { language } = useAppearance();
  const updater = useUpdaterFeature({ host, settings: runtimeSettings, language, showAlert });
  useAppEvent('checkForUpdates', updater.checkForUpdates);
  const value = useStableObject(updater);
  return <UpdaterContext.Provider value={value}>{children}</UpdaterContext.Provider>;
}

export function useUpdater(): UpdaterFeature | null {
  return useContext(UpdaterContext);
}

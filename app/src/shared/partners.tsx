// The paired devices as the engine last reported them, and their device settings records as
// stored: what most features show or act on.
import { createContext, useCallback, useContext, useMemo, useState, type ReactNode } from 'react';
import {
  readDeviceSettings, StorageKey, type DeviceListEntry, type DeviceSettingsMap, type DeviceSettingsRecord,
} from '@engine';
import { useAppEvent, useServices } from './services';
import { writeText } from './storage';

export interface Partners {
  devices: DeviceListEntry[];
  deviceSettings: DeviceSettingsMap;
  /** Stores the device's record in place of the one it had; the rest is read afresh from storage. */
  saveRecord(deviceKey: string, record: DeviceSettingsRecord): void;
}

const PartnersContext = createContext<Partners | null>(null);

export function PartnersProvider({ children }: { children: ReactNode }) {
  const { storage } = useServices();
  const [devices, setDevices] = useState<DeviceListEntry[]>([]);
  const [deviceSettings, setDeviceSettings] = useState<DeviceSettingsMap>(() => readDeviceSettings(storage));
  useAppEvent('devicesChanged', setDevices);

  const saveRecord = useCallback((deviceKey: string, record: DeviceSettingsRecord) => {
    const next: DeviceSettingsMap = { ...readDeviceSettings(storage), [deviceKey]: record };
    writeText(storage, StorageKey.deviceSettings, JSON.stringify(next));
    setDeviceSettings(next);
  }, [storage]);

  const value = useMemo(() => ({ devices, deviceSettings, saveRecord }), [devices, deviceSettings, saveRecord]);
  return <PartnersContext.Provider value={value}>{children}</PartnersContext.Provider>;
}

export function usePartners(): Partners {
  const partners = useContext(PartnersContext);
  if (!partners) throw new Error('usePartners outside the window');
  return partners;
}

// The Devices tab's state: the device settings dialog, the drop target
// under a drag, and (in a context of its own, since it changes several times a second) the
// transfer in progress.
import { useCallback, useState, type ReactNode } from 'react';
import { recordOf, type DeviceListEntry, type TransferType } from '@engine';
import { useAppearance } from '../../shared/appearance';
import { usePartners } from '../../shared/partners';
import { useAppEvent, useServices } from '../../shared/services';
import { featureContext } from '../../shared/feature-context';
import { fill, texts } from '../../shared/texts';
import { folderAfterSave, formFromRecord, recordFromForm, type DeviceSettingsForm } from './device-form';

export interface ActiveTransfer {
  deviceId: string;
  progress: number;
  type: Exclude<TransferType, null>;
}

function useDevicesState() {
  const services = useServices();
  const { engine, host } = services;
  const { deviceSettings, saveRecord } = usePartners();
  const { language } = useAppearance();
  const [dragOverDeviceId, setDragOverDeviceId] = useState<string | null>(null);
  const [editingDevice, setEditingDevice] = useState<DeviceListEntry | null>(null);
  const [deviceForm, setDeviceForm] = useState<DeviceSettingsForm>(() => formFromRecord({}));
  useAppEvent('dragOverDevice', setDragOverDeviceId);

  const openDeviceSettings = useCallback((device: DeviceListEntry) => {
    setEditingDevice(device);
    setDeviceForm(formFromRecord(recordOf(deviceSettings, device.id)));
  }, [deviceSettings]);

  const closeDeviceSettings = useCallback(() => setEditingDevice(null), []);

  const saveDeviceSettings = useCallback(() => {
    const device = editingDevice;
    if (!device) return;
    saveRecord(device.id, recordFromForm(deviceForm));
    host.createDeviceFolder(folderAfterSave(deviceForm, engine.getPairedDevices(), device.id))
      .catch((error) => console.error('Error creating device folder', error));
    setEditingDevice(null);
    services.refresh();
  }, [editingDevice, deviceForm, saveRecord, host, engine, services]);

  const unpairEditingDevice = useCallback(() => {
    const device = editingDevice;
    if (!device) return;
    const name = deviceForm.customName.trim() || device.name;
    setEditingDevice(null);
    services.showConfirm(
      texts[language].confirmUnpairing,
      fill(texts[language].unpairConfirm, 'name', name),
      () => engine.removePairedDevice(device.id),
      'destructive',
    );
  }, [editingDevice, deviceForm, engine, services, language]);

  return {
    dragOverDeviceId, editingDevice, deviceForm, setDeviceForm, openDeviceSettings, closeDeviceSettings, saveDeviceSettings,
    unpairEditingDevice,
  };
}

/** The transfer in progress, as the engine reports it; only the cards follow it. */
function useTransferState() {
  const [activeTransfer, setActiveTransfer] = useState<ActiveTransfer | null>(null);
  useAppEvent('progress', (deviceId, progress, type) => setActiveTransfer(type ? { deviceId, progress, type } : null));
  return { activeTransfer };
}

const devices = featureContext('Devices', useDevicesState);
const transfer = featureContext('Transfer', useTransferState);
export const useDevices = devices.use;

export function useActiveTransfer(): ActiveTransfer | null {
  return transfer.use().activeTransfer;
}

export function DevicesProvider({ children }: { children: ReactNode }) {
  return <devices.Provider><transfer.Provider>{children}</transfer.Provider></devices.Provider>;
}

// The Devices tab's state: the device settings dialog, the drop target
// under a drag, and (in a context of its own, since it changes several times a second) the
// transfer in progress.
import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { percentOf, recordOf, type DeviceListEntry, type TransferType } from '@engine';
import { useAppearance } from '../../shared/appearance';
import { usePartners } from '../../shared/partners';
import { useAppEvent, useServices } from '../../shared/services';
import { featureContext } from '../../shared/feature-context';
import { fill, texts } from '../../shared/texts';
import { spaced, windowClock } from '../../shared/spaced';
import { folderAfterSave, formFromRecord, recordFromForm, type DeviceSettingsForm } from './device-form';
import { TransferMeter, type MeterReading } from './transfer-meter';
import type { FolderReading } from '../../shared/policy/folder-progress';

export interface ActiveTransfer extends MeterReading {
  deviceId: string;
  progress: number;
  type: Exclude<TransferType, null>;
  /** A folder going to the device, counted whole. */
  folder?: FolderReading;
  /** The partner went away: the transfer goes on when it is back. */
  paused?: boolean;
  /** A person paused it, here or at the partner: it goes on after Resume. */
  held?: boolean;
  /** Bytes of the file going now (of the run, for files that go as one). */
  size?: number;
  /** Files going as one run: no Pause, no Cancel. */
  run?: boolean;
  /** A resumed transfer: the percentage it went on from. */
  resumedFrom?: number;
}

/** The card's transfer is drawn at most this often: a run of small files would otherwise redraw it for each. */
export const TRANSFER_REDRAW_MS = 1000;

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

/**
 * The transfer in progress, as the engine reports it, with its rate and time left; only the
 * cards follow it. Reports are kept as they come and drawn about once a second; an ended
 * transfer is drawn away a second later unless the next one has started.
 */
function useTransferState() {
  const [activeTransfer, setActiveTransfer] = useState<ActiveTransfer | null>(null);
  const latest = useRef<Omit<ActiveTransfer, keyof MeterReading> | null>(null);
  const meters = useRef(new Map<string, TransferMeter>());
  const folders = useRef(new Map<string, FolderReading>());
  const meterOf = useCallback((deviceKey: string) => {
    let meter = meters.current.get(deviceKey);
    if (!meter) meters.current.set(deviceKey, (meter = new TransferMeter()));
    return meter;
  }, []);
  /** When the shown transfer ended: it stays a moment, so that files in a row show as one run. */
  const endedAt = useRef<number | null>(null);
  const draw = useMemo(() => spaced(() => {
    const now = Date.now();
    if (endedAt.current !== null && now - endedAt.current >= TRANSFER_REDRAW_MS) {
      latest.current = endedAt.current = null;
      meters.current.clear();
    }
    const shown = latest.current;
    const folder = shown ? folders.current.get(shown.deviceId) : undefined;
    setActiveTransfer(shown && { ...shown, ...meterOf(shown.deviceId).read(now), ...(folder && { folder }) });
  }, TRANSFER_REDRAW_MS, windowClock), [meterOf]);
  useAppEvent('progress', (deviceId, progress, type, detail) => {
    meterOf(deviceId).report(detail, type === null);
    if (type) {
      // A resumed transfer says so until it ends or pauses.
      const previous = latest.current?.deviceId === deviceId && endedAt.current === null && !latest.current.paused ? latest.current.resumedFrom : undefined;
      const resumedFrom = detail?.resumedFrom !== undefined && detail.size > 0 ? percentOf(detail.resumedFrom, detail.size) : previous;
      latest.current = {
        deviceId, progress, type, ...(detail && { size: detail.size }), ...(detail?.paused && { paused: true }), ...(detail?.held && { held: true }), ...(detail?.run && { run: true }),
        ...(resumedFrom !== undefined && { resumedFrom }),
      };
      endedAt.current = null;
    } else if (latest.current?.deviceId === deviceId) {
      if (detail) latest.current = { ...latest.current, progress };
      endedAt.current = Date.now();
    }
    draw();
  });
  useAppEvent('folderProgress', (deviceId, reading) => {
    if (reading) folders.current.set(deviceId, reading);
    else folders.current.delete(deviceId);
    draw();
  });
  // While a transfer shows, its figures move on even between reports.
  const showing = activeTransfer !== null;
  useEffect(() => {
    if (!showing) return undefined;
    const timer = window.setInterval(draw, TRANSFER_REDRAW_MS);
    return () => window.clearInterval(timer);
  }, [showing, draw]);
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

import { AnimatePresence, motion } from 'framer-motion';
import { Monitor, Plus, Settings, ShieldAlert, Upload, UserPlus } from 'lucide-react';
import type { ReactNode } from 'react';
import { displayName, recordOf, responsiblePersonIn, SyncMode, syncModeIn, type DeviceListEntry } from '@engine';
import { fill } from '../../shared/texts';
import { RichText } from '../../shared/RichText';
import { useActiveTransfer, useDevices } from './useDevices';
import { useAppearance } from '../../shared/appearance';
import { usePartners } from '../../shared/partners';
import { useServices } from '../../shared/services';

/** The add-device form (pairing's) is handed in by the window, with its open state. */
export interface AddDeviceSlot {
  isOpen: boolean;
  setOpen(open: boolean): void;
  form: ReactNode;
}

export function DevicesTab({ addDevice }: { addDevice: AddDeviceSlot }) {
  const { isOpen: addDeviceOpen, setOpen: setAddDeviceOpen } = addDevice;
  const { devices } = usePartners();
  const { t } = useAppearance();
  return (
    <section className="tab-devices">
      <div className="section-header">
        <h2 className="section-title">
          {t.pairedDevices} <span className="count">({devices.length})</span>
        </h2>
        <button
          type="button"
          className={`icon-button accent${addDeviceOpen ? ' is-on' : ''}`}
          title={t.addDeviceHeader}
          aria-label={t.addDeviceHeader}
          aria-expanded={addDeviceOpen}
          data-action="add-device"
          onClick={() => setAddDeviceOpen(!addDeviceOpen)}
        >
          <UserPlus size={17} />
        </button>
      </div>
      {addDevice.form}
      {devices.length === 0 ? (
        <div className="empty-state" data-empty="devices">
          <div className="empty-icon"><Monitor size={30} strokeWidth={1.6} /></div>
          <p>{t.addFirstComputer}</p>
          <button type="button" className="btn btn-primary" data-action="add-first" onClick={() => setAddDeviceOpen(true)}>
            <Plus size={16} /> {t.addFirstBtn}
          </button>
        </div>
      ) : (
        <div className="device-list">
          {devices.map((device) => <DeviceCard key={device.id} device={device} />)}
        </div>
      )}
    </section>
  );
}

function DeviceCard({ device }: { device: DeviceListEntry }) {
  const activeTransfer = useActiveTransfer();
  const { chooseFileFor, engine } = useServices();
  const { deviceSettings } = usePartners();
  const { dragOverDeviceId, openDeviceSettings } = useDevices();
  const { say, t } = useAppearance();
  const record = recordOf(deviceSettings, device.id);
  const mode = syncModeIn(record);
  const name = displayName(record, device.name);
  const transfer = activeTransfer?.deviceId === device.id ? activeTransfer : null;
  const dropping = dragOverDeviceId === device.id && device.isOnline && mode !== SyncMode.receiveOnly;
  const tempId = device.isStable ? engine.getDeviceTempId(device.id) : '';
  const person = responsiblePersonIn(record);
  return (
    <motion.div className="device-card-wrap" initial={{ opacity: 0, y: 6 }} animate={{ opacity: 1, y: 0 }} transition={{ duration: 0.2 }}>
    <div
      className={`device-card${device.isOnline ? ' is-online' : ' is-offline'}${transfer ? ' has-transfer' : ''}${dropping ? ' is-drop-target' : ''}`}
      data-device-id={device.id}
    >
      <div className="device-icon">
        <Monitor size={22} strokeWidth={1.8} />
        <span className={`status-dot${device.isOnline ? ' is-online' : ''}`} />
      </div>
      <div className="device-main">
        <div className="device-name-row">
          <span className="device-name" title={name}>{name}</span>
          {device.isStable && <span className="badge badge-stable"><RichText text={t.stableModeBadge} /></span>}
          {mode === SyncMode.sendOnly && <span className="badge badge-amber">{say('sendOnlyBadge')}</span>}
          {mode === SyncMode.receiveOnly && <span className="badge badge-purple">{say('receiveOnlyBadge')}</span>}
          {!device.isVerified && (
            <span className="unverified" title={say('unverified')} aria-label={say('unverified')} data-unverified>
              <ShieldAlert size={14} />
            </span>
          )}
        </div>
        <div className="device-meta">
          <span className="meta-item">{t.code}: <bdi className="mono">{device.id}</bdi></span>
          {device.isStable && (
            <span className="meta-item"><span className="meta-sep">•</span>{say('tempCode')}<bdi className="mono">{tempId || '------'}</bdi></span>
          )}
          <span className={`meta-item ${device.isOnline ? 'tone-success' : ''}`} data-presence={device.isOnline ? 'online' : 'offline'}>
            <span className="meta-sep">•</span>{device.isOnline ? t.online : t.offline}
          </span>
          {person && (
            <span className="meta-item"><span className="meta-sep">•</span>{fill(t.responsiblePersonLabel, 'name', person)}</span>
          )}
        </div>
      </div>
      <div className="device-end">
        {transfer ? (
          <div className="transfer" data-transfer={transfer.type}>
            <div className="transfer-text">
              <span>{transfer.type === 'sending' ? t.sending : t.receiving}</span>
              <span className="transfer-percent">{Math.round(transfer.progress)}%</span>
            </div>
            <div className="transfer-bar"><div className="transfer-fill" style={{ width: `${Math.max(0, Math.min(100, transfer.progress))}%` }} /></div>
          </div>
        ) : (
          <div className="card-actions">
            {device.isOnline && mode !== SyncMode.receiveOnly && (
              <button type="button" className="icon-button accent" title={say('sendFile')} aria-label={say('sendFile')}
                data-action="send-file" onClick={() => chooseFileFor(device.id)}>
                <Upload size={16} />
              </button>
            )}
            <button type="button" className="icon-button" title={say('customizeDevice')} aria-label={say('customizeDevice')}
              data-action="customize" onClick={() => openDeviceSettings(device)}>
              <Settings size={16} />
            </button>
          </div>
        )}
      </div>
      <AnimatePresence>
        {dropping && (
          <motion.div className="drop-overlay" initial={{ opacity: 0 }} animate={{ opacity: 1 }} exit={{ opacity: 0 }}>
            <span className="drop-label"><Upload size={16} /> {t.dropToSend}</span>
          </motion.div>
        )}
      </AnimatePresence>
    </div>
    </motion.div>
  );
}

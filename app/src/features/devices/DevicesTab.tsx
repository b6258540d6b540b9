import { AnimatePresence, motion } from 'framer-motion';
import { FolderUp as FolderSend, Monitor, Pause, Play, Plus, Settings, ShieldAlert, Upload, UserPlus, X } from 'lucide-react';
import type { ReactNode } from 'react';
import { displayName, maySendTo, recordOf, responsiblePersonIn, RESUME_BLOCK_BYTES, SyncMode, syncModeIn, type DeviceListEntry, type TransferStop } from '@engine';
import { fill } from '../../shared/texts';
import { RichText } from '../../shared/RichText';
import { formatRate, formatTimeLeft } from './transfer-meter';
import { folderPercent, type FolderReading } from '../../shared/policy/folder-progress';
import { formatFileSize } from '../../shared/units';
import { useActiveTransfer, useDevices, type ActiveTransfer } from './useDevices';
import { useAppearance } from '../../shared/appearance';
import { usePartners } from '../../shared/partners';
import { useServices } from '../../shared/services';

/**
 * What pairing shows on this tab, handed in by the window: the add-device form with its open
 * state, the line that names this computer, the empty tab's sentence and the nearby computers.
 */
export interface AddDeviceSlot {
  isOpen: boolean;
  setOpen(open: boolean): void;
  form: ReactNode;
  thisComputer?: ReactNode;
  emptyHint?: ReactNode;
  nearby?: ReactNode;
}

export function DevicesTab({ addDevice }: { addDevice: AddDeviceSlot }) {
  const app = { ...useAppearance(), ...usePartners(), addDeviceOpen: addDevice.isOpen, setAddDeviceOpen: addDevice.setOpen };
  return (
    <section className="tab-devices">
      <div className="section-header">
        <h2 className="section-title">
          {app.t.pairedDevices} <span className="count">({app.devices.length})</span>
        </h2>
        <button
          type="button"
          className={`icon-button accent${app.addDeviceOpen ? ' is-on' : ''}`}
          title={app.t.addDeviceHeader}
          aria-label={app.t.addDeviceHeader}
          aria-expanded={app.addDeviceOpen}
          data-action="add-device"
          onClick={() => app.setAddDeviceOpen(!app.addDeviceOpen)}
        >
          <UserPlus size={17} />
        </button>
      </div>
      {addDevice.thisComputer}
      {addDevice.form}
      {app.devices.length === 0 ? (
        <div className="empty-state" data-empty="devices">
          <div className="empty-icon"><Monitor size={30} strokeWidth={1.6} /></div>
          <p>{app.t.addFirstComputer}</p>
          {addDevice.emptyHint}
          <button type="button" className="btn btn-primary" data-action="add-first" onClick={() => app.setAddDeviceOpen(true)}>
            <Plus size={16} /> {app.t.addFirstBtn}
          </button>
        </div>
      ) : (
        <div className="device-list">
          {app.devices.map((device) => <DeviceCard key={device.id} device={device} />)}
        </div>
      )}
      {addDevice.nearby}
    </section>
  );
}

/** Under the progress bar: the smoothed rate and time left (once known, not while paused), and the road of the bytes. */
function TransferFigures({ transfer }: { transfer: ActiveTransfer }) {
  const { t, language } = useAppearance();
  const { engine } = useServices();
  const limit = engine.transferLimit(transfer.deviceId, transfer.type);
  const [label, hint] = transfer.road === 'direct' ? [t.roadDirect, t.roadDirectHint]
    : transfer.road === 'relay' ? [t.roadRelay, t.roadRelayHint] : [t.roadChannel, t.roadChannelHint];
  return (
    <div className="transfer-figures">
      {/* A paused transfer moves nothing: a rate and a time left would be stale. */}
      {!transfer.paused && (
        <span data-transfer-rate>
          {transfer.rate === undefined ? '…' : formatRate(transfer.rate, language)}
          {transfer.secondsLeft !== undefined && <> · {fill(t.timeLeft, 'time', formatTimeLeft(transfer.secondsLeft))}</>}
        </span>
      )}
      <span className="transfer-road" data-transfer-road={transfer.road} title={hint}>
        {label}
      </span>
      {limit > 0 && <span className="transfer-limit" data-transfer-limit={limit}>{fill(t.transferLimited, 'rate', formatRate(limit, language))}</span>}
    </div>
  );
}

/**
 * Pause (or Resume, once paused) and Cancel of the transfer on the card, on either side. Only a
 * file of a block or more can be paused: a smaller one would start again from its beginning. A
 * run of small files over one direct link takes a second or two and has neither.
 */
function TransferActions({ transfer }: { transfer: ActiveTransfer }) {
  const { t } = useAppearance();
  const { engine } = useServices();
  const stop = (how: TransferStop) => engine.stopTransfer(transfer.deviceId, transfer.type, how);
  const pausable = transfer.held || (!transfer.paused && (transfer.size ?? 0) >= RESUME_BLOCK_BYTES);
  if (transfer.run) return null;
  return (
    <div className="transfer-actions">
      {pausable && (transfer.held ? (
        <button type="button" className="icon-button small" title={t.resumeTransfer} aria-label={t.resumeTransfer} data-action="resume-transfer" onClick={() => stop('resume')}>
          <Play size={13} />
        </button>
      ) : (
        <button type="button" className="icon-button small" title={t.pauseTransfer} aria-label={t.pauseTransfer} data-action="pause-transfer" onClick={() => stop('pause')}>
          <Pause size={13} />
        </button>
      ))}
      <button type="button" className="icon-button small danger" title={t.cancelTransfer} aria-label={t.cancelTransfer} data-action="cancel-transfer" onClick={() => stop('cancel')}>
        <X size={13} />
      </button>
    </div>
  );
}

/** "12 of 500 files · 3.4 MB of 80 MB" while a folder goes. */
function FolderFigures({ folder }: { folder: FolderReading }) {
  const { t } = useAppearance();
  const files = fill(fill(t.folderProgress, 'done', String(folder.filesDone)), 'total', String(folder.files));
  const bytes = fill(fill(t.folderBytes, 'done', formatFileSize(folder.bytesDone)), 'total', formatFileSize(folder.bytes));
  return (
    <div className="transfer-figures" data-folder-progress={`${folder.filesDone}/${folder.files}`}>
      <span><bdi>{files}</bdi> · <bdi>{bytes}</bdi></span>
    </div>
  );
}

function DeviceCard({ device }: { device: DeviceListEntry }) {
  const app = { ...useAppearance(), ...usePartners(), ...useServices(), ...useDevices(), activeTransfer: useActiveTransfer() };
  const record = recordOf(app.deviceSettings, device.id);
  const mode = syncModeIn(record);
  const name = displayName(record, device.name);
  const transfer = app.activeTransfer?.deviceId === device.id ? app.activeTransfer : null;
  // A folder's card shows the share of the whole folder, not of the file going now.
  const percent = transfer ? (transfer.folder ? folderPercent(transfer.folder) : transfer.progress) : 0;
  const dropping = app.dragOverDeviceId === device.id && device.isOnline && maySendTo(record);
  const deviceCode = device.isStable ? app.engine.getDeviceCode(device.id) : '';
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
          {device.isStable && <span className="badge badge-stable"><RichText text={app.t.stableModeBadge} /></span>}
          {mode === SyncMode.sendOnly && <span className="badge badge-amber">{app.t.sendOnlyBadge}</span>}
          {mode === SyncMode.receiveOnly && <span className="badge badge-purple">{app.t.receiveOnlyBadge}</span>}
          {!device.isVerified && (
            <span className="unverified" title={app.t.unverified} aria-label={app.t.unverified} data-unverified>
              <ShieldAlert size={14} />
            </span>
          )}
        </div>
        <div className="device-meta">
          <span className="meta-item">{app.t.code}: <bdi className="mono">{device.id}</bdi></span>
          {device.isStable && (
            <span className="meta-item"><span className="meta-sep">•</span>{app.t.tempCode}<bdi className="mono">{deviceCode || '------'}</bdi></span>
          )}
          <span className={`meta-item ${device.isOnline ? 'tone-success' : ''}`} data-presence={device.isOnline ? 'online' : 'offline'}>
            <span className="meta-sep">•</span>{device.isOnline ? app.t.online : app.t.offline}
          </span>
          {person && (
            <span className="meta-item"><span className="meta-sep">•</span>{fill(app.t.responsiblePersonLabel, 'name', person)}</span>
          )}
        </div>
        {device.isOnline && device.unreachable && (
          <div className="device-meta tone-warning" data-unreachable={device.unreachable}>
            {device.unreachable === 'no-relay' ? app.t.unreachableNoRelay : app.t.unreachableRelayRefused}
          </div>
        )}
      </div>
      <div className="device-end">
        {transfer ? (
          <div className="transfer" data-transfer={transfer.type}>
            <div className="transfer-text">
              <span data-transfer-state={transfer.held ? 'held' : transfer.paused ? 'paused' : transfer.resumedFrom !== undefined ? 'resumed' : undefined}>
                {transfer.held ? app.t.transferHeld : transfer.paused ? fill(app.t.transferPaused, 'name', name) : transfer.type === 'sending' ? app.t.sending : app.t.receiving}
                {!transfer.paused && transfer.resumedFrom !== undefined && <> · {fill(app.t.resumingFrom, 'percent', String(transfer.resumedFrom))}</>}
              </span>
              <span className="transfer-percent">{Math.round(percent)}%</span>
              <TransferActions transfer={transfer} />
            </div>
            <div className="transfer-bar"><div className="transfer-fill" style={{ width: `${Math.max(0, Math.min(100, percent))}%` }} /></div>
            {transfer.folder && <FolderFigures folder={transfer.folder} />}
            <TransferFigures transfer={transfer} />
          </div>
        ) : (
          <div className="card-actions">
            {device.isOnline && maySendTo(record) && (
              <button type="button" className="icon-button accent" title={app.t.sendFile} aria-label={app.t.sendFile}
                data-action="send-file" onClick={() => app.openFilePicker(device.id)}>
                <Upload size={16} />
              </button>
            )}
            {device.isOnline && maySendTo(record) && (
              <button type="button" className="icon-button" title={app.t.sendFolder} aria-label={app.t.sendFolder}
                data-action="send-folder" onClick={() => app.openFolderPicker(device.id)}>
                <FolderSend size={16} />
              </button>
            )}
            <button type="button" className="icon-button" title={app.t.customizeDevice} aria-label={app.t.customizeDevice}
              data-action="customize" onClick={() => app.openDeviceSettings(device)}>
              <Settings size={16} />
            </button>
          </div>
        )}
      </div>
      <AnimatePresence>
        {dropping && (
          <motion.div className="drop-overlay" initial={{ opacity: 0 }} animate={{ opacity: 1 }} exit={{ opacity: 0 }}>
            <span className="drop-label"><Upload size={16} /> {app.t.dropToSend}</span>
          </motion.div>
        )}
      </AnimatePresence>
    </div>
    </motion.div>
  );
}

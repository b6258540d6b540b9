import { AnimatePresence, motion } from 'framer-motion';
import { Monitor, Plus, Settings, ShieldAlert, ShieldCheck, Upload, UserPlus, X } from 'lucide-react';
import type { DeviceListEntry } from '../../../engine/src';
import { useApp, type ActiveTransfer } from '../controller';
import { displayName, recordOf, syncModeOf } from '../lib/device-settings';
import { fill } from '../lib/texts';
import { formatRate, formatTimeLeft } from '../lib/transfer-meter';
import { RichText } from './RichText';

export function DevicesTab() {
  const app = useApp();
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
      <AddDeviceForm />
      {app.devices.length === 0 ? (
        <div className="empty-state" data-empty="devices">
          <div className="empty-icon"><Monitor size={30} strokeWidth={1.6} /></div>
          <p>{app.t.addFirstComputer}</p>
          <button type="button" className="btn btn-primary" data-action="add-first" onClick={() => app.setAddDeviceOpen(true)}>
            <Plus size={16} /> {app.t.addFirstBtn}
          </button>
        </div>
      ) : (
        <div className="device-list">
          {app.devices.map((device) => <DeviceCard key={device.id} device={device} />)}
        </div>
      )}
    </section>
  );
}

function AddDeviceForm() {
  const app = useApp();
  return (
    <AnimatePresence initial={false}>
      {app.addDeviceOpen && (
        <motion.div
          className="add-device"
          initial={{ height: 0, opacity: 0 }}
          animate={{ height: 'auto', opacity: 1 }}
          exit={{ height: 0, opacity: 0 }}
          transition={{ duration: 0.22, ease: 'easeOut' }}
        >
          <form
            className="add-device-inner"
            onSubmit={(event) => { event.preventDefault(); app.submitPairRequest(); }}
          >
            <div className="add-device-head">
              <span>{app.t.addDeviceHeader}</span>
              <button type="button" className="icon-button small" aria-label={app.say('close')} onClick={() => app.setAddDeviceOpen(false)}>
                <X size={15} />
              </button>
            </div>
            <div className="add-device-row">
              <input
                className="field mono-code"
                name="target-code"
                autoFocus
                spellCheck={false}
                autoComplete="off"
                value={app.targetCodeInput}
                placeholder={app.useHardwareIdOption ? app.say('hardwareIdPlaceholder') : app.t.targetDevicePlaceholder}
                onChange={(event) => app.setTargetCodeInput(event.target.value)}
              />
              <button type="submit" className="btn btn-primary" data-action="connect">{app.t.connectBtn}</button>
            </div>
            <label className="check-row">
              <input
                type="checkbox"
                checked={app.useHardwareIdOption}
                onChange={(event) => app.setUseHardwareIdOption(event.target.checked)}
              />
              <span className="check-box" aria-hidden />
              <ShieldCheck size={15} className="tone-warning" />
              <span>{app.t.addViaHardwareIdOption}</span>
            </label>
          </form>
        </motion.div>
      )}
    </AnimatePresence>
  );
}

/** Under the progress bar: the smoothed rate and time left (once known), and the road of the bytes. */
function TransferFigures({ transfer }: { transfer: ActiveTransfer }) {
  const app = useApp();
  const direct = transfer.road === 'direct';
  return (
    <div className="transfer-figures">
      <span data-transfer-rate>
        {transfer.rate === undefined ? '…' : formatRate(transfer.rate, app.language)}
        {transfer.secondsLeft !== undefined && (
          <> · {fill(app.say('timeLeft'), 'time', formatTimeLeft(transfer.secondsLeft))}</>
        )}
      </span>
      <span className="transfer-road" data-transfer-road={transfer.road} title={app.say(direct ? 'roadDirectHint' : 'roadChannelHint')}>
        {app.say(direct ? 'roadDirect' : 'roadChannel')}
      </span>
    </div>
  );
}

function DeviceCard({ device }: { device: DeviceListEntry }) {
  const app = useApp();
  const record = recordOf(app.deviceSettings, device.id);
  const mode = syncModeOf(record);
  const name = displayName(record, device.name);
  const transfer = app.activeTransfer?.deviceId === device.id ? app.activeTransfer : null;
  const dropping = app.dragOverDeviceId === device.id && device.isOnline && mode !== 'receive_only';
  const tempId = device.isStable ? app.engine.getDeviceTempId(device.id) : '';
  const person = typeof record.responsiblePerson === 'string' ? record.responsiblePerson : '';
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
          {mode === 'send_only' && <span className="badge badge-amber">{app.say('sendOnlyBadge')}</span>}
          {mode === 'receive_only' && <span className="badge badge-purple">{app.say('receiveOnlyBadge')}</span>}
          {!device.isVerified && (
            <span className="unverified" title={app.say('unverified')} aria-label={app.say('unverified')} data-unverified>
              <ShieldAlert size={14} />
            </span>
          )}
        </div>
        <div className="device-meta">
          <span className="meta-item">{app.t.code}: <bdi className="mono">{device.id}</bdi></span>
          {device.isStable && (
            <span className="meta-item"><span className="meta-sep">•</span>{app.say('tempCode')}<bdi className="mono">{tempId || '------'}</bdi></span>
          )}
          <span className={`meta-item ${device.isOnline ? 'tone-success' : ''}`} data-presence={device.isOnline ? 'online' : 'offline'}>
            <span className="meta-sep">•</span>{device.isOnline ? app.t.online : app.t.offline}
          </span>
          {person && (
            <span className="meta-item"><span className="meta-sep">•</span>{fill(app.t.responsiblePersonLabel, 'name', person)}</span>
          )}
        </div>
      </div>
      <div className="device-end">
        {transfer ? (
          <div className="transfer" data-transfer={transfer.type}>
            <div className="transfer-text">
              <span>{transfer.type === 'sending' ? app.t.sending : app.t.receiving}</span>
              <span className="transfer-percent">{Math.round(transfer.progress)}%</span>
            </div>
            <div className="transfer-bar"><div className="transfer-fill" style={{ width: `${Math.max(0, Math.min(100, transfer.progress))}%` }} /></div>
            <TransferFigures transfer={transfer} />
          </div>
        ) : (
          <div className="card-actions">
            {device.isOnline && mode !== 'receive_only' && (
              <button type="button" className="icon-button accent" title={app.say('sendFile')} aria-label={app.say('sendFile')}
                data-action="send-file" onClick={() => app.openFilePicker(device.id)}>
                <Upload size={16} />
              </button>
            )}
            <button type="button" className="icon-button" title={app.say('customizeDevice')} aria-label={app.say('customizeDevice')}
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

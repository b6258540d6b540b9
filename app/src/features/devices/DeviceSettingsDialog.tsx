import { AnimatePresence, motion } from 'framer-motion';
import { Check, ChevronDown, Settings, UserMinus, X } from 'lucide-react';
import { useCallback, useEffect, useRef, type ReactNode } from 'react';
import { AUTO_DELETE_TIMES, SYNC_MODES, type AutoDeleteTime, type SyncMode } from '@engine';
import type { TextKey } from '../../shared/texts';
import { PairFingerprint } from '../../shared/VerificationCode';
import { useDevices } from './useDevices';
import { useAppearance } from '../../shared/appearance';
import { useServices } from '../../shared/services';

const SYNC_MODE_TEXT: Record<SyncMode, TextKey> = {
  send_receive: 'syncModeSendReceive',
  send_only: 'syncModeSendOnly',
  receive_only: 'syncModeReceiveOnly',
};

const AUTO_DELETE_TEXT: Record<AutoDeleteTime, TextKey> = {
  never: 'autoDeleteNever',
  '1m': 'autoDelete1Min',
  '1h': 'autoDelete1Hour',
  '12h': 'autoDelete12Hours',
  '1d': 'autoDelete1Day',
  '1w': 'autoDelete1Week',
  '30d': 'autoDelete1Month',
};

const blockWheel = (event: WheelEvent) => event.preventDefault();

export function DeviceSettingsDialog() {
  const app = { ...useAppearance(), ...useServices(), ...useDevices() };
  const device = app.editingDevice;
  const form = app.deviceForm;
  const modeList = useRef<HTMLSelectElement>(null);
  const retentionList = useRef<HTMLSelectElement>(null);

  // While the dialog is open the wheel does nothing over the two lists, so a scroll of the
  // sheet cannot change a setting by accident.
  useEffect(() => {
    if (!device) return;
    const lists = [modeList.current, retentionList.current].filter((list): list is HTMLSelectElement => !!list);
    lists.forEach((list) => list.addEventListener('wheel', blockWheel, { passive: false }));
    return () => lists.forEach((list) => list.removeEventListener('wheel', blockWheel));
  }, [device]);

  const loadCode = useCallback(() => (device ? app.engine.getVerificationCode(device.id) : Promise.resolve('')), [app.engine, device]);
  const set = <K extends keyof typeof form>(key: K, value: (typeof form)[K]) => app.setDeviceForm((current) => ({ ...current, [key]: value }));

  return (
    <AnimatePresence>
      {device && (
        <motion.div
          key="device-settings"
          className="sheet-backdrop"
          initial={{ opacity: 0 }}
          animate={{ opacity: 1 }}
          exit={{ opacity: 0 }}
          transition={{ duration: 0.18 }}
          onClick={app.closeDeviceSettings}
        >
          <motion.div
            className="sheet"
            role="dialog"
            aria-modal
            data-dialog="device-settings"
            data-device-id={device.id}
            initial={{ y: '100%' }}
            animate={{ y: 0 }}
            exit={{ y: '100%' }}
            transition={{ type: 'spring', damping: 25, stiffness: 220 }}
            onClick={(event) => event.stopPropagation()}
          >
            <div className="sheet-header">
              <span className="panel-icon accent"><Settings size={17} /></span>
              <div className="sheet-heading">
                <h3>{app.t.deviceSettingsTitle}</h3>
                <span className="sheet-sub" title={device.name}><bdi>{device.name}</bdi> · <bdi className="mono">{device.id}</bdi></span>
              </div>
              <button type="button" className="icon-button" aria-label={app.t.close} data-action="close-sheet" onClick={app.closeDeviceSettings}>
                <X size={16} />
              </button>
            </div>
            <div className="sheet-body">
              <PairFingerprint load={loadCode} />
              <Field label={app.t.deviceSettingsNameLabel}>
                <input className="field" name="customName" value={form.customName} placeholder={device.name}
                  onChange={(event) => set('customName', event.target.value)} />
              </Field>
              <Field label={app.t.deviceSettingsPersonLabel}>
                <input className="field" name="responsiblePerson" value={form.responsiblePerson} placeholder="محمد / Accounting Manager"
                  onChange={(event) => set('responsiblePerson', event.target.value)} />
              </Field>
              <Field label={app.t.deviceSettingsPathLabel} note={app.t.deviceSettingsPathDesc}>
                <input className="field" name="customPath" dir="ltr" spellCheck={false} value={form.customPath} placeholder="D:\CustomSyncFolder"
                  onChange={(event) => set('customPath', event.target.value)} />
              </Field>
              <Field label={app.t.deviceSettingsSyncModeLabel}>
                <div className="select-wrap">
                  <select ref={modeList} className="field" name="syncMode" value={form.syncMode}
                    onChange={(event) => set('syncMode', event.target.value as SyncMode)}>
                    {SYNC_MODES.map((mode) => <option key={mode} value={mode}>{app.t[SYNC_MODE_TEXT[mode]]}</option>)}
                  </select>
                  <ChevronDown size={16} className="select-arrow" />
                </div>
              </Field>
              <Field label={app.t.deviceSettingsAutoDeleteLabel}>
                <div className="select-wrap">
                  <select ref={retentionList} className="field" name="autoDeleteTime" value={form.autoDeleteTime}
                    onChange={(event) => set('autoDeleteTime', event.target.value as AutoDeleteTime)}>
                    {AUTO_DELETE_TIMES.map((time) => <option key={time} value={time}>{app.t[AUTO_DELETE_TEXT[time]]}</option>)}
                  </select>
                  <ChevronDown size={16} className="select-arrow" />
                </div>
              </Field>
              <label className="framed-check">
                <input type="checkbox" name="syncDelete" checked={form.syncDelete} onChange={(event) => set('syncDelete', event.target.checked)} />
                <span className="check-box" aria-hidden />
                <span className="framed-check-text">
                  <span className="framed-check-label">{app.t.deviceSettingsSyncDeleteLabel}</span>
                  <span className="note">{app.t.deviceSettingsSyncDeleteDesc}</span>
                </span>
              </label>
              <label className="framed-check">
                <input type="checkbox" name="includeInSharedGroup" checked={form.includeInSharedGroup}
                  onChange={(event) => set('includeInSharedGroup', event.target.checked)} />
                <span className="check-box" aria-hidden />
                <span className="framed-check-text">
                  <span className="framed-check-label">{app.t.deviceSettingsIncludeSharedLabel}</span>
                  <span className="note">{app.t.deviceSettingsIncludeSharedDesc}</span>
                </span>
              </label>
            </div>
            <div className="sheet-footer">
              <button type="button" className="btn btn-primary btn-wide" data-action="save-device" onClick={app.saveDeviceSettings}>
                <Check size={16} /> {app.t.saveBtn}
              </button>
              <button type="button" className="btn btn-danger-soft btn-wide" data-action="unpair" onClick={app.unpairEditingDevice}>
                <UserMinus size={16} /> {app.t.unpairDevice}
              </button>
            </div>
          </motion.div>
        </motion.div>
      )}
    </AnimatePresence>
  );
}

function Field({ label, note, children }: { label: string; note?: string; children: ReactNode }) {
  return (
    <label className="form-field">
      <span className="field-label">{label}</span>
      {children}
      {note && <span className="note">{note}</span>}
    </label>
  );
}

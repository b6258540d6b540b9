// The window's question when files come from the command line or a file manager without a
// device: the paired devices with their online state; a click on one sends there, Cancel sends
// nothing. Questions that come while one is open wait their turn.
import { AnimatePresence, motion } from 'framer-motion';
import { Send } from 'lucide-react';
import { useState } from 'react';
import { displayName, recordOf } from '@engine';
import { useAppearance } from '../shared/appearance';
import { usePartners } from '../shared/partners';
import { useAppEvent } from '../shared/services';
import { fill } from '../shared/texts';

interface Question {
  count: number;
  choose(deviceKey: string | null): void;
}

export function DevicePicker() {
  const { t } = useAppearance();
  const { devices, deviceSettings } = usePartners();
  const [questions, setQuestions] = useState<Question[]>([]);
  useAppEvent('pickDevice', (count, choose) => setQuestions((waiting) => [...waiting, { count, choose }]));
  const question = questions[0];
  const answer = (deviceKey: string | null) => {
    question?.choose(deviceKey);
    setQuestions((waiting) => waiting.slice(1));
  };
  return (
    <AnimatePresence>
      {question && (
        <motion.div className="modal-backdrop" data-dialog="pick-device" initial={{ opacity: 0 }} animate={{ opacity: 1 }} exit={{ opacity: 0 }} transition={{ duration: 0.15 }}>
          <div className="modal-card" role="dialog" aria-modal>
            <div className="modal-title">
              <Send size={18} />
              <span>{t.pickDeviceTitle}</span>
            </div>
            <p className="modal-message">{fill(t.pickDeviceMessage, 'count', String(question.count))}</p>
            <div className="picker-list">
              {devices.length === 0 && <p className="modal-message">{t.pickDeviceNone}</p>}
              {devices.map((device) => (
                <button key={device.id} type="button" className="picker-device" data-pick-device={device.id} onClick={() => answer(device.id)}>
                  <span className={`status-dot${device.isOnline ? ' is-online' : ''}`} />
                  <span className="picker-name">{displayName(recordOf(deviceSettings, device.id), device.name)}</span>
                  <span className="picker-state">{device.isOnline ? t.online : t.offline}</span>
                </button>
              ))}
            </div>
            <div className="modal-actions">
              <button type="button" className="btn btn-ghost" data-action="cancel" onClick={() => answer(null)}>{t.cancel}</button>
            </div>
          </div>
        </motion.div>
      )}
    </AnimatePresence>
  );
}

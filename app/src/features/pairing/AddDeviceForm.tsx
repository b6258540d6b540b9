import { AnimatePresence, motion } from 'framer-motion';
import { ShieldCheck, X } from 'lucide-react';
import { useAppearance } from '../../shared/appearance';
import { usePairing } from './usePairing';

/** The form that sends a pairing request to a typed code. */
export function AddDeviceForm() {
  const app = { ...useAppearance(), ...usePairing() };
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
              <button type="button" className="icon-button small" aria-label={app.t.close} onClick={() => app.setAddDeviceOpen(false)}>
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
                placeholder={app.useHardwareIdOption ? app.t.hardwareIdPlaceholder : app.t.targetDevicePlaceholder}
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

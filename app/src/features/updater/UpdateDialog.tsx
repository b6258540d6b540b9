// The update offer: the release's version, notes and size, and the download with its progress.
// A click on the backdrop does nothing.
import { AnimatePresence, motion } from 'framer-motion';
import { Globe, Upload } from 'lucide-react';
import { fill } from '../../shared/texts';
import { sizeText } from './updater';
import { useUpdater } from './UpdaterProvider';
import './update-dialog.css';
import { useAppearance } from '../../shared/appearance';

/** `behind`: an alert is open, and opens over the offer, never hidden behind it. */
export function UpdateDialog({ behind }: { behind: boolean }) {
  const app = { ...useAppearance() };
  const updater = useUpdater();
  const info = updater?.updateInfo ?? null;
  const progress = updater?.downloadProgress ?? null;
  return (
    <AnimatePresence>
      {updater && info && (
        // An alert of the updater opens over the offer, never hidden behind it.
        <motion.div className={`update-backdrop${behind ? ' is-behind' : ''}`} data-dialog="update" initial={{ opacity: 0 }} animate={{ opacity: 1 }} exit={{ opacity: 0 }}
          transition={{ duration: 0.15 }}>
          <motion.div className="update-card" role="dialog" aria-modal initial={{ scale: 0.9 }} animate={{ scale: 1 }} exit={{ scale: 0.95 }}
            transition={{ type: 'spring', damping: 20, stiffness: 300 }}>
            <div className="update-title">
              <Globe size={20} className="update-globe" />
              <span>{app.t.updateAvailableTitle.toUpperCase()}</span>
            </div>
            <p className="update-desc">{fill(app.t.updateAvailableDesc, 'version', info.version)}</p>
            {info.releaseNotes !== '' && (
              <div className="update-notes">
                <span className="update-notes-label">{app.t.updateNotesLabel}</span>
                <div className="update-notes-text" dir="auto">{info.releaseNotes}</div>
              </div>
            )}
            <div className="update-size">
              <span>{app.t.updateSizeLabel}</span> <span data-update-size dir="ltr">{sizeText(info.sizeBytes)}</span>
            </div>
            {progress === null ? (
              <div className="update-actions">
                <button type="button" className="btn update-download" data-action="update-download" onClick={updater.startUpdateDownload}>
                  <Upload size={16} /> {app.t.updateDownloadBtn}
                </button>
                <button type="button" className="btn btn-ghost" data-action="update-remind" onClick={updater.remindLater}>
                  {app.t.updateRemindBtn}
                </button>
              </div>
            ) : (
              <div className="update-progress" data-update-progress={progress}>
                <div className="update-progress-text">
                  <span>{app.t.downloadingUpdate}</span>
                  <span dir="ltr">{progress}%</span>
                </div>
                <div className="update-bar"><div className="update-bar-fill" style={{ width: `${progress}%` }} /></div>
              </div>
            )}
          </motion.div>
        </motion.div>
      )}
    </AnimatePresence>
  );
}

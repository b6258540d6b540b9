import { AnimatePresence, motion } from 'framer-motion';
import { Check, CircleAlert, CircleCheck, X } from 'lucide-react';
import { toastLook } from './notifications';
import { useAppearance } from '../shared/appearance';
import { useNotices } from './useShell';

export function ToastView() {
  const app = { ...useAppearance(), ...useNotices() };
  const look = app.toast ? toastLook(app.toast, app.language) : null;
  return (
    <AnimatePresence>
      {app.toast && look && (
        <motion.div
          key={`${app.toast.name}|${app.toast.decision}`}
          className={`toast toast-${look.tone}`}
          role="status"
          data-tone={look.tone}
          initial={{ opacity: 0, y: -10, x: '-50%' }}
          animate={{ opacity: 1, y: 0, x: '-50%' }}
          exit={{ opacity: 0, y: -10, x: '-50%' }}
          transition={{ duration: 0.18 }}
        >
          {look.tone === 'success' ? <CircleCheck size={18} className="toast-icon" /> : <CircleAlert size={18} className="toast-icon" />}
          <span className="toast-text" title={look.text}>{look.text}</span>
          <button type="button" className="toast-close" aria-label={app.t.close} onClick={app.closeToast}>
            <X size={14} />
          </button>
        </motion.div>
      )}
    </AnimatePresence>
  );
}

export function ModalDialog() {
  const app = { ...useAppearance(), ...useNotices() };
  const { dialog } = app;
  const confirm = () => {
    const action = dialog.onConfirm;
    app.closeDialog();
    if (action) void Promise.resolve().then(action);
  };
  const cancel = () => {
    const action = dialog.onCancel;
    app.closeDialog();
    action?.();
  };
  return (
    <AnimatePresence>
      {dialog.isOpen && (
        <motion.div
          className="modal-backdrop"
          data-dialog={dialog.type}
          initial={{ opacity: 0 }}
          animate={{ opacity: 1 }}
          exit={{ opacity: 0 }}
          transition={{ duration: 0.15 }}
          onClick={() => { if (dialog.type === 'alert') app.closeDialog(); }}
        >
          <motion.div
            className="modal-card"
            role={dialog.type === 'alert' ? 'alertdialog' : 'dialog'}
            aria-modal
            initial={{ scale: 0.9 }}
            animate={{ scale: 1 }}
            exit={{ scale: 0.95 }}
            transition={{ type: 'spring', damping: 20, stiffness: 300 }}
            onClick={(event) => event.stopPropagation()}
          >
            <div className="modal-title">
              <CircleAlert size={20} />
              <span>{dialog.title.toUpperCase()}</span>
            </div>
            <p className="modal-message">{dialog.message}</p>
            <div className="modal-actions">
              {dialog.type === 'confirm' ? (
                <>
                  <button type="button" className="btn btn-ghost" data-action="cancel" onClick={cancel}>{app.t.cancel}</button>
                  <button type="button" className={`btn ${dialog.kind === 'destructive' ? 'btn-danger' : 'btn-primary'}`} data-action="confirm" onClick={confirm}>
                    <Check size={16} /> {app.t.confirm}
                  </button>
                </>
              ) : (
                <button type="button" className="btn btn-primary" data-action="ok" onClick={app.closeDialog} autoFocus>
                  <Check size={16} /> {app.t.ok}
                </button>
              )}
            </div>
          </motion.div>
        </motion.div>
      )}
    </AnimatePresence>
  );
}

export function ContextMenu() {
  const app = { ...useNotices() };
  const menu = app.contextMenu;
  return (
    <AnimatePresence>
      {menu && (
        <motion.div
          className="context-menu"
          role="menu"
          style={{ left: menu.x, top: menu.y }}
          initial={{ opacity: 0, scale: 0.95 }}
          animate={{ opacity: 1, scale: 1 }}
          exit={{ opacity: 0, scale: 0.95 }}
          transition={{ duration: 0.1 }}
        >
          {menu.items.map((item) => (
            <button
              key={item.label}
              type="button"
              role="menuitem"
              className={`context-item${item.danger ? ' is-danger' : ''}`}
              onClick={() => { item.run(); app.closeMenu(); }}
            >
              {item.icon}
              <span>{item.label}</span>
            </button>
          ))}
        </motion.div>
      )}
    </AnimatePresence>
  );
}

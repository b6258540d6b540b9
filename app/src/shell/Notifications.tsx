import { AnimatePresence, motion } from 'framer-motion';
import { Check, CircleAlert, CircleCheck, X } from 'lucide-react';
import { toastLook } from './notifications';
import { useAppearance } from '../shared/appearance';
import { useNotices } from './useShell';

export function ToastView() {
  const { closeToast, toast } = useNotices();
  const { language, say } = useAppearance();
  const look = toast ? toastLook(toast, language) : null;
  return (
    <AnimatePresence>
      {toast && look && (
        <motion.div
          key={`${toast.name}|${toast.decision}`}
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
          <button type="button" className="toast-close" aria-label={say('close')} onClick={closeToast}>
            <X size={14} />
          </button>
        </motion.div>
      )}
    </AnimatePresence>
  );
}

export function ModalDialog() {
  const { closeDialog, dialog } = useNotices();
  const { say } = useAppearance();
  const confirm = () => {
    const action = dialog.onConfirm;
    closeDialog();
    if (action) void Promise.resolve().then(action);
  };
  const cancel = () => {
    const action = dialog.onCancel;
    closeDialog();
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
          onClick={() => { if (dialog.type === 'alert') closeDialog(); }}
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
                  <button type="button" className="btn btn-ghost" data-action="cancel" onClick={cancel}>{say('cancel')}</button>
                  <button type="button" className={`btn ${dialog.kind === 'destructive' ? 'btn-danger' : 'btn-primary'}`} data-action="confirm" onClick={confirm}>
                    <Check size={16} /> {say('confirm')}
                  </button>
                </>
              ) : (
                <button type="button" className="btn btn-primary" data-action="ok" onClick={closeDialog} autoFocus>
                  <Check size={16} /> {say('ok')}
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
  const { closeMenu, contextMenu } = useNotices();
  const menu = contextMenu;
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
              onClick={() => { item.run(); closeMenu(); }}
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

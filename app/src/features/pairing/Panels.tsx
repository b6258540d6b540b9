import { AnimatePresence, motion } from 'framer-motion';
import { Check, Hourglass, ShieldAlert, UserPlus, X } from 'lucide-react';
import { Decision, type PairingView, type PairingWait } from '@engine';
import type { PairRequest } from './pair-requests';
import { fill, type TextRecord } from '../../shared/texts';
import { KeyChangedWarning, PairingCode } from '../../shared/VerificationCode';
import { usePairing } from './usePairing';
import { useAppearance } from '../../shared/appearance';
import { useServices } from '../../shared/services';

const panelMotion = {
  initial: { opacity: 0, y: 12 },
  animate: { opacity: 1, y: 0 },
  exit: { opacity: 0, y: 12 },
  transition: { duration: 0.18 },
};

/** Own requests waiting for an answer, incoming pairing requests, and the re-approval request in front of them. */
export function RequestPanels() {
  const app = { ...useAppearance(), ...useServices(), ...usePairing() };
  const waiting = app.engine.getOwnPairRequests();
  return (
    <>
      <AnimatePresence>
        {waiting.length > 0 && (
          <motion.div className="floating-panel pair-panel" data-panel="pair-waiting" data-revision={app.pairingRevision} {...panelMotion}>
            <div className="panel-title">
              <span className="panel-icon accent"><Hourglass size={16} /></span>
              <span>{app.t.waitingPairTitle}</span>
            </div>
            <div className="panel-list">
              {waiting.map((target) => <OwnRequestEntry key={target} target={target} />)}
            </div>
          </motion.div>
        )}
      </AnimatePresence>
      <AnimatePresence>
        {app.pendingPairRequests.length > 0 && (
          <motion.div className="floating-panel pair-panel" data-panel="pair-requests" {...panelMotion}>
            <div className="panel-title">
              <span className="panel-icon accent"><UserPlus size={16} /></span>
              <span>{app.t.incomingPairTitle} ({app.pendingPairRequests.length})</span>
            </div>
            <div className="panel-list">
              {app.pendingPairRequests.map((request) => <PairRequestEntry key={request.id} request={request} />)}
            </div>
          </motion.div>
        )}
      </AnimatePresence>
      <AnimatePresence>
        {app.autoRepairRequest && (
          <motion.div className="floating-panel repair-panel" data-panel="auto-repair" {...panelMotion}>
            <div className="panel-title">
              <span className="panel-icon warning"><ShieldAlert size={16} /></span>
              <span>{app.t.autoRepairTitle}</span>
            </div>
            <p className="panel-text">
              {fill(fill(app.t.autoRepairDesc, 'name', app.autoRepairRequest.name), 'hardwareId', app.autoRepairRequest.hardwareId)}
            </p>
            <RepairActions />
          </motion.div>
        )}
      </AnimatePresence>
    </>
  );
}

/** Accept needs the code on screen (or a partner that cannot show one); it pins the key behind that very code. */
function canAccept(view: { verificationCode: string; unverifiable: boolean }): boolean {
  return view.unverifiable || view.verificationCode !== '';
}

function PairRequestEntry({ request }: { request: PairRequest }) {
  const app = { ...useAppearance(), ...useServices(), ...usePairing() };
  const view = app.engine.getPairingView(request.id);
  return (
    <div className="pair-entry" data-request-id={request.id}>
      <p className="panel-text">{fill(app.t.incomingPairDesc, 'name', request.name)}</p>
      {view.keyChanged && <KeyChangedWarning />}
      <PairingCode view={view} />
      <div className="panel-actions">
        <button type="button" className="btn btn-ghost" data-action="decline" onClick={() => app.answerPairRequest(request, Decision.decline)}>{app.t.decline}</button>
        <button
          type="button"
          className="btn btn-primary"
          data-action="accept"
          disabled={!canAccept(view)}
          onClick={() => app.answerPairRequest(request, Decision.accept, view.verificationCode)}
        >
          <Check size={16} /> {app.t.accept}
        </button>
      </div>
    </div>
  );
}

/** What the requester's panel says it still waits for, once the code is on screen. */
function waitText(t: TextRecord, view: PairingView, target: string): string {
  const texts: Partial<Record<PairingWait, string>> = { confirmAndAcceptance: t.waitsForBoth, confirm: t.waitsForConfirm, acceptance: t.waitsForAcceptance };
  const text = texts[view.waitingFor];
  return text ? fill(text, 'target', target) : '';
}

/** The Confirm button reads what pressing it means: a new key, or a pairing nothing can verify. */
function confirmLabel(t: TextRecord, view: PairingView): string {
  if (view.unverifiable) return t.pairWithoutVerification;
  return view.keyChanged ? t.acceptChangedKey : t.confirmPair;
}

/**
 * This side's own request: the code to compare, Confirm and Cancel, and what it still waits
 * for. The pairing is made only once the user confirmed and the partner accepted.
 */
function OwnRequestEntry({ target }: { target: string }) {
  const app = { ...useAppearance(), ...useServices(), ...usePairing() };
  const view = app.engine.getPairingView(target);
  const confirmed = view.waitingFor === 'acceptance' || view.waitingFor === 'nothing';
  const status = waitText(app.t, view, target);
  return (
    <div className="pair-entry" data-waiting-for={target} data-waiting={view.waitingFor}>
      <p className="panel-text">{fill(app.t.waitingPairDesc, 'target', target)}</p>
      {view.keyChanged && <KeyChangedWarning />}
      <PairingCode view={view} />
      {status && <p className="panel-text pair-status" data-pair-status>{status}</p>}
      <div className="panel-actions">
        <button type="button" className="btn btn-ghost" data-action="cancel-request" onClick={() => app.cancelOwnPairRequest(target)}>
          <X size={16} /> {app.t.cancel}
        </button>
        <button
          type="button"
          className={view.keyChanged || view.unverifiable ? 'btn btn-warning' : 'btn btn-primary'}
          data-action="confirm-pair"
          disabled={confirmed || !canAccept(view)}
          onClick={() => app.confirmPairRequest(target, view.verificationCode)}
        >
          <Check size={16} /> {confirmLabel(app.t, view)}
        </button>
      </div>
    </div>
  );
}

/** Re-Approve starts a new exchange with the partner; its code is then compared on the requester's panel. */
function RepairActions() {
  const app = { ...useAppearance(), ...usePairing() };
  return (
    <div className="panel-actions">
      <button type="button" className="btn btn-ghost" data-action="decline" onClick={() => app.answerAutoRepair(false)}>{app.t.decline}</button>
      <button type="button" className="btn btn-warning" data-action="re-approve" onClick={() => app.answerAutoRepair(true)}>
        <Check size={16} /> {app.t.reApproveBtn}
      </button>
    </div>
  );
}

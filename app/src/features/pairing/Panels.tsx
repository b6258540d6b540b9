import { AnimatePresence, motion } from 'framer-motion';
import { Check, Hourglass, ShieldAlert, UserPlus, X } from 'lucide-react';
import { Decision } from '@engine';
import type { PairRequest } from './pair-requests';
import { fill } from '../../shared/texts';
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
            <RepairActions tempId={app.autoRepairRequest.tempId} />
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

/** This side's own request: the code to compare while the partner decides, and a way to give up. */
function OwnRequestEntry({ target }: { target: string }) {
  const app = { ...useAppearance(), ...useServices(), ...usePairing() };
  const view = app.engine.getPairingView(target);
  return (
    <div className="pair-entry" data-waiting-for={target}>
      <p className="panel-text">{fill(app.t.waitingPairDesc, 'target', target)}</p>
      {view.keyChanged && <KeyChangedWarning />}
      <PairingCode view={view} />
      <div className="panel-actions">
        <button type="button" className="btn btn-ghost" data-action="cancel-request" onClick={() => app.cancelOwnPairRequest(target)}>
          <X size={16} /> {app.t.cancel}
        </button>
        {view.awaitsConfirmation && (
          <button type="button" className="btn btn-warning" data-action="accept-changed-key" onClick={() => app.confirmChangedKey(target)}>
            <Check size={16} /> {app.t.acceptChangedKey}
          </button>
        )}
      </div>
    </div>
  );
}

function RepairActions({ tempId }: { tempId: string }) {
  const app = { ...useAppearance(), ...useServices(), ...usePairing() };
  const view = app.engine.getPairingView(tempId);
  return (
    <>
      {view.keyChanged && <KeyChangedWarning />}
      <PairingCode view={view} />
      <div className="panel-actions">
        <button type="button" className="btn btn-ghost" data-action="decline" onClick={() => app.answerAutoRepair(false)}>{app.t.decline}</button>
        <button
          type="button"
          className="btn btn-warning"
          data-action="re-approve"
          disabled={!canAccept(view)}
          onClick={() => app.answerAutoRepair(true, view.verificationCode)}
        >
          <Check size={16} /> {app.t.reApproveBtn}
        </button>
      </div>
    </>
  );
}

import { AnimatePresence, motion } from 'framer-motion';
import { Check, ShieldAlert, UserPlus } from 'lucide-react';
import { useCallback } from 'react';
import { useApp } from '../controller';
import type { PairRequest } from '../lib/pair-requests';
import { fill } from '../lib/texts';
import { VerificationCode } from './VerificationCode';

const panelMotion = {
  initial: { opacity: 0, y: 12 },
  animate: { opacity: 1, y: 0 },
  exit: { opacity: 0, y: 12 },
  transition: { duration: 0.18 },
};

/** Incoming pairing requests, and the re-approval request in front of them. */
export function RequestPanels() {
  const app = useApp();
  return (
    <>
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
            <RepairVerification tempId={app.autoRepairRequest.tempId} />
            <div className="panel-actions">
              <button type="button" className="btn btn-ghost" data-action="decline" onClick={() => app.answerAutoRepair(false)}>{app.t.decline}</button>
              <button type="button" className="btn btn-warning" data-action="re-approve" onClick={() => app.answerAutoRepair(true)}>
                <Check size={16} /> {app.t.reApproveBtn}
              </button>
            </div>
          </motion.div>
        )}
      </AnimatePresence>
    </>
  );
}

function PairRequestEntry({ request }: { request: PairRequest }) {
  const app = useApp();
  const load = useCallback(() => app.engine.getPairRequestVerificationCode(request.id), [app.engine, request.id]);
  return (
    <div className="pair-entry" data-request-id={request.id}>
      <p className="panel-text">{fill(app.t.incomingPairDesc, 'name', request.name)}</p>
      <VerificationCode load={load} compact />
      <div className="panel-actions">
        <button type="button" className="btn btn-ghost" data-action="decline" onClick={() => app.answerPairRequest(request, 'decline')}>{app.t.decline}</button>
        <button type="button" className="btn btn-primary" data-action="accept" onClick={() => app.answerPairRequest(request, 'accept')}>
          <Check size={16} /> {app.t.accept}
        </button>
      </div>
    </div>
  );
}

function RepairVerification({ tempId }: { tempId: string }) {
  const app = useApp();
  const load = useCallback(() => app.engine.getPairRequestVerificationCode(tempId), [app.engine, tempId]);
  return <VerificationCode load={load} compact />;
}

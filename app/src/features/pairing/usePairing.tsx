// The pairing state of the window: the add-device form, requests from partners waiting for an
// answer, the re-approval request, and the engine's pairings (read afresh when they change).
import { useCallback, useEffect, useRef, useState } from 'react';
import { Decision, PairingState, type MyDetails, type NearbyComputer } from '@engine';
import { useAppEvent, useServices } from '../../shared/services';
import { featureContext } from '../../shared/feature-context';
import { addPairRequest, pairTarget, removePairRequests, type AutoRepairRequest, type PairRequest } from './pair-requests';

export const PAIR_TOAST_MS = 5000;
const COPY_FEEDBACK_MS = 2000;

function usePairingState() {
  const { engine, host, showToast } = useServices();
  const [addDeviceOpen, setAddDeviceOpen] = useState(false);
  const [targetCodeInput, setTargetCodeInputState] = useState('');
  const [useHardwareIdOption, setUseHardwareIdOption] = useState(false);
  const [pendingPairRequests, setPendingPairRequests] = useState<PairRequest[]>([]);
  const [autoRepairRequest, setAutoRepairRequest] = useState<AutoRepairRequest | null>(null);
  /** Grows on every change of a pairing in the engine: the panels read its state afresh. */
  const [pairingRevision, setPairingRevision] = useState(0);

  /** This computer as the Devices tab names it, and the computers nearby to pair with. */
  const [me, setMe] = useState<MyDetails>(() => engine.getMyDetails());
  const [nearby, setNearby] = useState<NearbyComputer[]>([]);
  const [nearbyOffered, setNearbyOffered] = useState(false);
  const [ownCodeCopied, setOwnCodeCopied] = useState(false);
  const copyTimer = useRef<number>();
  const refreshNearby = useCallback(() => {
    setMe(engine.getMyDetails());
    setNearby(engine.getNearbyComputers());
    setNearbyOffered(engine.nearbyOffered());
  }, [engine]);
  useAppEvent('devicesChanged', refreshNearby);
  useAppEvent('localNetworkChanged', refreshNearby);
  useAppEvent('myDetails', setMe);
  useEffect(() => () => window.clearTimeout(copyTimer.current), []);

  useAppEvent('pairRequest', (id, name, hardwareId) => setPendingPairRequests((list) => addPairRequest(list, { id, name, hardwareId })));
  useAppEvent('pairResponse', (name, decision) => showToast(name, decision, PAIR_TOAST_MS));
  useAppEvent('autoRepairRequest', (hardwareId, name, deviceCode) => setAutoRepairRequest({ hardwareId, name, deviceCode }));
  useAppEvent('pairingChanged', () => {
    setPairingRevision((revision) => revision + 1);
    refreshNearby();
    // A request the engine no longer holds (a failed reveal, an answer) leaves the panel.
    setPendingPairRequests((list) => list.filter((request) => engine.getPairingView(request.id).state === PairingState.requestedByPartner));
  });

  const setTargetCodeInput = useCallback((typed: string) => setTargetCodeInputState(typed.toUpperCase()), []);

  const submitPairRequest = useCallback(() => {
    const target = pairTarget(targetCodeInput);
    if (!target) return;
    engine.sendPairRequest(target);
    setTargetCodeInputState('');
    setAddDeviceOpen(false);
  }, [engine, targetCodeInput]);

  /** Accept pins the key behind the code the panel showed; it stays open when that code is no longer valid. */
  const answerPairRequest = useCallback((request: PairRequest, decision: typeof Decision.accept | typeof Decision.decline, shownCode?: string) => {
    if (!engine.respondToPairRequest(request.id, request.name, decision, request.hardwareId, shownCode)) return;
    setPendingPairRequests((list) => removePairRequests(list, request.id));
  }, [engine]);

  /** Re-Approve starts the exchange; its code then shows on the requester's panel, to confirm there. */
  const answerAutoRepair = useCallback((approve: boolean) => {
    const request = autoRepairRequest;
    if (request && approve) engine.reapprove(request.deviceCode);
    setAutoRepairRequest(null);
  }, [engine, autoRepairRequest]);

  /** "Pair" on a nearby computer: exactly the request that typing its code starts. */
  const pairWithNearby = useCallback((code: string) => engine.sendPairRequest(code), [engine]);

  const copyOwnCode = useCallback(() => {
    const code = engine.getMyDetails().id;
    if (!code) return;
    host.writeClipboardText(code).then(() => {
      window.clearTimeout(copyTimer.current);
      setOwnCodeCopied(true);
      copyTimer.current = window.setTimeout(() => setOwnCodeCopied(false), COPY_FEEDBACK_MS);
    }, () => {});
  }, [engine, host]);

  const cancelOwnPairRequest = useCallback((target: string) => engine.cancelPairRequest(target), [engine]);
  /** Confirm counts only for the code on screen; the pairing is made once the partner accepted too. */
  const confirmPairRequest = useCallback((target: string, shownCode: string) => engine.confirmPairRequest(target, shownCode), [engine]);

  return {
    addDeviceOpen, setAddDeviceOpen, targetCodeInput, setTargetCodeInput, useHardwareIdOption, setUseHardwareIdOption, submitPairRequest,
    pendingPairRequests, answerPairRequest, autoRepairRequest, answerAutoRepair, pairingRevision, cancelOwnPairRequest, confirmPairRequest,
    me, nearby, nearbyOffered, pairWithNearby, ownCodeCopied, copyOwnCode,
  };
}

export const { Provider: PairingProvider, use: usePairing } = featureContext('Pairing', usePairingState);

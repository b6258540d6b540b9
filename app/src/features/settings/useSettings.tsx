// The Settings tab's state: this computer's codes, the connection fields as typed, the
// server's status (or the local network's), and the copy buttons' feedback.
import { useCallback, useEffect, useRef, useState } from 'react';
import { runtimeSettings, ServerStatus, type MyDetails } from '@engine';
import { useAppEvent, useServices } from '../../shared/services';
import { featureContext } from '../../shared/feature-context';
import { normaliseMainCode, readMainCode, readServerUrlInput } from '../../shared/storage';
import { applySpeedLimits, limitField, saveConnectionSettings, typedLimit, type SpeedLimitFields } from './settings';

export const COPY_FEEDBACK_MS = 2000;

const emptyDetails: MyDetails = { id: '', name: '', hardwareId: '' };

function useSettingsState() {
  const { engine, host, storage, showTab } = useServices();
  const [myDetails, setMyDetails] = useState<MyDetails>(emptyDetails);
  const [serverUrlInput, setServerUrlInput] = useState(() => readServerUrlInput(storage));
  const [mainCodeInput, setMainCodeInputState] = useState(() => readMainCode(storage));
  const [serverStatus, setServerStatus] = useState<ServerStatus>(ServerStatus.disconnected);
  const [localNetwork, setLocalNetwork] = useState(() => engine.localNetworkStatus());
  /** Whether the built-in server is the local network: an empty URL field stands for it. */
  const [localIsDefault, setLocalIsDefault] = useState(false);
  const [codeCopied, setCodeCopied] = useState(false);
  const [hardwareIdCopied, setHardwareIdCopied] = useState(false);
  const [speedLimits, setSpeedLimitFields] = useState<SpeedLimitFields>(() => {
    const stored = engine.getSpeedLimits();
    return { upload: limitField(stored.upload), download: limitField(stored.download) };
  });
  const copyTimers = useRef<Record<string, number>>({});
  useAppEvent('myDetails', setMyDetails);
  useAppEvent('serverStatus', setServerStatus);
  useAppEvent('localNetworkChanged', () => setLocalNetwork(engine.localNetworkStatus()));

  // Without a stored URL, the field shows the built-in default (unless typed into already).
  useEffect(() => {
    let alive = true;
    runtimeSettings().then((settings) => {
      if (!alive) return;
      if (readServerUrlInput(storage) === '') setServerUrlInput((typed) => typed || settings.defaultServerUrl);
      setLocalIsDefault(settings.defaultServerUrl === '');
    }, () => {});
    return () => { alive = false; };
  }, [storage]);

  useEffect(() => () => Object.values(copyTimers.current).forEach((timer) => window.clearTimeout(timer)), []);

  const setMainCodeInput = useCallback((typed: string) => setMainCodeInputState(normaliseMainCode(typed)), []);

  const saveAndApply = useCallback(() => {
    saveConnectionSettings(storage, engine, { serverUrl: serverUrlInput, mainCode: mainCodeInput });
    showTab('devices');
  }, [storage, engine, serverUrlInput, mainCodeInput, showTab]);

  /** A limit typed applies at once, to the transfers in flight as well. */
  const setSpeedLimit = useCallback((which: keyof SpeedLimitFields, typed: string) => {
    setSpeedLimitFields((fields) => {
      const next = { ...fields, [which]: typedLimit(typed) };
      applySpeedLimits(engine, next);
      return next;
    });
  }, [engine]);

  const copyWithFeedback = useCallback((which: 'code' | 'hardwareId', value: string) => {
    if (!value) return;
    const setFlag = which === 'code' ? setCodeCopied : setHardwareIdCopied;
    host.writeClipboardText(value).then(() => {
      window.clearTimeout(copyTimers.current[which]);
      setFlag(true);
      copyTimers.current[which] = window.setTimeout(() => setFlag(false), COPY_FEEDBACK_MS);
    }, () => {});
  }, [host]);

  return {
    myDetails, serverUrlInput, setServerUrlInput, mainCodeInput, setMainCodeInput, serverStatus, localNetwork, localIsDefault, saveAndApply,
    codeCopied, hardwareIdCopied, copyWithFeedback, speedLimits, setSpeedLimit,
  };
}

export const { Provider: SettingsProvider, use: useSettings } = featureContext('Settings', useSettingsState);

import { Fingerprint, ShieldAlert } from 'lucide-react';
import { useEffect, useState } from 'react';
import type { PairingView } from '@engine';
import { useAppearance } from './appearance';

/** What a pairing panel shows of the committed code: the six digits, the wait for them, or why there are none. */
export function PairingCode({ view }: { view: PairingView }) {
  const app = { ...useAppearance() };
  if (view.unverifiable) {
    return (
      <div className="verification is-compact is-warning" data-unverifiable>
        <ShieldAlert size={14} />
        <span className="verification-label">{app.t.cannotVerify}</span>
      </div>
    );
  }
  const code = view.verificationCode;
  if (!code) {
    return (
      <div className="verification is-compact is-pending" data-code-pending>
        <Fingerprint size={14} />
        <span className="verification-label">{app.t.codeComing}</span>
      </div>
    );
  }
  return (
    <div className="verification is-compact" data-verification-code={code} title={app.t.verificationHint}>
      <Fingerprint size={14} />
      <span className="verification-label">{app.t.verificationCode}</span>
      <bdi className="verification-code">{code.slice(0, 3)} {code.slice(3)}</bdi>
    </div>
  );
}

/** A changed identity key, shown above the code it has to be compared by. */
export function KeyChangedWarning() {
  const app = { ...useAppearance() };
  return (
    <p className="panel-text key-changed" data-key-changed>
      <ShieldAlert size={14} /> {app.t.keyChanged}
    </p>
  );
}

/** The long fingerprint of a pairing, in thirty digits; nothing while unknown. */
export function PairFingerprint({ load }: { load: () => Promise<string> }) {
  const app = { ...useAppearance() };
  const [fingerprint, setFingerprint] = useState('');
  useEffect(() => {
    let alive = true;
    setFingerprint('');
    load().then((value) => { if (alive) setFingerprint(value); }, () => {});
    return () => { alive = false; };
  }, [load]);
  if (!fingerprint) return null;
  return (
    <div className="verification" data-fingerprint={fingerprint} title={app.t.pairFingerprintHint}>
      <Fingerprint size={16} />
      <span className="verification-label">{app.t.pairFingerprint}</span>
      <bdi className="verification-code is-long">{fingerprint}</bdi>
      <span className="verification-hint">{app.t.pairFingerprintHint}</span>
    </div>
  );
}

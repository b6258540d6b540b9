import { Fingerprint } from 'lucide-react';
import { useEffect, useState } from 'react';
import { useApp } from '../controller';

/** The six-digit code made from both computers' identity keys; nothing while unknown. */
export function VerificationCode({ load, compact = false }: { load: () => Promise<string>; compact?: boolean }) {
  const app = useApp();
  const [code, setCode] = useState('');
  useEffect(() => {
    let alive = true;
    setCode('');
    load().then((value) => { if (alive) setCode(value); }, () => {});
    return () => { alive = false; };
  }, [load]);
  if (!code) return null;
  return (
    <div className={`verification${compact ? ' is-compact' : ''}`} data-verification-code={code} title={app.say('verificationHint')}>
      <Fingerprint size={compact ? 14 : 16} />
      <span className="verification-label">{app.say('verificationCode')}</span>
      <bdi className="verification-code">{code.slice(0, 3)} {code.slice(3)}</bdi>
      {!compact && <span className="verification-hint">{app.say('verificationHint')}</span>}
    </div>
  );
}

// Which computer this is, and the computers nearby to pair with one click: on the Devices tab,
// so that nobody has to look up a code on another tab to pair two computers side by side.
import { Check, Copy, Monitor, Radar } from 'lucide-react';
import type { NearbyComputer } from '@engine';
import { fill, type TextRecord } from '../../shared/texts';
import { useAppearance } from '../../shared/appearance';
import { usePairing } from './usePairing';
import './pairing.css';

/** "This computer: {name} · {code}" with a button that copies the code. */
export function ThisComputerLine() {
  const app = { ...useAppearance(), ...usePairing() };
  const line = fill(fill(app.t.thisComputer, 'name', app.me.name || '…'), 'code', app.me.id || '------');
  return (
    <div className="this-computer" data-this-computer={app.me.id}>
      <Monitor size={15} className="tone-accent" />
      <span className="this-computer-text" title={line}>{line}</span>
      <button type="button" className={`icon-button small${app.ownCodeCopied ? ' is-copied' : ''}`} data-action="copy-own-code"
        title={app.t.copyOwnCode} aria-label={app.t.copyOwnCode} onClick={app.copyOwnCode}>
        {app.ownCodeCopied ? <Check size={14} /> : <Copy size={14} />}
      </button>
    </div>
  );
}

/** The empty Devices tab's sentence: what to type on the other computer. */
export function OwnCodeHint() {
  const app = { ...useAppearance(), ...usePairing() };
  return <p className="own-code-hint" data-own-code-hint>{fill(app.t.typeThisCode, 'code', app.me.id || '------')}</p>;
}

export function NearbyComputers() {
  const app = { ...useAppearance(), ...usePairing() };
  return <NearbyList t={app.t} computers={app.nearby} offered={app.nearbyOffered} onPair={app.pairWithNearby} />;
}

interface NearbyListProps {
  t: TextRecord;
  computers: readonly NearbyComputer[];
  /** The group is a small circle (the local network, or a main code of its own). */
  offered: boolean;
  onPair(code: string): void;
}

/** The list itself, from plain values: names are text, never markup. Hidden when empty. */
export function NearbyList({ t, computers, offered, onPair }: NearbyListProps) {
  if (!offered) {
    return (
      <section className="nearby" data-nearby="needs-main-code">
        <p className="nearby-note">{t.nearbyNeedsMainCode}</p>
      </section>
    );
  }
  if (computers.length === 0) return null;
  return (
    <section className="nearby" data-nearby="list" aria-labelledby="nearby-title">
      <h3 className="section-subtitle with-icon" id="nearby-title"><Radar size={15} /> {t.nearbyTitle}</h3>
      <ul className="nearby-list">
        {computers.map((computer) => (
          <li key={computer.code} className="nearby-item" data-nearby-code={computer.code}>
            <Monitor size={16} className="nearby-icon" />
            <span className="nearby-name" title={computer.name}>{computer.name || computer.code}</span>
            <bdi className="nearby-code mono">{computer.code}</bdi>
            <button type="button" className="btn btn-primary btn-small" data-action="pair-nearby" onClick={() => onPair(computer.code)}>
              {t.nearbyPair}
            </button>
          </li>
        ))}
      </ul>
    </section>
  );
}

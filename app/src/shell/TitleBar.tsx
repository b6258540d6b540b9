import { Minus, Pin, X } from 'lucide-react';
import { useEffect, useState, type MouseEvent } from 'react';
import { runtimeSettings, windowControls } from '@engine';
import { useAppearance } from '../shared/appearance';

/** The frame's own state: the pin, and the program's version from the host. */
function useFrame() {
  const [alwaysOnTop, setAlwaysOnTop] = useState(false);
  const [version, setVersion] = useState('');
  useEffect(() => {
    let alive = true;
    runtimeSettings().then((settings) => { if (alive) setVersion(settings.version); }, () => {});
    return () => { alive = false; };
  }, []);
  const toggleAlwaysOnTop = () => {
    const next = !alwaysOnTop;
    setAlwaysOnTop(next);
    windowControls.setAlwaysOnTop(next).catch(() => {});
  };
  return { alwaysOnTop, toggleAlwaysOnTop, version };
}

/** The window's own frame: drag to move; pin, minimise and close (which hides to the tray). */
export function TitleBar() {
  const app = { ...useAppearance(), ...useFrame() };
  const startMove = (event: MouseEvent) => {
    if (event.button !== 0 || (event.target as HTMLElement).closest('button')) return;
    event.preventDefault();
    void windowControls.startMove().catch(() => {});
  };
  return (
    <header className="titlebar" onMouseDown={startMove}>
      <div className="titlebar-brand">
        <img src="/5.png" alt="" width={20} height={20} draggable={false} />
        <span className="brand">TARVO SYNC </span>
        <span className="version-badge">v{app.version || '1.3.0'}</span>
      </div>
      <div className="titlebar-buttons">
        <button
          type="button"
          className={`tb-button${app.alwaysOnTop ? ' is-on' : ''}`}
          title={app.t.pin}
          aria-label={app.t.pin}
          aria-pressed={app.alwaysOnTop}
          data-action="pin"
          onClick={app.toggleAlwaysOnTop}
        >
          <Pin size={14} strokeWidth={2.25} className={app.alwaysOnTop ? 'pin-on' : undefined} />
        </button>
        <button type="button" className="tb-button" title={app.t.minimize} aria-label={app.t.minimize} data-action="minimize"
          onClick={() => void windowControls.minimize().catch(() => {})}>
          <Minus size={15} strokeWidth={2.25} />
        </button>
        <button type="button" className="tb-button tb-close" title={app.t.close} aria-label={app.t.close} data-action="close"
          onClick={() => void windowControls.hide().catch(() => {})}>
          <X size={15} strokeWidth={2.25} />
        </button>
      </div>
    </header>
  );
}

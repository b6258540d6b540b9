import { Minus, Pin, X } from 'lucide-react';
import { useEffect, useState, type MouseEvent } from 'react';
import { runtimeSettings, windowControls } from '@engine';
import { useAppearance } from '../shared/appearance';

/** The window's own frame: drag to move; pin, minimise and close (which hides to the tray). */
export function TitleBar() {
  const { say } = useAppearance();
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
        <span className="version-badge">v{version || '1.3.0'}</span>
      </div>
      <div className="titlebar-buttons">
        <button
          type="button"
          className={`tb-button${alwaysOnTop ? ' is-on' : ''}`}
          title={say('pin')}
          aria-label={say('pin')}
          aria-pressed={alwaysOnTop}
          data-action="pin"
          onClick={toggleAlwaysOnTop}
        >
          <Pin size={14} strokeWidth={2.25} className={alwaysOnTop ? 'pin-on' : undefined} />
        </button>
        <button type="button" className="tb-button" title={say('minimize')} aria-label={say('minimize')} data-action="minimize"
          onClick={() => void windowControls.minimize().catch(() => {})}>
          <Minus size={15} strokeWidth={2.25} />
        </button>
        <button type="button" className="tb-button tb-close" title={say('close')} aria-label={say('close')} data-action="close"
          onClick={() => void windowControls.hide().catch(() => {})}>
          <X size={15} strokeWidth={2.25} />
        </button>
      </div>
    </header>
  );
}

import { useEffect, useState } from 'react';
import { runtimeSettings, windowControls, type RuntimeSettings } from '../../engine/src/host/channel';

export function App() {
  const [settings, setSettings] = useState<RuntimeSettings | null>(null);
  useEffect(() => {
    runtimeSettings().then(setSettings, () => setSettings(null));
  }, []);

  return (
    <div className="panel">
      <header className="titlebar" onMouseDown={(e) => e.button === 0 && e.target === e.currentTarget && windowControls.startMove()}>
        <img src="/5.png" alt="" width={20} height={20} />
        <span className="brand">TARVO SYNC </span>
        {settings && <span className="badge">v{settings.version}</span>}
        <span className="spacer" />
        <button className="tb" title="Minimize" onClick={() => windowControls.minimize()}>–</button>
        <button className="tb" title="Close" onClick={() => windowControls.hide()}>×</button>
      </header>
      <main className="content">
        <h1>Tarvo Sync</h1>
        <p>Files and clipboard text in step between your computers.</p>
      </main>
    </div>
  );
}

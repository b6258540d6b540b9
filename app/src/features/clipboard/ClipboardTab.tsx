// The Clipboard tab: the sync panel with the target selector, the button and the auto-sync
// switch, and the history with its actions.
import { ChevronDown, ClipboardList, Copy, ExternalLink, RefreshCw, Send, Trash2 } from 'lucide-react';
import { useEffect, useState } from 'react';
import { ageText } from './ages';
import { deviceLabel } from './history';
import { isWebLink } from './links';
import { ALL_DEVICES, menuDevices } from './sync';
import { MENU_ATTRIBUTE } from './useClipboard';
import { useClipboard } from './ClipboardProvider';
import './clipboard.css';
import { useAppearance } from '../../shared/appearance';
import { usePartners } from '../../shared/partners';

/** Re-renders once a minute, so that ages move on. */
function useMinuteClock(): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const timer = window.setInterval(() => setNow(Date.now()), 30_000);
    return () => window.clearInterval(timer);
  }, []);
  return now;
}

export function ClipboardTab() {
  const app = { ...useAppearance(), ...usePartners() };
  const clip = useClipboard();
  const now = useMinuteClock();
  const { language } = app;
  const online = menuDevices(app.devices);
  const label = (id: string, name: string) => deviceLabel(app.deviceSettings, id, name);
  const chosen = app.devices.find((device) => device.id === clip.clipboardTarget);
  const targetText = clip.clipboardTarget === ALL_DEVICES
    ? app.t.broadcastToAll
    : chosen ? label(chosen.id, chosen.name) : app.t.selectedDevice;

  return (
    <section className="tab-clipboard">
      <div className="card clip-panel">
        <div className="clip-panel-head">
          <span className="clip-pulse" aria-hidden />
          <span className="clip-panel-title">{app.t.clipboardSyncActive}</span>
        </div>
        <div className="clip-target" {...{ [MENU_ATTRIBUTE]: 'target' }}>
          <button type="button" className="clip-target-button" data-action="clipboard-target" aria-expanded={clip.targetMenuOpen}
            onClick={() => clip.setTargetMenuOpen(!clip.targetMenuOpen)}>
            <span className="clip-target-text">{targetText}</span>
            <ChevronDown size={15} />
          </button>
          {clip.targetMenuOpen && (
            <div className="clip-menu" role="listbox" data-menu="clipboard-target">
              <button type="button" role="option" aria-selected={clip.clipboardTarget === ALL_DEVICES} className="clip-menu-item"
                data-target={ALL_DEVICES} onClick={() => clip.chooseTarget(ALL_DEVICES)}>
                {app.t.broadcastToAll}
              </button>
              {online.length === 0 ? (
                <div className="clip-menu-empty">{app.t.noActiveOnlineDevices}</div>
              ) : online.map((device) => (
                <button key={device.id} type="button" role="option" aria-selected={clip.clipboardTarget === device.id} className="clip-menu-item"
                  data-target={device.id} onClick={() => clip.chooseTarget(device.id)}>
                  <span className="clip-online-dot" data-presence="online" title={app.t.online} aria-label={app.t.online} />
                  <span className="clip-menu-label">{label(device.id, device.name)}</span>
                </button>
              ))}
            </div>
          )}
        </div>
        <button type="button" className="btn btn-primary btn-wide clip-sync-now" data-action="clipboard-sync-now" onClick={clip.syncClipboardNow}>
          <RefreshCw size={15} /> {app.t.clipboardSyncNowBtn}
        </button>
        <div className="clip-divider" />
        <div className="clip-switch-row">
          <div className="clip-switch-text">
            <span className="framed-check-label">{app.t.clipboardAutoSyncLabel}</span>
            <span className="note">{app.t.clipboardAutoSyncDesc}</span>
          </div>
          <button type="button" role="switch" aria-checked={clip.autoClipboard} aria-label={app.t.clipboardAutoSyncLabel}
            data-action="clipboard-auto-sync" className={`switch${clip.autoClipboard ? ' is-on' : ''}`}
            onClick={() => clip.setAutoClipboard(!clip.autoClipboard)}>
            <span className="switch-knob" />
          </button>
        </div>
      </div>

      <div className="section-header">
        <h3 className="section-subtitle">{app.t.clipboardHistoryHeader} <span className="count">({clip.clipboardHistory.length})</span></h3>
        {clip.clipboardHistory.length > 0 && (
          <button type="button" className="clip-clear" data-action="clipboard-clear" onClick={clip.clearHistory}>
            {app.t.clearEntireLog}
          </button>
        )}
      </div>

      {clip.clipboardHistory.length === 0 ? (
        <div className="empty-state small" data-empty="clipboard">
          <div className="empty-icon"><ClipboardList size={24} strokeWidth={1.6} /></div>
          <p>{app.t.clipboardNoHistory}</p>
          <span className="note">{app.t.clipboardEmptyNote}</span>
        </div>
      ) : (
        <div className="clip-history">
          {clip.clipboardHistory.map((item) => (
            <div key={item.id} className="clip-item" data-clip-id={item.id}>
              <div className="clip-item-head">
                <span className="clip-from">{item.fromDevice}</span>
                <span className="clip-age">{ageText(item.timestamp, now, language)}</span>
              </div>
              <pre className="clip-text" dir="auto">{item.text}</pre>
              <div className="clip-actions">
                {isWebLink(item.text) && (
                  <button type="button" className="clip-action accent" data-action="clipboard-open-link" onClick={() => clip.openLink(item.text)}>
                    <ExternalLink size={13} /> {app.t.clipboardOpenLink}
                  </button>
                )}
                {online.length > 0 && (
                  <div className="clip-send-to" {...{ [MENU_ATTRIBUTE]: 'send-to' }}>
                    <button type="button" className="clip-action" data-action="clipboard-send-to" aria-expanded={clip.sendToMenuFor === item.id}
                      onClick={() => clip.setSendToMenuFor(clip.sendToMenuFor === item.id ? null : item.id)}>
                      <Send size={13} /> {app.t.sendTo}
                    </button>
                    {clip.sendToMenuFor === item.id && (
                      <div className="clip-menu" role="menu" data-menu="clipboard-send-to">
                        {online.map((device) => (
                          <button key={device.id} type="button" role="menuitem" className="clip-menu-item" data-target={device.id}
                            onClick={() => clip.sendItemTo(item, device.id)}>
                            {label(device.id, device.name)}
                          </button>
                        ))}
                      </div>
                    )}
                  </div>
                )}
                <button type="button" className="clip-action" data-action="clipboard-copy" onClick={() => clip.copyBack(item)}>
                  <Copy size={13} /> {app.t.copy}
                </button>
                <button type="button" className="clip-action danger" data-action="clipboard-delete" title={app.t.deleteItem} aria-label={app.t.deleteItem}
                  onClick={() => clip.deleteItem(item.id)}>
                  <Trash2 size={13} />
                </button>
              </div>
            </div>
          ))}
        </div>
      )}
    </section>
  );
}

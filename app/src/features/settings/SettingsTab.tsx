import { ArrowDown, ArrowUp, Check, Copy, Gauge, Globe, KeyRound, Languages, Moon, Server, ShieldCheck, Sun } from 'lucide-react';
import { fill } from '../../shared/texts';
import { RichText } from '../../shared/RichText';
import { useSettings } from './useSettings';
import { useAppearance } from '../../shared/appearance';
import './settings.css';

export function SettingsTab() {
  const app = { ...useAppearance(), ...useSettings() };
  const { myDetails, t } = app;
  const statusText = app.localNetwork.on ? localNetworkText(app) :
    app.serverStatus === 'connected' ? t.serverConnected : app.serverStatus === 'connecting' ? t.serverConnecting : t.serverDisconnected;
  return (
    <section className="tab-settings">
      <h2 className="section-title">{t.serverSettings}</h2>

      <div className="card code-card">
        <div className="code-card-text">
          <span className="field-label">{t.myDeviceCode}</span>
          <span className="code-card-name" title={myDetails.name || '...'}>{myDetails.name || '...'}</span>
        </div>
        <button type="button" className={`code-button${app.codeCopied ? ' is-copied' : ''}`} data-action="copy-code"
          onClick={() => app.copyWithFeedback('code', myDetails.id)}>
          {app.codeCopied ? <><Check size={16} /> {t.copied}</> : <><bdi className="mono">{myDetails.id || '------'}</bdi><Copy size={14} className="copy-icon" /></>}
        </button>
      </div>

      <div className="card code-card tone-card-warning">
        <div className="code-card-text">
          <span className="field-label with-icon"><ShieldCheck size={15} /> {t.myHardwareCode}</span>
          <span className="code-card-note">{app.t.staticCodeNote}</span>
        </div>
        <button type="button" className={`code-button warning${app.hardwareIdCopied ? ' is-copied' : ''}`} data-action="copy-hardware-id"
          onClick={() => app.copyWithFeedback('hardwareId', myDetails.hardwareId)}>
          {app.hardwareIdCopied ? <><Check size={16} /> {t.copied}</> : <><bdi className="mono">{myDetails.hardwareId || '------'}</bdi><Copy size={14} className="copy-icon" /></>}
        </button>
      </div>

      <label className="form-field">
        <span className="field-label with-icon"><KeyRound size={14} /> {t.mainCode}</span>
        <input className="field mono-code" name="mainCode" dir="ltr" spellCheck={false} autoComplete="off" value={app.mainCodeInput} placeholder="SYNC-CODE-123"
          onChange={(event) => app.setMainCodeInput(event.target.value)} />
        <span className="note">{t.mainCodeNote}</span>
      </label>

      <label className="form-field">
        <span className="field-label with-icon"><Globe size={14} /> {t.serverUrl}</span>
        <input className="field" name="serverUrl" dir="ltr" spellCheck={false} autoComplete="off" value={app.serverUrlInput}
          placeholder={app.localIsDefault ? t.serverUrlLocalPlaceholder : undefined}
          onChange={(event) => app.setServerUrlInput(event.target.value)} />
      </label>

      <div className="card status-card" data-server-status={app.serverStatus}>
        {/* Keyed by the status, so that it pulses anew at each change. */}
        <span key={app.serverStatus} className={`status-indicator is-${app.serverStatus}`} />
        <div className="status-text">
          <span className="field-label with-icon"><Server size={14} /> {t.serverStatus}</span>
          <span className="status-value"><RichText text={statusText} /></span>
        </div>
      </div>

      <div className="form-field" data-setting="speed-limit">
        <span className="field-label with-icon"><Gauge size={14} /> {t.speedLimitTitle}</span>
        <div className="speed-limits">
          {(['upload', 'download'] as const).map((which) => (
            <label key={which} className="speed-limit">
              <span className="speed-limit-label">{which === 'upload' ? <ArrowUp size={13} /> : <ArrowDown size={13} />} {which === 'upload' ? t.speedUpload : t.speedDownload}</span>
              <span className="speed-limit-input" dir="ltr">
                <input className="field" name={`${which}Limit`} inputMode="numeric" autoComplete="off" value={app.speedLimits[which]}
                  placeholder={t.speedNoLimit} aria-label={`${which === 'upload' ? t.speedUpload : t.speedDownload} (${t.speedUnit})`}
                  onChange={(event) => app.setSpeedLimit(which, event.target.value)} />
                <span className="speed-limit-unit">{t.speedUnit}</span>
              </span>
            </label>
          ))}
        </div>
        <span className="note">{t.speedLimitNote}</span>
      </div>

      <div className="form-field">
        <span className="field-label with-icon"><Languages size={14} /> {t.languageLabel}</span>
        <div className="segmented">
          <button type="button" lang="ar" className={`segment${app.language === 'ar' ? ' is-active' : ''}`} data-lang="ar" onClick={() => app.setLanguage('ar')}>العربية</button>
          <button type="button" lang="en" className={`segment${app.language === 'en' ? ' is-active' : ''}`} data-lang="en" onClick={() => app.setLanguage('en')}>English</button>
        </div>
      </div>

      <div className="form-field">
        <span className="field-label with-icon">{app.theme === 'light' ? <Sun size={14} /> : <Moon size={14} />} {t.themeLabel}</span>
        <div className="segmented">
          <button type="button" className={`segment${app.theme === 'dark' ? ' is-active' : ''}`} data-theme="dark" onClick={() => app.setTheme('dark')}>
            <Moon size={15} /> {t.themeDark}
          </button>
          <button type="button" className={`segment${app.theme === 'light' ? ' is-active' : ''}`} data-theme="light" onClick={() => app.setTheme('light')}>
            <Sun size={15} /> {t.themeLight}
          </button>
        </div>
      </div>

      <button type="button" className="btn btn-primary btn-wide btn-large" data-action="save-settings" onClick={app.saveAndApply}>
        <Check size={17} /> {t.saveSettings}
      </button>
    </section>
  );
}

/** The status while the local network serves: how many computers of the group are on its hub. */
function localNetworkText({ t, serverStatus, localNetwork }: ReturnType<typeof useAppearance> & ReturnType<typeof useSettings>): string {
  if (!localNetwork.available) return t.localNetworkUnavailable;
  if (serverStatus !== 'connected') return t.localNetworkSearching;
  // Once connected this computer is on the hub, before the first peer list says so.
  const computers = Math.max(localNetwork.computers, 1);
  return computers === 1 ? t.localNetworkOne : fill(t.localNetworkMany, 'n', String(computers));
}

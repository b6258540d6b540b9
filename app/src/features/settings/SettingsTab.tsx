import { Check, Copy, Globe, KeyRound, Languages, Moon, Server, ShieldCheck, Sun } from 'lucide-react';
import { RichText } from '../../shared/RichText';
import { useSettings } from './useSettings';
import { useAppearance } from '../../shared/appearance';

export function SettingsTab() {
  const {
    codeCopied, copyWithFeedback, hardwareIdCopied, mainCodeInput, myDetails, saveAndApply, serverStatus, serverUrlInput, setMainCodeInput, setServerUrlInput,
  } = useSettings();
  const { language, say, setLanguage, setTheme, t, theme } = useAppearance();
  const statusText = serverStatus === 'connected' ? t.serverConnected : serverStatus === 'connecting' ? t.serverConnecting : t.serverDisconnected;
  return (
    <section className="tab-settings">
      <h2 className="section-title">{t.serverSettings}</h2>

      <div className="card code-card">
        <div className="code-card-text">
          <span className="field-label">{t.myDeviceCode}</span>
          <span className="code-card-name" title={myDetails.name || '...'}>{myDetails.name || '...'}</span>
        </div>
        <button type="button" className={`code-button${codeCopied ? ' is-copied' : ''}`} data-action="copy-code"
          onClick={() => copyWithFeedback('code', myDetails.id)}>
          {codeCopied ? <><Check size={16} /> {t.copied}</> : <><bdi className="mono">{myDetails.id || '------'}</bdi><Copy size={14} className="copy-icon" /></>}
        </button>
      </div>

      <div className="card code-card tone-card-warning">
        <div className="code-card-text">
          <span className="field-label with-icon"><ShieldCheck size={15} /> {t.myHardwareCode}</span>
          <span className="code-card-note">{say('staticCodeNote')}</span>
        </div>
        <button type="button" className={`code-button warning${hardwareIdCopied ? ' is-copied' : ''}`} data-action="copy-hardware-id"
          onClick={() => copyWithFeedback('hardwareId', myDetails.hardwareId)}>
          {hardwareIdCopied ? <><Check size={16} /> {t.copied}</> : <><bdi className="mono">{myDetails.hardwareId || '------'}</bdi><Copy size={14} className="copy-icon" /></>}
        </button>
      </div>

      <label className="form-field">
        <span className="field-label with-icon"><KeyRound size={14} /> {t.mainCode}</span>
        <input className="field mono-code" name="mainCode" dir="ltr" spellCheck={false} autoComplete="off" value={mainCodeInput} placeholder="SYNC-CODE-123"
          onChange={(event) => setMainCodeInput(event.target.value)} />
        <span className="note">{t.mainCodeNote}</span>
      </label>

      <label className="form-field">
        <span className="field-label with-icon"><Globe size={14} /> {t.serverUrl}</span>
        <input className="field" name="serverUrl" dir="ltr" spellCheck={false} autoComplete="off" value={serverUrlInput}
          onChange={(event) => setServerUrlInput(event.target.value)} />
      </label>

      <div className="card status-card" data-server-status={serverStatus}>
        <span className={`status-indicator is-${serverStatus}`} />
        <div className="status-text">
          <span className="field-label with-icon"><Server size={14} /> {t.serverStatus}</span>
          <span className="status-value"><RichText text={statusText} /></span>
        </div>
      </div>

      <div className="form-field">
        <span className="field-label with-icon"><Languages size={14} /> {t.languageLabel}</span>
        <div className="segmented">
          <button type="button" lang="ar" className={`segment${language === 'ar' ? ' is-active' : ''}`} data-lang="ar" onClick={() => setLanguage('ar')}>العربية</button>
          <button type="button" lang="en" className={`segment${language === 'en' ? ' is-active' : ''}`} data-lang="en" onClick={() => setLanguage('en')}>English</button>
        </div>
      </div>

      <div className="form-field">
        <span className="field-label with-icon">{theme === 'light' ? <Sun size={14} /> : <Moon size={14} />} {t.themeLabel}</span>
        <div className="segmented">
          <button type="button" className={`segment${theme === 'dark' ? ' is-active' : ''}`} data-theme="dark" onClick={() => setTheme('dark')}>
            <Moon size={15} /> {t.themeDark}
          </button>
          <button type="button" className={`segment${theme === 'light' ? ' is-active' : ''}`} data-theme="light" onClick={() => setTheme('light')}>
            <Sun size={15} /> {t.themeLight}
          </button>
        </div>
      </div>

      <button type="button" className="btn btn-primary btn-wide btn-large" data-action="save-settings" onClick={saveAndApply}>
        <Check size={17} /> {t.saveSettings}
      </button>
    </section>
  );
}

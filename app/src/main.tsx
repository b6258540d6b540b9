import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { invokeRaw, runtimeSettings } from '../../engine/src/host/channel';
import { hostCommands } from '../../engine/src/host';
import { syncEngine } from '../../engine/src';
import { App } from './App';
import './fonts';
import './styles.css';

// For the end-to-end tests, which drive the page over the DevTools protocol. It opens
// nothing new: any script of this page can reach the host's channel anyway.
Object.assign(window, { __tarvoDebug: { invokeRaw, runtimeSettings, hostCommands, engine: syncEngine } });

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);

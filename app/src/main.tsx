import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { invokeRaw, runtimeSettings } from '../../engine/src/host/channel';
import { hostCommands } from '../../engine/src/host';
import { syncEngine } from '../../engine/src';
import { App } from './App';
import { addDebugTools, publishDebugTools } from './lib/debug-hook';
import './fonts';
import './styles.css';

addDebugTools({ invokeRaw, runtimeSettings, hostCommands, engine: syncEngine });
runtimeSettings().then(publishDebugTools, () => {});

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);

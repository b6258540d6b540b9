// The program's start: its host commands and its one engine are made here and handed down.
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { channelHostCommands, createProgramEngine, invokeRaw, runtimeSettings } from '@engine';
import { App } from './shell/App';
import { addDebugTools, publishDebugTools } from './shell/debug-hook';
import './shell/fonts';
import './shell/styles.css';

const host = channelHostCommands();
const engine = createProgramEngine(host);

addDebugTools({ invokeRaw, runtimeSettings, hostCommands: host, engine });
runtimeSettings().then(publishDebugTools, () => {});

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <App engine={engine} host={host} />
  </StrictMode>,
);

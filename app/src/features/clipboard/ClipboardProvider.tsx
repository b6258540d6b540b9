// The clipboard feature in the window: its state from the page's storage and the program's
// devices, text from partners, and notices as toasts.
import { createContext, useContext, type ReactNode } from 'react';
import { Decision } from '@engine';
import { useAppearance } from '../../shared/appearance';
import { usePartners } from '../../shared/partners';
import { useAppEvent, useServices } from '../../shared/services';
import { useStableObject } from '../../shared/feature-context';
import { useClipboardFeature, type ClipboardFeature } from './useClipboard';

const ClipboardContext = createContext<ClipboardFeature | null>(null);

/** The decision of a clipboard notice's toast when it warns. */
const WARNING = 'warning';

export function ClipboardProvider({ children }: { children: ReactNode }) {
  const { host, engine, storage, showToast } = useServices();
  const { devices, deviceSettings } = usePartners();
  const { language } = useAppearance();
  const clipboard = useClipboardFeature({
    host, engine, storage, devices, deviceSettings, language,
    notify: (name, text, duration, warning) => showToast(name, warning ? WARNING : Decision.accept, duration, text),
  });
  useAppEvent('clipboardReceived', clipboard.receiveClipboardText);
  const value = useStableObject(clipboard);
  return <ClipboardContext.Provider value={value}>{children}</ClipboardContext.Provider>;
}

export function useClipboard(): ClipboardFeature {
  const clipboard = useContext(ClipboardContext);
  if (!clipboard) throw new Error('useClipboard outside the window');
  return clipboard;
}

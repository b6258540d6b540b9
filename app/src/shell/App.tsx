// The window: the shell's providers, then the shared state and every feature's provider, then
// the frame with the tab shown and the panels and dialogs over it. The one place that composes
// the features; none of them imports anything from here.
import { AnimatePresence, motion, MotionGlobalConfig } from 'framer-motion';
import { useEffect } from 'react';
import type { HostCommands } from '@engine';
import { ClipboardProvider } from '../features/clipboard/ClipboardProvider';
import { ClipboardTab } from '../features/clipboard/ClipboardTab';
import { DeviceSettingsDialog } from '../features/devices/DeviceSettingsDialog';
import { DevicesTab } from '../features/devices/DevicesTab';
import { DevicesProvider } from '../features/devices/useDevices';
import { AddDeviceForm } from '../features/pairing/AddDeviceForm';
import { NearbyComputers, OwnCodeHint, ThisComputerLine } from '../features/pairing/Nearby';
import { RequestPanels } from '../features/pairing/Panels';
import { PairingProvider, usePairing } from '../features/pairing/usePairing';
import { SettingsTab } from '../features/settings/SettingsTab';
import { SettingsProvider } from '../features/settings/useSettings';
import { GroupFolderTab } from '../features/shared-group/GroupFolderTab';
import { SharedGroupProvider } from '../features/shared-group/useSharedGroup';
import { TransfersTab } from '../features/transfers/TransfersTab';
import { TransfersProvider } from '../features/transfers/useTransfers';
import { UpdateDialog } from '../features/updater/UpdateDialog';
import { UpdaterProvider } from '../features/updater/UpdaterProvider';
import { AppearanceProvider, useAppearance } from '../shared/appearance';
import type { AppEngine } from '../shared/engine-port';
import { PartnersProvider } from '../shared/partners';
import type { Tab } from '../shared/services';
import { DevicePicker } from './DevicePicker';
import { NavBar } from './NavBar';
import { ContextMenu, ModalDialog, ToastView } from './Notifications';
import { TabBoundary } from './TabBoundary';
import { followReducedMotion } from './reduced-motion';
import { TitleBar } from './TitleBar';
import { ShellProvider, useNotices, useTab } from './useShell';

export interface AppProps {
  engine: AppEngine;
  host: HostCommands;
  storage?: Storage;
}

/** The Devices tab with pairing's add-device form in it. */
function DevicesView() {
  const { addDeviceOpen, setAddDeviceOpen } = usePairing();
  return (
    <DevicesTab addDevice={{
      isOpen: addDeviceOpen, setOpen: setAddDeviceOpen, form: <AddDeviceForm />,
      thisComputer: <ThisComputerLine />, emptyHint: <OwnCodeHint />, nearby: <NearbyComputers />,
    }} />
  );
}

const TAB_VIEWS: Record<Tab, () => JSX.Element> = {
  devices: DevicesView,
  shared: GroupFolderTab,
  clipboard: ClipboardTab,
  transfers: TransfersTab,
  settings: SettingsTab,
};

/** The update offer, behind an alert while one is open. */
function UpdateOffer() {
  const { dialog } = useNotices();
  return <UpdateDialog behind={dialog.isOpen} />;
}

function Window() {
  const { activeTab } = useTab();
  const { language, theme } = useAppearance();
  const TabView = TAB_VIEWS[activeTab];
  useEffect(() => followReducedMotion({ matchMedia: (query) => window.matchMedia(query), config: MotionGlobalConfig }), []);
  return (
    <div
      className={`app-root ${theme}`}
      dir={language === 'ar' ? 'rtl' : 'ltr'}
      lang={language}
      data-theme={theme}
      data-lang={language}
    >
      <TitleBar />
      <main className="content">
        <AnimatePresence mode="wait" initial={false}>
          <motion.div
            key={activeTab}
            className="content-scroll"
            data-active-tab={activeTab}
            initial={{ opacity: 0, y: 8 }}
            animate={{ opacity: 1, y: 0 }}
            exit={{ opacity: 0, transition: { duration: 0.06 } }}
            transition={{ duration: 0.15, ease: 'easeOut' }}
          >
            <TabBoundary key={activeTab}><TabView /></TabBoundary>
          </motion.div>
        </AnimatePresence>
      </main>
      <NavBar />
      <RequestPanels />
      <DeviceSettingsDialog />
      <ToastView />
      <UpdateOffer />
      <ModalDialog />
      <DevicePicker />
      <ContextMenu />
    </div>
  );
}

export function App({ engine, host, storage = window.localStorage }: AppProps) {
  return (
    <ShellProvider engine={engine} host={host} storage={storage}>
      <AppearanceProvider>
        <PartnersProvider>
          <PairingProvider>
            <DevicesProvider>
              <SharedGroupProvider>
                <ClipboardProvider>
                  <UpdaterProvider>
                    <SettingsProvider>
                      <TransfersProvider>
                        <Window />
                      </TransfersProvider>
                    </SettingsProvider>
                  </UpdaterProvider>
                </ClipboardProvider>
              </SharedGroupProvider>
            </DevicesProvider>
          </PairingProvider>
        </PartnersProvider>
      </AppearanceProvider>
    </ShellProvider>
  );
}

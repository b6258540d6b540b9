import { AnimatePresence, motion } from 'framer-motion';
import { useEffect } from 'react';
import { SharedTab } from './components/OtherTabs';
import { ClipboardContext, ClipboardTab } from './clipboard/ClipboardTab';
import { UpdateDialog, UpdaterContext } from './updater/UpdateDialog';
import { DeviceSettingsDialog } from './components/DeviceSettingsDialog';
import { DevicesTab } from './components/DevicesTab';
import { NavBar } from './components/NavBar';
import { ContextMenu, ModalDialog, ToastView } from './components/Notifications';
import { RequestPanels } from './components/Panels';
import { SettingsTab } from './components/SettingsTab';
import { TabBoundary } from './components/TabBoundary';
import { TitleBar } from './components/TitleBar';
import { AppContext, useAppController, type Tab } from './controller';
import { restMotionWhileAway } from './lib/motion-rest';
import { useSyncFeatures } from './sync/wiring';

const TAB_VIEWS: Record<Tab, () => JSX.Element> = {
  devices: DevicesTab,
  shared: SharedTab,
  clipboard: ClipboardTab,
  settings: SettingsTab,
};

export function App() {
  const app = useAppController();
  useSyncFeatures(app);
  useEffect(() => restMotionWhileAway({ document, window }), []);
  const TabView = TAB_VIEWS[app.activeTab];
  return (
    <AppContext.Provider value={app}>
      <ClipboardContext.Provider value={app.clipboard}>
      <UpdaterContext.Provider value={app.updater}>
      <div
        className={`app-root ${app.theme}`}
        dir={app.language === 'ar' ? 'rtl' : 'ltr'}
        lang={app.language}
        data-theme={app.theme}
        data-lang={app.language}
      >
        <TitleBar />
        <main className="content">
          <AnimatePresence mode="wait" initial={false}>
            <motion.div
              key={app.activeTab}
              className="content-scroll"
              data-active-tab={app.activeTab}
              initial={{ opacity: 0, y: 8 }}
              animate={{ opacity: 1, y: 0 }}
              exit={{ opacity: 0, transition: { duration: 0.06 } }}
              transition={{ duration: 0.15, ease: 'easeOut' }}
            >
              <TabBoundary key={app.activeTab}><TabView /></TabBoundary>
            </motion.div>
          </AnimatePresence>
        </main>
        <NavBar />
        <RequestPanels />
        <DeviceSettingsDialog />
        <ToastView />
        <UpdateDialog />
        <ModalDialog />
        <ContextMenu />
        <input
          ref={app.filePicker}
          type="file"
          hidden
          onChange={(event) => { app.filesChosen(event.target.files); event.target.value = ''; }}
        />
      </div>
      </UpdaterContext.Provider>
      </ClipboardContext.Provider>
    </AppContext.Provider>
  );
}

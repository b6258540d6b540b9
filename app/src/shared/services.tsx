// What every feature of the window reaches: the engine, the host, the page's storage, the
// program's events, and what the window's shell does for them (notifications, the file menu,
// the file chooser, the refresh, the tab shown). The shell provides them; features only use them.
import { createContext, useContext, useEffect, useRef, type ReactNode } from 'react';
import type { FileEntry, HostCommands } from '@engine';
import type { AppEngine } from './engine-port';
import type { AppEventHandler, AppEventName, AppEvents } from './app-events';

export type Tab = 'devices' | 'shared' | 'clipboard' | 'transfers' | 'settings';

/** What a confirmation is for: a deletion or an unpairing gets a red Confirm button. */
export type ConfirmKind = 'plain' | 'destructive';

/** One item of the file context menu. */
export interface MenuItem {
  icon: ReactNode;
  label: string;
  danger?: boolean;
  run(): void;
}

/** What the window's shell does on the features' behalf. */
export interface WindowActions {
  /** A toast: the table's text for the decision (and name), or `text` when given. */
  showToast(name: string, decision: string, duration: number, text?: string): void;
  showAlert(title: string, message: string): void;
  showConfirm(title: string, message: string, action: () => void, kind?: ConfirmKind): void;
  /** The file context menu at the pointer, with a file's items. */
  openMenu(x: number, y: number, file: FileEntry, items: MenuItem[]): void;
  /** The system's file chooser; the first chosen file goes to the device, or to the shared group. */
  openFilePicker(target: string): void;
  /** The system's folder chooser; the folder chosen goes with its tree, as a dropped folder does. */
  openFolderPicker(target: string): void;
  /** Lists the sync folders again and runs the steps after the listing. */
  refresh(): void;
  showTab(tab: Tab): void;
}

export interface Services extends WindowActions {
  engine: AppEngine;
  host: HostCommands;
  storage: Storage;
  events: AppEvents;
}

export const ServicesContext = createContext<Services | null>(null);

export function useServices(): Services {
  const services = useContext(ServicesContext);
  if (!services) throw new Error('useServices outside the window');
  return services;
}

/** Follows an event of the program for the life of the component; the handler may change between renders. */
export function useAppEvent<K extends AppEventName>(name: K, handler: AppEventHandler<K>): void {
  const { events } = useServices();
  const current = useRef(handler);
  current.current = handler;
  useEffect(() => events.on(name, ((...args: Parameters<AppEventHandler<K>>) => current.current(...args)) as AppEventHandler<K>), [events, name]);
}

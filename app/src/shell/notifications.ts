// The three ways the application speaks to the user: the toast, the modal alert or
// confirmation, and the file context menu.
import { Decision, type Language } from '@engine';
import type { ConfirmKind } from '../shared/services';
import { fill, texts, type TextKey } from '../shared/texts';

export interface Toast {
  name: string;
  decision: string;
  /** The text to show instead of the table's (the clipboard's notices): a success for "accept", else a warning. */
  text?: string;
}

export type ToastTone = 'success' | 'danger' | 'warning';

/** Style and text of a toast by its decision (and, for an acceptance, by its name). */
export function toastLook(toast: Toast, language: Language): { tone: ToastTone; text: string } {
  if (toast.text !== undefined) return { tone: toast.decision === Decision.accept ? 'success' : 'warning', text: toast.text };
  const t = texts[language];
  const by = (tone: ToastTone, key: TextKey) => ({ tone, text: fill(t[key], 'name', toast.name) });
  if (toast.decision === Decision.accept) {
    return toast.name.includes('.') ? by('success', 'sharedFolderBroadcastSuccess') : by('success', 'pairAcceptToast');
  }
  if (toast.decision === Decision.decline) return by('danger', 'pairDeclineToast');
  return by('warning', 'pairOfflineToast');
}

export interface DialogState {
  isOpen: boolean;
  title: string;
  message: string;
  type: 'alert' | 'confirm';
  kind: ConfirmKind;
  onConfirm: (() => void) | null;
  onCancel: (() => void) | null;
}

export const closedDialog: DialogState = {
  isOpen: false, title: '', message: '', type: 'alert', kind: 'plain', onConfirm: null, onCancel: null,
};

export interface ContextMenuState<F> {
  x: number;
  y: number;
  file: F;
}

export const MENU_MAX_X = 200;
export const MENU_MAX_Y = 480;

/** The menu opens at the pointer, but no further right than 200 px and no lower than 480 px. */
export function contextMenuAt<F>(pointerX: number, pointerY: number, file: F): ContextMenuState<F> {
  return { x: Math.min(MENU_MAX_X, pointerX), y: Math.min(MENU_MAX_Y, pointerY), file };
}

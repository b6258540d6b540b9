// A button that copies a text to the clipboard and says "Copied" for a moment.
import { useCallback, useEffect, useRef, useState } from 'react';
import type { HostCommands } from '@engine';

export const COPY_FEEDBACK_MS = 2000;

/** Whether the text was copied a moment ago, and the copy itself (nothing for an empty text). */
export function useCopyFeedback(host: Pick<HostCommands, 'writeClipboardText'>): [copied: boolean, copy: (text: string) => void] {
  const [copied, setCopied] = useState(false);
  const timer = useRef<number>();
  useEffect(() => () => window.clearTimeout(timer.current), []);
  const copy = useCallback((text: string) => {
    if (!text) return;
    host.writeClipboardText(text).then(() => {
      window.clearTimeout(timer.current);
      setCopied(true);
      timer.current = window.setTimeout(() => setCopied(false), COPY_FEEDBACK_MS);
    }, () => {});
  }, [host]);
  return [copied, copy];
}

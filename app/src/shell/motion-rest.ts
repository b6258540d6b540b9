// The window's endless animations (the pulsing dots, and the blurred bars drawn again under
// them) make the page draw many frames a second: drawn in software, without GPU compositing,
// that is a tenth of a core or more for a window nobody is looking at. They rest (the style
// sheet pauses them under this class) while the window is not focused or is hidden; for people
// who ask for reduced motion the style sheet lets each run once and stop.
export const MOTION_REST_CLASS = 'motion-rest';

type Listening = Pick<EventTarget, 'addEventListener' | 'removeEventListener'>;

export interface MotionRestDeps {
  document: Listening & { hidden: boolean; hasFocus(): boolean; documentElement: { classList: Pick<DOMTokenList, 'toggle'> } };
  window: Listening;
}

/** Keeps the class on the root element while the window is unfocused or hidden; returns the undoing. */
export function restMotionWhileAway({ document, window }: MotionRestDeps): () => void {
  const update = () => void document.documentElement.classList.toggle(MOTION_REST_CLASS, document.hidden || !document.hasFocus());
  update();
  window.addEventListener('focus', update);
  window.addEventListener('blur', update);
  document.addEventListener('visibilitychange', update);
  return () => {
    window.removeEventListener('focus', update);
    window.removeEventListener('blur', update);
    document.removeEventListener('visibilitychange', update);
  };
}

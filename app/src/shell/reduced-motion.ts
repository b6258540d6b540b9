// People who ask the system for reduced motion get no animation at all: the style sheet turns
// off the page's own animations and transitions, and this turns off those the motion library
// drives from script (tab changes, panels, dialogs), which the style sheet cannot reach. They
// then jump to their end at once.
const QUERY = '(prefers-reduced-motion: reduce)';

export interface ReducedMotionDeps {
  matchMedia(query: string): Pick<MediaQueryList, 'matches' | 'addEventListener' | 'removeEventListener'>;
  config: { skipAnimations: boolean };
}

/** Keeps `config.skipAnimations` equal to the system's wish for reduced motion; returns the undoing. */
export function followReducedMotion({ matchMedia, config }: ReducedMotionDeps): () => void {
  const query = matchMedia(QUERY);
  const update = () => { config.skipAnimations = query.matches; };
  update();
  query.addEventListener('change', update);
  return () => query.removeEventListener('change', update);
}

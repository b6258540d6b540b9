import { describe, expect, it } from 'vitest';
import { MOTION_REST_CLASS, restMotionWhileAway } from './motion-rest';

describe('animations at rest', () => {
  it('rest while the window is unfocused or hidden, and run again when it is back; nothing after the undoing', () => {
    const page = { focused: true, hidden: false };
    const classes = new Set<string>();
    const window = new EventTarget();
    const document = new (class extends EventTarget {
      get hidden() { return page.hidden; }
      hasFocus = () => page.focused;
      documentElement = { classList: { toggle: (name: string, on?: boolean) => (on ? classes.add(name) : classes.delete(name), !!on) } };
    })();
    const undo = restMotionWhileAway({ document, window });
    const resting = () => classes.has(MOTION_REST_CLASS);
    expect(resting()).toBe(false);
    const steps: Array<[string, Partial<typeof page>, EventTarget, boolean]> = [
      ['blur', { focused: false }, window, true],
      ['focus', { focused: true }, window, false],
      ['visibilitychange', { hidden: true }, document, true],
      ['visibilitychange', { hidden: false }, document, false],
    ];
    for (const [event, change, target, expected] of steps) {
      Object.assign(page, change);
      target.dispatchEvent(new Event(event));
      expect(resting(), event).toBe(expected);
    }
    undo();
    page.focused = false;
    window.dispatchEvent(new Event('blur'));
    expect(resting()).toBe(false);
  });
});

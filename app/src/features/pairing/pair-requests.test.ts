import { describe, expect, it } from 'vitest';
import { addPairRequest, pairTarget, removePairRequests } from './pair-requests';

describe('incoming pairing requests', () => {
  it('keep one entry per sender while it waits, and an answer removes it', () => {
    let list = addPairRequest([], { id: 'AAA111', name: 'Desk', hardwareId: 'HW0001' });
    list = addPairRequest(list, { id: 'AAA111', name: 'Desk again', hardwareId: 'HW0001' });
    list = addPairRequest(list, { id: 'BBB222', name: 'Laptop' });
    expect(list).toEqual([{ id: 'AAA111', name: 'Desk', hardwareId: 'HW0001' }, { id: 'BBB222', name: 'Laptop' }]);
    list = removePairRequests(list, 'AAA111');
    expect(list).toEqual([{ id: 'BBB222', name: 'Laptop' }]);
    expect(addPairRequest(list, { id: 'AAA111', name: 'Desk' }).map((r) => r.id)).toEqual(['BBB222', 'AAA111']);
  });

  it.each([[' ab12cd ', 'AB12CD'], ['h9x2y7\t', 'H9X2Y7'], ['   ', '']])('the typed code %j is sent as %j', (typed, sent) => {
    expect(pairTarget(typed)).toBe(sent);
  });
});

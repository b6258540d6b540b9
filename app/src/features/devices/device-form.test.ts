import { describe, expect, it } from 'vitest';
import { folderAfterSave, formFromRecord, recordFromForm } from './device-form';

describe('the device settings dialog', () => {
  it.each([
    { record: {}, form: { customName: '', responsiblePerson: '', customPath: '', syncMode: 'send_receive', autoDeleteTime: 'never', syncDelete: true, includeInSharedGroup: false } },
    { record: { syncDelete: 'no', includeInSharedGroup: 'yes', syncMode: 'sideways', autoDeleteTime: '2y' },
      form: { customName: '', responsiblePerson: '', customPath: '', syncMode: 'send_receive', autoDeleteTime: 'never', syncDelete: true, includeInSharedGroup: false } },
    { record: { customName: 'Laptop', responsiblePerson: 'Sara', customPath: '/data/laptop', syncMode: 'receive_only', autoDeleteTime: '1w', syncDelete: false, includeInSharedGroup: true },
      form: { customName: 'Laptop', responsiblePerson: 'Sara', customPath: '/data/laptop', syncMode: 'receive_only', autoDeleteTime: '1w', syncDelete: false, includeInSharedGroup: true } },
  ])('opens the dialog for $record', ({ record, form }) => {
    expect(formFromRecord(record as never)).toEqual(form);
  });

  it('saves trimmed text fields, leaves out the empty ones and always writes the other four', () => {
    const base = formFromRecord({});
    expect(recordFromForm({ ...base, customName: '   ', responsiblePerson: '', customPath: ' \t ' }))
      .toEqual({ syncMode: 'send_receive', autoDeleteTime: 'never', syncDelete: true, includeInSharedGroup: false });
    const saved = recordFromForm({ ...base, customName: '  Front desk ', responsiblePerson: ' محمد ', customPath: ' /srv/front ', syncMode: 'send_only', syncDelete: false });
    expect(saved).toEqual({ customName: 'Front desk', responsiblePerson: 'محمد', customPath: '/srv/front', syncMode: 'send_only', autoDeleteTime: 'never', syncDelete: false, includeInSharedGroup: false });
    expect(JSON.stringify(saved)).not.toContain('null');
  });

  it('creates the custom folder after saving, else the folder named after the device', () => {
    const base = formFromRecord({});
    expect(folderAfterSave({ ...base, customPath: '  /srv/front ' }, new Map([['HW1', 'Front PC']]), 'HW1')).toBe('/srv/front');
    expect(folderAfterSave(base, new Map([['HW1', 'Front PC (2)']]), 'HW1')).toBe('Front-PC--2-');
    expect(folderAfterSave(base, new Map([['HW1', 'مكتب']]), 'HW1')).toBe('مكتب');
    expect(folderAfterSave(base, new Map([['HW0', 'مكتب'], ['HW1', 'مكتب']]), 'HW1')).toBe('مكتب (HW1)');
  });
});

import { describe, expect, it } from 'vitest';
import { contextMenuAt, toastLook } from './notifications';

describe('the toast', () => {
  it.each([
    { name: 'Office-PC', decision: 'accept', tone: 'success', en: 'Pairing with Office-PC accepted successfully!', ar: 'تم قبول الاقتران مع Office-PC بنجاح!' },
    { name: 'report.pdf', decision: 'accept', tone: 'success', en: 'File broadcast to all paired devices initiated successfully!', ar: 'بدأ بث الملف إلى جميع الأجهزة المقترنة بنجاح!' },
    { name: 'Office-PC', decision: 'decline', tone: 'danger', en: 'Pairing request declined by Office-PC.', ar: 'رفض الجهاز Office-PC طلب الاقتران.' },
    { name: 'Office-PC', decision: 'offline', tone: 'warning', en: 'Device Office-PC is currently offline.', ar: 'الجهاز Office-PC غير متصل حالياً.' },
    { name: 'A.B', decision: 'unpair', tone: 'warning', en: 'Device A.B is currently offline.', ar: 'الجهاز A.B غير متصل حالياً.' },
  ])('$decision from $name is $tone', ({ name, decision, tone, en, ar }) => {
    expect(toastLook({ name, decision }, 'en')).toEqual({ tone, text: en });
    expect(toastLook({ name, decision }, 'ar')).toEqual({ tone, text: ar });
  });

  it('shows a text of its own as a success, whatever its name holds, or as a warning', () => {
    expect(toastLook({ name: 'my.laptop', decision: 'accept', text: 'Sent to my.laptop' }, 'en')).toEqual({ tone: 'success', text: 'Sent to my.laptop' });
    expect(toastLook({ name: 'clipboard', decision: 'warning', text: 'Nothing was sent' }, 'en')).toEqual({ tone: 'warning', text: 'Nothing was sent' });
  });
});

describe('the context menu', () => {
  it.each([
    [[40, 60], [40, 60]],
    [[200, 480], [200, 480]],
    [[530, 90], [200, 90]],
    [[120, 670], [120, 480]],
    [[539, 679], [200, 480]],
  ])('opened at %j shows at %j', ([x, y], [mx, my]) => {
    expect(contextMenuAt(x, y, 'file')).toEqual({ x: mx, y: my, file: 'file' });
  });
});

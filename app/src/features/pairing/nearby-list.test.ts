import { createElement } from 'react';
import { renderToStaticMarkup } from 'react-dom/server';
import { describe, expect, it } from 'vitest';
import { texts } from '../../shared/texts';
import { NearbyList } from './Nearby';

const render = (props: Partial<Parameters<typeof NearbyList>[0]>) =>
  renderToStaticMarkup(createElement(NearbyList, { t: texts.en, computers: [], offered: true, onPair: () => {}, ...props }));

describe('the nearby computers list', () => {
  it('renders names as text, long ones whole in the title for the ellipsis, and tells equal names apart by their code', () => {
    const long = 'L'.repeat(300);
    const html = render({
      computers: [
        { code: 'CODEX1', name: '<img src=x onerror=alert(1)><b>Evil</b>' },
        { code: 'CODEL1', name: long },
        { code: 'CODEO1', name: 'Office' },
        { code: 'CODEO2', name: 'Office' },
      ],
    });
    expect(html).not.toContain('<img');
    expect(html).not.toContain('<b>');
    expect(html).toContain('&lt;img src=x onerror=alert(1)&gt;&lt;b&gt;Evil&lt;/b&gt;');
    expect(html).toContain(`title="${long}"`);
    expect(html.match(/data-nearby-code="CODEO\d"/g)).toEqual(['data-nearby-code="CODEO1"', 'data-nearby-code="CODEO2"']);
    expect(html.match(/class="nearby-code mono">CODEO\d</g)).toHaveLength(2);
    expect(html.match(/data-action="pair-nearby"/g)).toHaveLength(4);
    expect(html.match(/<button type="button"/g)).toHaveLength(4);
  });

  it('is hidden when nobody is nearby, and says what to do where the group is everyone on a shared server', () => {
    expect(render({ computers: [] })).toBe('');
    const note = render({ computers: [{ code: 'CODEC1', name: 'Office' }], offered: false });
    expect(note).toContain('Set a main code of your own');
    expect(note).not.toContain('CODEC1');
  });
});

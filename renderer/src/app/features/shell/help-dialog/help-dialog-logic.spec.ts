import { headingSlug, helpLinkAction, NO_HELP_HTML, renderHelpHtml } from './help-dialog-logic';

// What the dialog passes: Angular's sanitiser; here a stand-in that strips the same things.
const strip = (html: string) => html.replace(/<script[\s\S]*?<\/script>/gi, '').replace(/\s(on\w+|id)="[^"]*"/gi, '');

describe('headingSlug', () => {
  it.each([
    ['Selector Mode: HTML Selector & Text Regex', 'selector-mode-html-selector--text-regex'],
    ['Gain/Loss And Cost Basis', 'gainloss-and-cost-basis'],
    ['Über_Größe-2', 'über_größe-2'],
  ])('%s → %s', (text, slug) => {
    expect(headingSlug(text)).toBe(slug);
  });
});

describe('renderHelpHtml', () => {
  it('gives headings ids, duplicates "-1", and keeps no script', () => {
    const html = renderHelpHtml(
      '# Settings\n\ntext <script>alert(1)</script>\n\n## Settings\n\n<b onclick="x()">bold</b>',
      strip,
    );
    const doc = new DOMParser().parseFromString(html, 'text/html');
    expect([...doc.querySelectorAll('h1, h2')].map((h) => [h.id, h.getAttribute('tabindex')])).toEqual([
      ['settings', '-1'],
      ['settings-1', '-1'],
    ]);
    expect(html).not.toContain('<script');
    expect(html).not.toContain('onclick');
  });

  it('shows a fixed text for blank content', () => {
    expect(renderHelpHtml('  \n ', strip)).toBe(NO_HELP_HTML);
  });
});

describe('helpLinkAction', () => {
  it.each([
    ['#settings-1', { kind: 'anchor', id: 'settings-1' }],
    ['#%C3%BCber', { kind: 'anchor', id: 'über' }],
    ['#%E0%A4%A', { kind: 'none' }],
    ['https://example.org/a b', { kind: 'external', url: 'https://example.org/a%20b' }],
    ['http://example.org', { kind: 'external', url: 'http://example.org/' }],
    ['mailto:a@b.c', { kind: 'none' }],
    ['file:///etc/passwd', { kind: 'none' }],
    ['relative/page.html', { kind: 'none' }],
    [null, { kind: 'none' }],
  ])('%s', (href, action) => {
    expect(helpLinkAction(href)).toEqual(action);
  });
});

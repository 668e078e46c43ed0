import { TestBed } from '@angular/core/testing';
import { MAT_DIALOG_DATA, MatDialogRef } from '@angular/material/dialog';
import { settle } from '../../../../testing/fake-bridge';
import { FakePlatform } from '../../../../testing/fake-platform';
import { HelpDialog } from './help-dialog';

// The first dialog of a file compiles its components; on a loaded machine that alone can pass 5 s.
vi.setConfig({ testTimeout: 20_000 });

const HELP = [
  '# Overview',
  '',
  '[Go](#settings-1) [Web](https://example.org/x) [Mail](mailto:a@b.c) [Rel](page.html)',
  '',
  '<script>window.__helpScript = 1</script>',
  '',
  '## Settings',
  '',
  'first',
  '',
  '## Settings',
  '',
  'second',
].join('\n');

function setUp() {
  const platform = new FakePlatform();
  TestBed.configureTestingModule({
    providers: [
      platform.provider(),
      { provide: MAT_DIALOG_DATA, useValue: { content: HELP } },
      { provide: MatDialogRef, useValue: { close: () => undefined } },
    ],
  });
  const fixture = TestBed.createComponent(HelpDialog);
  fixture.detectChanges();
  const panel = (fixture.nativeElement as HTMLElement).querySelector<HTMLElement>('.help-markdown')!;
  const click = (text: string) => {
    const link = [...panel.querySelectorAll('a')].find((a) => a.textContent === text)!;
    const event = new MouseEvent('click', { bubbles: true, cancelable: true });
    link.dispatchEvent(event);
    return event.defaultPrevented;
  };
  return { core: platform.core, panel, click };
}

describe('HelpDialog', () => {
  it('renders without scripts, with unique heading ids', () => {
    const { panel } = setUp();
    expect(panel.querySelector('script')).toBeNull();
    expect([...panel.querySelectorAll('h1, h2')].map((h) => h.id)).toEqual(['overview', 'settings', 'settings-1']);
  });

  it('an anchor focuses its heading; only web links reach open_url; nothing navigates', async () => {
    const { core, panel, click } = setUp();
    expect(click('Go')).toBe(true);
    expect(document.activeElement).toBe(panel.querySelector('#settings-1'));
    expect(click('Web')).toBe(true);
    expect(click('Mail')).toBe(true);
    expect(click('Rel')).toBe(true);
    await settle();
    expect(core.calls.filter((c) => c.command === 'open_url').map((c) => c.args)).toEqual([
      { url: 'https://example.org/x' },
    ]);
  });
});

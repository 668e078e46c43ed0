import { TestBed } from '@angular/core/testing';
import { MatDialogRef } from '@angular/material/dialog';
import { controlled, eventually } from '../../../../testing/deferred';
import { FakePlatform } from '../../../../testing/fake-platform';
import { SettingsDialog } from './settings-dialog';

// The first dialog of a file compiles its components; on a loaded machine that alone can pass 5 s.
vi.setConfig({ testTimeout: 20_000 });

describe('SettingsDialog', () => {
  it('tells the user when no program could open the log file', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const platform = new FakePlatform();
    TestBed.configureTestingModule({
      providers: [platform.provider(), { provide: MatDialogRef, useValue: { close: () => undefined } }],
    });
    const failure = "failed to open log file: xdg-open: no method available for opening '/s/Morrowdesk.log'";
    platform.core.answer('show_log_file', () => {
      throw failure;
    });
    const fixture = TestBed.createComponent(SettingsDialog);
    fixture.detectChanges();
    await fixture.whenStable();
    const button = [...(fixture.nativeElement as HTMLElement).querySelectorAll('button')].find(
      (b) => b.textContent?.trim() === 'Open Logs',
    )!;
    button.click();
    await fixture.whenStable();
    await new Promise((resolve) => setTimeout(resolve, 0));
    const shown = document.querySelector('app-info-dialog')?.textContent ?? '';
    expect(shown).toContain('Open Logs Failed');
    expect(shown).toContain('Could not open the log file.');
    expect(shown).toContain(failure);
  });
  it('takes no change before the stored settings are in, which would overwrite it', async () => {
    const platform = new FakePlatform();
    TestBed.configureTestingModule({
      providers: [platform.provider(), { provide: MatDialogRef, useValue: { close: () => undefined } }],
    });
    const stored = controlled<unknown>();
    platform.core.answer('get_settings', () => stored.promise);
    const fixture = TestBed.createComponent(SettingsDialog);
    fixture.detectChanges();
    const host = fixture.nativeElement as HTMLElement;
    const systemProxy = () =>
      [...host.querySelectorAll('mat-checkbox')]
        .find((box) => box.textContent?.includes('Use system proxy settings'))!
        .querySelector('input')!;
    expect(systemProxy().disabled).toBe(true);

    stored.resolve({
      proxyUseSystem: false,
      proxyEnabled: true,
      proxyUrl: 'http://proxy.test:3128',
      proxyBypass: '',
      disableIntradayQuoteStorage: false,
      autoMirrorClearingTransaction: true,
      locale: '',
    });
    await eventually(async () => {
      fixture.detectChanges();
      expect(systemProxy().disabled).toBe(false);
    });
    expect(systemProxy().checked).toBe(false);
    expect(host.querySelector<HTMLInputElement>('input[formcontrolname="proxyUrl"]')?.value).toBe(
      'http://proxy.test:3128',
    );
  });
});

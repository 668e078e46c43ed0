import { TestBed } from '@angular/core/testing';
import { MatDialogRef } from '@angular/material/dialog';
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
});

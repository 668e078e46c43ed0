import { TestBed } from '@angular/core/testing';
import { MAT_DIALOG_DATA, MatDialogRef } from '@angular/material/dialog';
import { FakePlatform } from '../../../../testing/fake-platform';
import { AboutDialog, AboutDialogData } from './about-dialog';

vi.setConfig({ testTimeout: 20_000 });

async function render(status: unknown | Error) {
  const platform = new FakePlatform();
  const data: AboutDialogData = {
    appName: 'Morrowdesk',
    version: '5.1.2',
    buildNumber: '2612031942',
    iconDataUrl: 'data:image/png;base64,AA==',
    onCheckForUpdates: vi.fn(async () => undefined),
  };
  TestBed.configureTestingModule({
    providers: [
      platform.provider(),
      { provide: MAT_DIALOG_DATA, useValue: data },
      { provide: MatDialogRef, useValue: { close: () => undefined } },
    ],
  });
  platform.core.answer('get_runtime_platform', () => 'linux');
  platform.core.answer('get_js_runtime_status', () => {
    if (status instanceof Error) {
      throw status.message;
    }
    return status;
  });
  const fixture = TestBed.createComponent(AboutDialog);
  fixture.detectChanges();
  // Both answers arrive through the lazily loaded transport; then the view settles.
  await vi.waitFor(() =>
    expect(platform.core.commands()).toEqual(expect.arrayContaining(['get_runtime_platform', 'get_js_runtime_status'])),
  );
  await new Promise((settled) => setTimeout(settled, 0));
  fixture.detectChanges();
  const element = fixture.nativeElement as HTMLElement;
  const buttons = () => [...element.querySelectorAll('button')].map((b) => b.textContent?.trim());
  return { element, buttons, data };
}

const status = (supported: boolean, state: string) => ({
  featureEnabled: true,
  supported,
  state,
  platform: 'linux-x64',
  source: 'userData',
  nodeCommand: 'node',
  installPath: null,
});

describe('AboutDialog', () => {
  it('shows version, build and platform and starts the update check', async () => {
    const { element, data } = await render(status(true, 'notInstalled'));
    expect(element.querySelector('.version')?.textContent).toBe('Version 5.1.2');
    expect(element.querySelector('.build')?.textContent).toBe('Build 2612031942');
    expect(element.querySelector('.platform')?.textContent).toBe('Platform linux');
    expect(element.querySelector('img')?.getAttribute('alt')).toBe('Application icon');
    element.querySelector<HTMLButtonElement>('.update-button')!.click();
    expect(data.onCheckForUpdates).toHaveBeenCalledTimes(1);
  });

  it.each([
    [status(true, 'notInstalled'), 'Install JavaScript Runtime'],
    [status(true, 'installed'), 'Reinstall JavaScript Runtime'],
    [status(false, 'installed'), null],
    [new Error('status failed'), null],
  ])('offers the runtime for %j as %s', async (runtime, label) => {
    const { buttons } = await render(runtime);
    const runtimeButtons = buttons().filter((text) => text?.includes('JavaScript Runtime'));
    expect(runtimeButtons).toEqual(label === null ? [] : [label]);
  });
});

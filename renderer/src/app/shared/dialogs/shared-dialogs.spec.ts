import { Component } from '@angular/core';
import { TestBed } from '@angular/core/testing';
import { TestbedHarnessEnvironment } from '@angular/cdk/testing/testbed';
import { HarnessLoader } from '@angular/cdk/testing';
import { MatDialog } from '@angular/material/dialog';
import { MatDialogHarness } from '@angular/material/dialog/testing';
import { ConfirmDialogHarness } from './confirm-dialog/confirm-dialog-harness';
import { ConfirmDialog } from './confirm-dialog/confirm-dialog';
import { closedResult, openBlockingConfirmDialog, openInfoDialog, openNoticeDialog } from './dialog-openers';
import { InfoDialogHarness } from './info-dialog/info-dialog-harness';
import { clampPercent, ProgressDialog } from './progress-dialog/progress-dialog';

// The first harness query of a file also waits for the test module to compile.
vi.setConfig({ testTimeout: 20_000 });

@Component({ template: '' })
class Host {}

function setUp(): { dialog: MatDialog; loader: HarnessLoader } {
  const fixture = TestBed.createComponent(Host);
  return { dialog: TestBed.inject(MatDialog), loader: TestbedHarnessEnvironment.documentRootLoader(fixture) };
}

const pressEscape = () =>
  document
    .querySelector('.cdk-overlay-pane')
    ?.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', keyCode: 27, bubbles: true }));

afterEach(() => TestBed.inject(MatDialog).closeAll());

describe('confirm dialog', () => {
  it.each([
    [{}, ['Cancel', 'Delete']],
    [{ cancelLabel: 'No', confirmLabel: 'Yes' }, ['No', 'Yes']],
    [{ showCancel: false }, ['Delete']],
  ])('labels for %o', async (extra, labels) => {
    const { dialog, loader } = setUp();
    dialog.open(ConfirmDialog, { data: { title: 'T', message: 'M', ...extra } });
    const harness = await loader.getHarness(ConfirmDialogHarness);
    expect(await harness.getButtonLabels()).toEqual(labels);
    expect(await harness.closeButton()).toBeTruthy();
  });

  it('a notice answers true for OK and nothing for the close button', async () => {
    const { dialog, loader } = setUp();
    const ok = closedResult(openNoticeDialog(dialog, 'Done', 'All good.'));
    await (await loader.getHarness(ConfirmDialogHarness)).confirm();
    expect(await ok).toBe(true);

    const dismissed = closedResult(openNoticeDialog(dialog, 'Done', 'Again.'));
    await (await (await loader.getHarness(ConfirmDialogHarness)).closeButton()).click();
    expect(await dismissed).toBeUndefined();
  });
});

describe('blocking confirm dialog', () => {
  it('emits on confirm without closing, and cannot be closed while loading', async () => {
    const { dialog, loader } = setUp();
    const { ref, confirmed } = openBlockingConfirmDialog(dialog, 'Delete', 'First.\n\nSecond.');
    const emitted: boolean[] = [];
    confirmed.subscribe((value) => emitted.push(value));
    const harness = await loader.getHarness(ConfirmDialogHarness);
    expect(await harness.getButtonLabels()).toEqual(['Cancel', 'Delete']);

    await harness.confirm();
    expect(emitted).toEqual([true]);
    ref.componentInstance.setLoading(true);
    pressEscape();
    expect(await harness.isBusy()).toBe(true);
    expect(await (await harness.cancelButton())!.isDisabled()).toBe(true);
    expect(await (await harness.closeButton()).isDisabled()).toBe(true);
    expect(await loader.getAllHarnesses(MatDialogHarness)).toHaveLength(1);

    ref.componentInstance.setLoading(false);
    const result = closedResult(ref);
    await harness.cancel();
    expect(await result).toBe(false);
  });
});

describe('info dialog', () => {
  it('opens 42rem wide whatever the caller asks, and shows details as a block', async () => {
    const { dialog, loader } = setUp();
    openInfoDialog(dialog, 'Save Item Failed', 'The item was not saved.', 'disk full', {
      width: '900px',
      maxWidth: '10vw',
    });
    const pane = document.querySelector<HTMLElement>('.cdk-overlay-pane')!;
    expect(pane.style.width).toBe('42rem');
    expect(pane.style.maxWidth).toBe('95vw');
    const harness = await loader.getHarness(InfoDialogHarness);
    expect(await harness.getTitle()).toBe('Save Item Failed');
    expect(await harness.getDetails()).toBe('disk full');
  });

  it('shows result rows with their icons instead of the joined text', async () => {
    const { dialog, loader } = setUp();
    const ref = openInfoDialog(
      dialog,
      'Import',
      'Done.',
      [
        { status: 'success', text: 'A: Imported: 3' },
        { status: 'failure', text: 'B: Failed (x)' },
        { status: 'odd', text: 'C' },
      ],
      {},
      { actionLabel: 'Reconnect' },
    );
    expect(ref.componentInstance['data'].details).toBe('A: Imported: 3\nB: Failed (x)\nC');
    const harness = await loader.getHarness(InfoDialogHarness);
    expect(await harness.getDetails()).toBeNull();
    expect(await harness.getResultRows()).toEqual([
      ['check', 'A: Imported: 3'],
      ['close', 'B: Failed (x)'],
      ['remove', 'C'],
    ]);
    const result = closedResult(ref);
    await harness.clickAction();
    expect(await result).toBe('action');
  });
});

describe('progress dialog', () => {
  it.each([
    [42.5, 43],
    [150, 100],
    [-3, 0],
    [0.49, 0],
    [NaN, 0],
  ])('setProgress(%s) shows %s %%', (percent, shown) => {
    expect(clampPercent(percent)).toBe(shown);
  });

  it('renders at once and hides the percentage in indeterminate mode', () => {
    setUp();
    const ref = TestBed.inject(MatDialog).open(ProgressDialog, { data: { title: 'Import' }, disableClose: true });
    const panel = () => [...document.querySelectorAll('.progress-panel p')].map((p) => p.textContent!.trim());
    ref.componentInstance.setProgress(42.5, 'Reading', 'file.csv');
    expect(panel()).toEqual(['Reading', 'file.csv', '43%']);
    ref.componentInstance.setIndeterminate('Saving');
    expect(panel()).toEqual(['Saving']);
    expect(ref.componentInstance.progressValue()).toBe(0);
  });
});

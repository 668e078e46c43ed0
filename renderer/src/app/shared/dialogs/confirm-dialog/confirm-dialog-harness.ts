import { ComponentHarness, HarnessPredicate, BaseHarnessFilters } from '@angular/cdk/testing';
import { MatButtonHarness } from '@angular/material/button/testing';

export interface ConfirmDialogHarnessFilters extends BaseHarnessFilters {
  title?: string | RegExp;
}

/** Drives `app-confirm-dialog` and `app-blocking-confirm-dialog` in other components' tests. */
export class ConfirmDialogHarness extends ComponentHarness {
  static hostSelector = 'app-confirm-dialog, app-blocking-confirm-dialog';

  static with(options: ConfirmDialogHarnessFilters = {}): HarnessPredicate<ConfirmDialogHarness> {
    return new HarnessPredicate(ConfirmDialogHarness, options).addOption('title', options.title, (harness, title) =>
      HarnessPredicate.stringMatches(harness.getTitle(), title),
    );
  }

  private readonly title = this.locatorFor('.dialog-title-with-close span');
  private readonly message = this.locatorFor('.confirm-message');

  async getTitle(): Promise<string> {
    return (await this.title()).text();
  }

  async getMessage(): Promise<string> {
    return (await this.message()).text();
  }

  /** Labels of the action row, in order. */
  async getButtonLabels(): Promise<string[]> {
    const buttons = await this.locatorForAll(
      MatButtonHarness.with({ ancestor: 'mat-dialog-actions, .mat-mdc-dialog-actions' }),
    )();
    return Promise.all(buttons.map((button) => button.getText()));
  }

  async confirmButton(): Promise<MatButtonHarness> {
    return this.locatorFor(MatButtonHarness.with({ selector: '.confirm-button' }))();
  }

  async cancelButton(): Promise<MatButtonHarness | null> {
    return this.locatorForOptional(MatButtonHarness.with({ selector: '.cancel-button' }))();
  }

  async closeButton(): Promise<MatButtonHarness> {
    return this.locatorFor(MatButtonHarness.with({ selector: '.dialog-close-btn' }))();
  }

  async confirm(): Promise<void> {
    await (await this.confirmButton()).click();
  }

  async cancel(): Promise<void> {
    const cancel = await this.cancelButton();
    if (!cancel) {
      throw new Error('the dialog has no Cancel button');
    }
    await cancel.click();
  }

  async isBusy(): Promise<boolean> {
    return (await this.confirmButton()).isDisabled();
  }
}

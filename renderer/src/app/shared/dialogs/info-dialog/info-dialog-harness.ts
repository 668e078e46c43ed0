import { ComponentHarness, HarnessPredicate, BaseHarnessFilters } from '@angular/cdk/testing';
import { MatButtonHarness } from '@angular/material/button/testing';

export interface InfoDialogHarnessFilters extends BaseHarnessFilters {
  title?: string | RegExp;
}

/** Drives `app-info-dialog` in other components' tests. */
export class InfoDialogHarness extends ComponentHarness {
  static hostSelector = 'app-info-dialog';

  static with(options: InfoDialogHarnessFilters = {}): HarnessPredicate<InfoDialogHarness> {
    return new HarnessPredicate(InfoDialogHarness, options).addOption('title', options.title, (harness, title) =>
      HarnessPredicate.stringMatches(harness.getTitle(), title),
    );
  }

  async getTitle(): Promise<string> {
    return (await this.locatorFor('.dialog-title-with-close span')()).text();
  }

  async getMessage(): Promise<string> {
    return (await this.locatorFor('.message')()).text();
  }

  /** The details block, or null when none is shown. */
  async getDetails(): Promise<string | null> {
    const block = await this.locatorForOptional('pre.details')();
    return block ? block.text() : null;
  }

  /** The result rows as [icon, text]. */
  async getResultRows(): Promise<[string, string][]> {
    const rows = await this.locatorForAll('.result-row')();
    return Promise.all(
      rows.map(async (_, index) => {
        const icons = await this.locatorForAll('.result-row .result-icon')();
        const texts = await this.locatorForAll('.result-row .result-text')();
        return [await icons[index].text(), await texts[index].text()] as [string, string];
      }),
    );
  }

  async close(): Promise<void> {
    await (await this.locatorFor(MatButtonHarness.with({ selector: '.close-button' }))()).click();
  }

  async clickAction(): Promise<void> {
    await (await this.locatorFor(MatButtonHarness.with({ selector: '.action-button' }))()).click();
  }
}

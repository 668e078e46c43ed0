import {
  ComponentHarness,
  HarnessPredicate,
  type BaseHarnessFilters,
  type ModifierKeys,
  type TestElement,
  type TestKey,
} from '@angular/cdk/testing';

export interface VirtualTableHarnessFilters extends BaseHarnessFilters {
  /** The table's accessible name (its aria-label). */
  label?: string | RegExp;
}

const quoted = (text: string) => text.replace(/["\\]/g, '\\$&');
const ROWS = '.cdk-virtual-scroll-content-wrapper > [role="row"]';

/** Drives `app-virtual-table`: headers, the rows drawn, selection, keys and column resizing. */
export class VirtualTableHarness extends ComponentHarness {
  static hostSelector = 'app-virtual-table';

  static with(options: VirtualTableHarnessFilters = {}): HarnessPredicate<VirtualTableHarness> {
    return new HarnessPredicate(VirtualTableHarness, options).addOption(
      'label',
      options.label,
      async (harness, label) =>
        HarnessPredicate.stringMatches((await harness.host()).getAttribute('aria-label'), label),
    );
  }

  private readonly headerCells = this.locatorForAll('[role="columnheader"]');
  private readonly headerLabels = this.locatorForAll('[role="columnheader"] .header-label');
  private readonly resizeHandles = this.locatorForAll('[role="columnheader"] .resize-handle');
  private readonly rows = this.locatorForAll(ROWS);
  private readonly viewport = this.locatorFor('cdk-virtual-scroll-viewport');

  async getHeaderLabels(): Promise<string[]> {
    return Promise.all((await this.headerLabels()).map((label) => label.text()));
  }

  /** 'ascending', 'descending', 'none', or null for a column that does not sort. */
  async getSortState(label: string): Promise<string | null> {
    return (await this.header(label)).getAttribute('aria-sort');
  }

  async clickHeader(label: string): Promise<void> {
    await (await this.header(label)).click();
  }

  /** Shown widths in percent, in column order. */
  async getColumnWidths(): Promise<number[]> {
    return Promise.all(
      (await this.headerCells()).map(async (cell) => {
        const width = /width:\s*([\d.]+)%/.exec((await cell.getAttribute('style')) ?? '');
        return width ? Number(width[1]) : NaN;
      }),
    );
  }

  /** Drags the right edge of a column by `dx` pixels and lets go. */
  async dragColumnEdge(label: string, dx: number): Promise<void> {
    const index = (await this.getHeaderLabels()).indexOf(label);
    if (index < 0) throw new Error(`no column "${label}"`);
    const handle = (await this.resizeHandles())[index];
    await handle.dispatchEvent('pointerdown', { clientX: 100 });
    await handle.dispatchEvent('pointermove', { clientX: 100 + dx });
    await handle.dispatchEvent('pointerup', { clientX: 100 + dx });
  }

  /** Ids of the rows drawn now, in order; rows out of view are not drawn. */
  async getRenderedRowIds(): Promise<string[]> {
    const name = await this.rowIdAttribute();
    return Promise.all((await this.rows()).map(async (row) => (await row.getAttribute(name)) ?? ''));
  }

  async getSelectedRowIds(): Promise<string[]> {
    return this.idsWithClass('selected');
  }

  async getActiveRowId(): Promise<string | null> {
    return (await this.idsWithClass('active'))[0] ?? null;
  }

  /** Whether a drawn row has a class (its look: 'muted'). */
  async rowHasClass(id: string, name: string): Promise<boolean> {
    return (await this.row(id)).hasClass(name);
  }

  /** The texts of a drawn row's cells. */
  async getRowCellTexts(id: string): Promise<string[]> {
    return Promise.all((await this.rowCells(id)).map((cell) => cell.text()));
  }

  /** The cells of a drawn row, for their classes and styles. */
  async getRowCells(id: string): Promise<TestElement[]> {
    return this.rowCells(id);
  }

  async clickRow(id: string, modifiers: ModifierKeys = {}): Promise<void> {
    await (await this.row(id)).click(modifiers);
  }

  async doubleClickRow(id: string): Promise<void> {
    await (await this.row(id)).dispatchEvent('dblclick');
  }

  async rightClickRow(id: string): Promise<void> {
    await (await this.row(id)).rightClick(5, 5);
  }

  /** Presses a key with the table focused, as a user does after clicking a row. */
  async pressKey(key: TestKey | string, modifiers: ModifierKeys = {}): Promise<void> {
    await (await this.host()).sendKeys(modifiers, key);
  }

  /** How far the rows are scrolled, in pixels. */
  async getScrollTop(): Promise<number> {
    return (await this.viewport()).getProperty<number>('scrollTop');
  }

  private async header(label: string): Promise<TestElement> {
    const index = (await this.getHeaderLabels()).indexOf(label);
    if (index < 0) throw new Error(`no column "${label}"`);
    return (await this.headerCells())[index];
  }

  private async rowIdAttribute(): Promise<string> {
    return (await (await this.host()).getAttribute('data-row-id-attribute')) ?? 'data-row-id';
  }

  private async idsWithClass(name: string): Promise<string[]> {
    const attribute = await this.rowIdAttribute();
    const rows = await this.locatorForAll(`${ROWS}.${name}`)();
    return Promise.all(rows.map(async (row) => (await row.getAttribute(attribute)) ?? ''));
  }

  private async row(id: string): Promise<TestElement> {
    const row = await this.locatorForOptional(`${ROWS}[${await this.rowIdAttribute()}="${quoted(id)}"]`)();
    if (!row) throw new Error(`row "${id}" is not drawn`);
    return row;
  }

  private async rowCells(id: string): Promise<TestElement[]> {
    await this.row(id);
    return this.locatorForAll(`${ROWS}[${await this.rowIdAttribute()}="${quoted(id)}"] > .cell`)();
  }
}

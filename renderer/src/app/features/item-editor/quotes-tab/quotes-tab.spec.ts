import { Component } from '@angular/core';
import { TestBed } from '@angular/core/testing';
import { TestKey } from '@angular/cdk/testing';
import { TestbedHarnessEnvironment } from '@angular/cdk/testing/testbed';
import { MatDialog } from '@angular/material/dialog';
import { FakePlatform } from '../../../../testing/fake-platform';
import { backendItem } from '../../../../testing/record-fixtures';
import { useTableLayout } from '../../../../testing/table-layout';
import type { QuoteHistoryRow } from '../../../core/records/records.generated';
import { ConfirmDialogHarness } from '../../../shared/dialogs/confirm-dialog/confirm-dialog-harness';
import { VirtualTableHarness } from '../../../shared/virtual-table/virtual-table-harness';
import { ItemEditorState } from '../item-editor/item-editor-state';
import { QuotesTab } from './quotes-tab';

@Component({ imports: [QuotesTab], providers: [ItemEditorState], template: '<app-quotes-tab />' })
class Host {}

const quote = (id: string, day: number, price: number): QuoteHistoryRow => ({
  id,
  item_id: '7',
  timestamp: `2025-03-0${day}T16:00:00.000Z`,
  price,
  open: null,
  low: null,
  high: null,
  volume: null,
});

useTableLayout();

async function setUp() {
  TestBed.configureTestingModule({ providers: [new FakePlatform().provider()] });
  const fixture = TestBed.createComponent(Host);
  const state = fixture.debugElement.children[0].injector.get(ItemEditorState);
  state.item.set(backendItem({ id: '7' }));
  // Up, down, then the same price: by time, not by the order stored.
  state.quotes.set([quote('c', 3, 11), quote('a', 1, 10), quote('b', 2, 12), quote('d', 4, 11)]);
  state.quotesVersion.update((v) => v + 1);
  const table = await TestbedHarnessEnvironment.loader(fixture).getHarness(
    VirtualTableHarness.with({ label: 'Quote history' }),
  );
  return { fixture, table, root: TestbedHarnessEnvironment.documentRootLoader(fixture) };
}

afterEach(() => TestBed.inject(MatDialog).closeAll());

describe('QuotesTab table', () => {
  it('shows the quotes by time with the price trend, and the latest chosen', async () => {
    const { table } = await setUp();
    expect(await table.getHeaderLabels()).toEqual(['Date / Time', 'Price', 'Open', 'Low', 'High', 'Volume']);
    expect(await table.getSortState('Date / Time')).toBe('ascending');
    expect(await table.getRenderedRowIds()).toEqual(['a', 'b', 'c', 'd']);
    expect(await table.getSelectedRowIds()).toEqual(['d']);
    expect(await table.getActiveRowId()).toBe('d');

    const tones = [];
    for (const id of ['a', 'b', 'c', 'd']) {
      const price = (await table.getRowCells(id))[1];
      tones.push((await price.hasClass('positive')) ? 'up' : (await price.hasClass('negative')) ? 'down' : '-');
    }
    expect(tones).toEqual(['-', 'up', 'down', '-']);
    expect((await table.getRowCellTexts('b')).slice(1)).toEqual(['12.0000', '\u2014', '\u2014', '\u2014', '\u2014']);

    await table.clickHeader('Price');
    expect(await table.getRenderedRowIds()).toEqual(['a', 'c', 'd', 'b']);
    expect(await table.getColumnWidths()).toEqual([30, 14, 14, 14, 14, 14]);
  });

  it('Enter edits one chosen quote only; Delete asks for the chosen ones', async () => {
    const { table, root } = await setUp();
    await table.clickRow('b');
    await table.pressKey(TestKey.ENTER);
    expect(document.querySelector('app-quote-form-dialog')).not.toBeNull();
    TestBed.inject(MatDialog).closeAll();

    await table.clickRow('c', { shift: true });
    await table.pressKey(TestKey.ENTER);
    expect(document.querySelector('app-quote-form-dialog')).toBeNull();
    await table.pressKey(TestKey.DELETE);
    const confirm = await root.getHarness(ConfirmDialogHarness.with({ title: 'Delete Quotes' }));
    expect(await confirm.getMessage()).toBe('Delete 2 selected quote entries? This cannot be undone.');
  });
});

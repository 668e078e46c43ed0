import { Component } from '@angular/core';
import { TestBed } from '@angular/core/testing';
import { TestKey } from '@angular/cdk/testing';
import { TestbedHarnessEnvironment } from '@angular/cdk/testing/testbed';
import { MatDialog } from '@angular/material/dialog';
import { FakePlatform } from '../../../../testing/fake-platform';
import { backendItem, tx } from '../../../../testing/record-fixtures';
import { useTableLayout } from '../../../../testing/table-layout';
import type { RecurringTransaction } from '../../../core/records/records.generated';
import { VirtualTableHarness } from '../../../shared/virtual-table/virtual-table-harness';
import { ItemEditorState } from '../item-editor/item-editor-state';
import { StatementTab } from './statement-tab';

@Component({ imports: [StatementTab], providers: [ItemEditorState], template: '<app-statement-tab />' })
class Host {}

const template: RecurringTransaction = {
  id: '9',
  item_id: '7',
  type: 'buy',
  frequency: 'monthly',
  start_date: '2099-01-31',
  end_date: null,
  quantity: 1,
  price: 50,
  amount: null,
  taxes: 0,
  notes: 'plan',
  last_generated_date: null,
};

useTableLayout();

async function setUp(itemId: string) {
  TestBed.configureTestingModule({ providers: [new FakePlatform().provider()] });
  const fixture = TestBed.createComponent(Host);
  const state = fixture.debugElement.children[0].injector.get(ItemEditorState);
  state.item.set(backendItem({ id: itemId }));
  state.transactions.set([
    tx({ id: 't1', item_id: itemId, type: 'buy', date: '2025-01-06T10:00:00.000Z', quantity: 10, price: 5 }),
    tx({ id: 't2', item_id: itemId, type: 'sell', date: '2025-02-03T10:00:00.000Z', quantity: 4, price: 6 }),
    tx({ id: 't3', item_id: itemId, type: 'buy', date: '2099-01-05T10:00:00.000Z', quantity: 1, price: 7 }),
  ]);
  state.recurring.set([{ ...template, item_id: itemId }]);
  state.transactionsVersion.update((v) => v + 1);
  const table = await TestbedHarnessEnvironment.loader(fixture).getHarness(
    VirtualTableHarness.with({ label: 'Transactions' }),
  );
  return table;
}

afterEach(() => TestBed.inject(MatDialog).closeAll());

describe('StatementTab table', () => {
  it.each([
    ['7', ['Type', 'Date', 'Notes', 'Units', 'Price', 'Taxes', 'Trans. Result', 'Invest. Result', 'Amount']],
    ['1', ['Type', 'Date', 'Notes', 'Taxes', 'Amount', 'Balance']],
  ])('item %s has the columns %j; future rows are faded and the results do not sort', async (id, headers) => {
    const table = await setUp(id);
    expect(await table.getHeaderLabels()).toEqual(headers);
    expect(await table.getSortState('Date')).toBe('ascending');
    expect(await table.getRenderedRowIds()).toEqual(['t1', 't2', 't3', 'recurring-9']);
    expect(await table.getSelectedRowIds()).toEqual(['recurring-9']);
    expect(await table.rowHasClass('t3', 'muted')).toBe(true);
    expect(await table.rowHasClass('t2', 'muted')).toBe(false);
    if (id === '7') expect(await table.getSortState('Trans. Result')).toBeNull();

    await table.clickHeader('Date');
    expect(await table.getRenderedRowIds()).toEqual(['recurring-9', 't3', 't2', 't1']);
  });

  it('Enter edits a chosen booking, not a template', async () => {
    const table = await setUp('7');
    await table.pressKey(TestKey.ENTER);
    expect(document.querySelector('app-transaction-form-dialog')).toBeNull();

    await table.clickRow('t2');
    await table.pressKey(TestKey.ENTER);
    expect(document.querySelector('app-transaction-form-dialog h2')?.textContent).toContain('Edit Transaction');
  });
});

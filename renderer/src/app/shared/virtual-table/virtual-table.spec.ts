import { ChangeDetectionStrategy, Component, signal, viewChild } from '@angular/core';
import { TestBed, type ComponentFixture } from '@angular/core/testing';
import { TestKey } from '@angular/cdk/testing';
import { TestbedHarnessEnvironment } from '@angular/cdk/testing/testbed';
import { MatMenuModule } from '@angular/material/menu';
import { MatMenuHarness } from '@angular/material/menu/testing';
import { useTableLayout } from '../../../testing/table-layout';
import { RowSelectionModel, type ColumnWidths } from './row-selection';
import { TableCell, VirtualTable, type TableColumn, type TableSort } from './virtual-table';
import { VirtualTableHarness } from './virtual-table-harness';

interface Row {
  id: string;
  name: string;
  value: number;
}
type Col = 'name' | 'value' | 'share';

const VIEWPORT_PX = 280;
const HEADER_PX = 1000;

@Component({
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [VirtualTable, TableCell, MatMenuModule],
  template: `
    <app-virtual-table
      #table
      aria-label="Test rows"
      rowTestId="test-row"
      [rowIdAttribute]="idAttribute"
      [columns]="columns"
      [rows]="rows()"
      [selection]="selection"
      [(sort)]="sort"
      [(widths)]="widths"
      [minWidth]="6"
      [rowMuted]="isMuted"
      [contextMenu]="menu"
      (rowActivated)="events.push('activate ' + $event.id)"
      (rowContextMenu)="events.push('context ' + $event.id)"
      (deletePressed)="events.push('delete')"
      (enterPressed)="events.push('enter')"
    >
      <ng-template [appTableCell]="table" let-row let-col="column">
        @switch (col) {
          @case ('name') {
            {{ prefix() }}{{ row.name }}
          }
          @case ('value') {
            {{ row.value }}
          }
          @case ('share') {
            -
          }
        }
      </ng-template>
      <div class="below" [style.width.%]="table.columnWidths()['name']">{{ rows().length }} rows</div>
    </app-virtual-table>
    <mat-menu #menu="matMenu"><button mat-menu-item>Only entry</button></mat-menu>
  `,
})
class Host {
  readonly table = viewChild.required<VirtualTable<Row, Col>>(VirtualTable);
  idAttribute = 'data-row-id';
  readonly columns: TableColumn<Row, Col>[] = [
    { key: 'name', label: 'Name' },
    { key: 'value', label: 'Value', numeric: true, tone: (row) => (row.value < 0 ? 'negative' : null) },
    { key: 'share', label: 'Share', numeric: true, sortable: false },
  ];
  readonly rows = signal<Row[]>([]);
  readonly selection = new RowSelectionModel();
  readonly sort = signal<TableSort<Col>>({ column: 'name', direction: 'asc' });
  readonly widths = signal<ColumnWidths>({ name: 60, value: 30, share: 30 });
  readonly prefix = signal('');
  readonly isMuted = (row: Row) => row.name.startsWith('later');
  readonly events: string[] = [];
}

const makeRows = (count: number): Row[] =>
  Array.from({ length: count }, (_, i) => ({
    id: `r${i}`,
    name: i === 2 ? 'later' : `row ${i}`,
    value: i === 1 ? -5 : i,
  }));

useTableLayout({ viewportPx: VIEWPORT_PX, headerPx: HEADER_PX });

async function setUp(
  count: number,
  configure: (host: Host) => void = () => {},
): Promise<{ fixture: ComponentFixture<Host>; host: Host; table: VirtualTableHarness }> {
  const fixture = TestBed.createComponent(Host);
  const host = fixture.componentInstance;
  host.rows.set(makeRows(count));
  configure(host);
  const table = await TestbedHarnessEnvironment.loader(fixture).getHarness(
    VirtualTableHarness.with({ label: 'Test rows' }),
  );
  await vi.waitFor(async () => expect((await table.getRenderedRowIds()).length).toBeGreaterThan(0));
  return { fixture, host, table };
}

describe('VirtualTable', () => {
  it('sorts by a header click, turns on a second click, and leaves derived columns alone', async () => {
    const { host, table } = await setUp(3);
    expect(await table.getHeaderLabels()).toEqual(['Name', 'Value', 'Share']);
    expect(await table.getSortState('Name')).toBe('ascending');

    await table.clickHeader('Value');
    expect(host.sort()).toEqual({ column: 'value', direction: 'asc' });
    await table.clickHeader('Value');
    expect(host.sort()).toEqual({ column: 'value', direction: 'desc' });
    expect(await table.getSortState('Value')).toBe('descending');
    expect(await table.getSortState('Name')).toBe('none');

    await table.clickHeader('Share');
    expect(host.sort()).toEqual({ column: 'value', direction: 'desc' });
    expect(await table.getSortState('Share')).toBeNull();
  });

  it('resizes a column by dragging its edge, keeps 100 % and the minimum, and writes the widths back', async () => {
    const { fixture, host, table } = await setUp(3);
    // 60/30/30 are shown scaled to 100 %.
    expect(await table.getColumnWidths()).toEqual([50, 25, 25]);

    // 100 px of a 1000 px header are 10 %; the other two share the rest as before.
    await table.dragColumnEdge('Name', 100);
    expect(await table.getColumnWidths()).toEqual([60, 20, 20]);
    expect(host.widths()).toEqual({ name: 60, value: 20, share: 20 });
    // Content below the rows lines up with the columns.
    expect((fixture.nativeElement as HTMLElement).querySelector<HTMLElement>('.below')!.style.width).toBe('60%');

    // Far to the right: the others keep the minimum.
    await table.dragColumnEdge('Name', 2000);
    expect(await table.getColumnWidths()).toEqual([88, 6, 6]);
    await table.dragColumnEdge('Value', -2000);
    expect((await table.getColumnWidths())[1]).toBe(6);

    // A move after the button is let go changes nothing.
    const before = host.widths();
    window.dispatchEvent(new PointerEvent('pointermove', { clientX: 900 }));
    expect(host.widths()).toEqual(before);
  });

  it('draws only the rows in view, and the rows at the new place when scrolled', async () => {
    const { fixture, table } = await setUp(1000);
    const drawn = await table.getRenderedRowIds();
    expect(drawn[0]).toBe('r0');
    // 280 px of 28 px rows and the buffer below: a few dozen rows at most.
    expect(drawn.length).toBeGreaterThanOrEqual(VIEWPORT_PX / 28);
    expect(drawn.length).toBeLessThan(40);

    const viewport = (fixture.nativeElement as HTMLElement).querySelector('cdk-virtual-scroll-viewport')!;
    viewport.scrollTop = 500 * 28;
    viewport.dispatchEvent(new Event('scroll'));
    await vi.waitFor(async () => expect(await table.getRenderedRowIds()).toContain('r505'));
    const moved = await table.getRenderedRowIds();
    expect(moved).not.toContain('r0');
    expect(moved.length).toBeLessThan(40);

    // Up with no active row takes the last row and scrolls it into view.
    await table.pressKey(TestKey.UP_ARROW);
    await vi.waitFor(async () => expect(await table.getRenderedRowIds()).toContain('r999'));
    expect(await table.getActiveRowId()).toBe('r999');
    expect(await table.getScrollTop()).toBe((999 - 3) * 28);
  });

  it('scrolls to the active row in the order given when the rows have just changed', async () => {
    const { host, table } = await setUp(1000);
    await table.clickRow('r0');
    // Sorted the other way: the table still holds the old order until change detection.
    const reversed = [...host.rows()].reverse();
    host.rows.set(reversed);
    host.table().scrollToActive(reversed.map((row) => row.id));
    await vi.waitFor(async () => expect(await table.getScrollTop()).toBe((999 - 3) * 28));
    // The rows there are drawn a frame later.
    await vi.waitFor(async () => expect(await table.getRenderedRowIds()).toContain('r0'));
  });

  it('selects by click, Ctrl-click, Shift-click and keys, and reports Delete, Enter and double clicks', async () => {
    const { host, table } = await setUp(6);
    await table.clickRow('r1');
    await table.clickRow('r3', { shift: true });
    expect(await table.getSelectedRowIds()).toEqual(['r1', 'r2', 'r3']);
    await table.clickRow('r2', { control: true });
    expect(await table.getSelectedRowIds()).toEqual(['r1', 'r3']);
    expect(await table.getActiveRowId()).toBe('r2');

    await table.pressKey(TestKey.DOWN_ARROW);
    expect(await table.getSelectedRowIds()).toEqual(['r3']);
    await table.pressKey(TestKey.DOWN_ARROW, { shift: true });
    expect(await table.getSelectedRowIds()).toEqual(['r3', 'r4']);
    await table.pressKey('a', { control: true });
    expect(await table.getSelectedRowIds()).toHaveLength(6);

    await table.pressKey(TestKey.DELETE);
    await table.pressKey(TestKey.ENTER);
    await table.doubleClickRow('r4');
    expect(host.events).toEqual(['delete', 'enter', 'activate r4']);
  });

  it('a right click selects the row unless it is part of the selection, and opens the menu', async () => {
    const { fixture, host, table } = await setUp(4);
    await table.clickRow('r0');
    await table.clickRow('r1', { control: true });
    await table.rightClickRow('r1');
    expect(await table.getSelectedRowIds()).toEqual(['r0', 'r1']);
    const menu = await TestbedHarnessEnvironment.documentRootLoader(fixture).getHarness(MatMenuHarness);
    expect(await menu.isOpen()).toBe(true);
    await menu.close();

    await table.rightClickRow('r3');
    expect(await table.getSelectedRowIds()).toEqual(['r3']);
    expect(host.events).toEqual(['context r1', 'context r3']);
  });

  it("renders cells from the user's template with its tones, faded rows and live values", async () => {
    const { host, table } = await setUp(3, (h) => (h.idAttribute = 'data-quote-id'));
    expect(await table.getRenderedRowIds()).toEqual(['r0', 'r1', 'r2']);
    expect(await table.getRowCellTexts('r1')).toEqual(['row 1', '-5', '-']);
    const [name, value, share] = await table.getRowCells('r1');
    expect(await name.hasClass('num')).toBe(false);
    expect(await value.hasClass('num')).toBe(true);
    expect(await value.hasClass('negative')).toBe(true);
    expect(await share.hasClass('negative')).toBe(false);
    expect(await table.rowHasClass('r2', 'muted')).toBe(true);
    expect(await table.rowHasClass('r1', 'muted')).toBe(false);

    // The template reads its own component's signals; a change shows without new rows.
    host.prefix.set('» ');
    await vi.waitFor(async () => expect((await table.getRowCellTexts('r0'))[0]).toBe('» row 0'));
  });
});

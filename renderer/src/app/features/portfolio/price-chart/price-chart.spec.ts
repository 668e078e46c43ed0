import { Component, signal } from '@angular/core';
import { TestBed } from '@angular/core/testing';
import { controlled, eventually } from '../../../../testing/deferred';
import { FakePlatform } from '../../../../testing/fake-platform';
import { backendItem } from '../../../../testing/record-fixtures';
import type { InvestmentItem } from '../../../core/records/records.generated';
import { PriceChart } from './price-chart';

@Component({
  imports: [PriceChart],
  template: `<app-price-chart [selectedItems]="items()" />`,
})
class Host {
  readonly items = signal<readonly InvestmentItem[]>([]);
}

describe('PriceChart', () => {
  it('keeps its canvas hidden until the first selection is drawn, so no empty grid flashes', async () => {
    const platform = new FakePlatform();
    TestBed.configureTestingModule({ providers: [platform.provider()] });
    const history = controlled<unknown[]>();
    platform.core.answer('get_quote_history', () => history.promise);
    const fixture = TestBed.createComponent(Host);
    fixture.componentInstance.items.set([backendItem({ id: '7', symbol: 'ACME', name: 'Acme' })]);
    const canvas = () => fixture.nativeElement.querySelector('[data-testid="price-chart-canvas"]') as HTMLElement;
    fixture.detectChanges();
    await eventually(async () => expect(platform.core.commands()).toContain('get_quote_history'));
    fixture.detectChanges();
    expect(canvas().classList).toContain('unsettled');

    history.resolve([{ id: 'q1', item_id: '7', timestamp: '2026-01-05T10:00:00.000Z', price: 12.5 }]);
    await eventually(async () => {
      fixture.detectChanges();
      expect(canvas().classList).not.toContain('unsettled');
    });
  });
});

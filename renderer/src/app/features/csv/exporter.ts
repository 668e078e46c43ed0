/**
 * The menu's exports: quotes and transactions as CSV, the portfolio with its transactions as
 * an Excel workbook. The backend asks for the file and writes it.
 *
 *   await inject(ExporterService).exportQuotesCsv();
 */
import { inject, Injectable } from '@angular/core';
import { BackendService } from '../../core/backend/backend';
import type { InvestmentItem } from '../../core/records/records.generated';
import { PortfolioService } from '../../core/stores/portfolio';
import { QuotesService } from '../../core/stores/quotes';
import {
  buildPortfolioExcelRows,
  buildQuoteExportRows,
  buildTransactionExcelRows,
  buildTransactionExportRows,
  excelPayload,
  PortfolioFigures,
  quotesCsvPayload,
  TIMEFRAMES,
  timeframeChanges,
  transactionsCsvPayload,
} from './export-rows';
import { CASH_ITEM_ID } from '../../core/records/system-items';

@Injectable({ providedIn: 'root' })
export class ExporterService {
  private readonly backend = inject(BackendService);
  private readonly portfolio = inject(PortfolioService);
  private readonly quotes = inject(QuotesService);

  /** A failed export is written to the console only; a cancelled file dialog ends it silently. */
  private async guarded(what: string, work: () => Promise<unknown>): Promise<void> {
    try {
      await work();
    } catch (error) {
      console.error(`[portfolio] ${what} failed:`, error);
    }
  }

  exportQuotesCsv(): Promise<void> {
    return this.guarded('export quotes csv', async () => {
      const items = this.portfolio.items().filter((item) => !item.isSystem);
      const lists = await Promise.all(
        items.map(async (item) => [item.id, await this.backend.listAllQuotes(item.id)] as const),
      );
      const rows = buildQuoteExportRows(items, new Map(lists));
      await this.backend.exportCsv(quotesCsvPayload(rows), 'quotes.csv');
    });
  }

  exportTransactionsCsv(): Promise<void> {
    return this.guarded('export transactions csv', async () => {
      const rows = buildTransactionExportRows(this.portfolio.items(), this.portfolio.transactions());
      await this.backend.exportCsv(transactionsCsvPayload(rows), 'transactions.csv');
    });
  }

  exportExcel(): Promise<void> {
    return this.guarded('export excel', async () => {
      const items = this.portfolio.items();
      const changes = {} as Record<(typeof TIMEFRAMES)[number], Map<string, number | null>>;
      for (const timeframe of TIMEFRAMES) {
        const metrics = await this.backend.getQuoteMetricsGrouped(timeframe);
        changes[timeframe] = timeframeChanges(metrics);
      }
      const statistics = await this.backend.listAllItemStatistics();
      const portfolioRows = buildPortfolioExcelRows(items, (item) => this.figures(item), statistics, changes);
      const transactionRows = buildTransactionExcelRows(items, this.portfolio.transactions());
      await this.backend.exportExcel(excelPayload(portfolioRows, transactionRows), 'portfolio.xlsx');
    });
  }

  private figures(item: InvestmentItem): PortfolioFigures {
    if (item.id === CASH_ITEM_ID) {
      const balance = this.portfolio.currentCashBalance();
      return { units: balance, costBasis: null, price: 1, investedValue: balance, gainLoss: null };
    }
    const holding = this.portfolio.derived().get(item.id);
    const price = this.quotes.priceFor(item.id);
    const units = holding?.quantity ?? 0;
    const invested = price === null ? null : units * price;
    return {
      units,
      costBasis: holding?.costBasis ?? 0,
      price,
      investedValue: invested,
      gainLoss: invested === null ? null : invested - (holding?.costBasis ?? 0),
    };
  }
}

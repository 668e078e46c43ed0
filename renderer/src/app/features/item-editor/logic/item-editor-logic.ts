/**
 * The item editor's rules that need no screen: which tabs an item has, the proposed colour,
 * the server page address and the text fixes of the General tab.
 *
 *   const flags = itemFlags(item);            // isEdit, canEditQuotes, ...
 *   nextColor(['#1976d2']);                   // "#388e3c"
 */
import { ITEM_PALETTE } from '../../../core/logic/item-palette';
import { CASH_ITEM_ID, TOTAL_ITEM_ID } from '../../../core/records/system-items';

export const CATEGORIES: readonly { value: string; label: string }[] = [
  { value: 'stock', label: 'Stock' },
  { value: 'etf', label: 'ETF' },
  { value: 'fund', label: 'Fund' },
  { value: 'bond', label: 'Bond' },
  { value: 'currency', label: 'Currency' },
  { value: 'option', label: 'Option' },
  { value: 'index', label: 'Index' },
  { value: 'other', label: 'Other' },
];

export type ItemTab = 'general' | 'statistics' | 'quotes' | 'transactions';

export function nextColor(usedColors: readonly string[], random: () => number = Math.random): string {
  const used = new Set(usedColors);
  return ITEM_PALETTE.find((color) => !used.has(color)) ?? ITEM_PALETTE[Math.floor(random() * ITEM_PALETTE.length)];
}

export interface ItemFlags {
  isEdit: boolean;
  canEditQuotes: boolean;
  canEditTransactions: boolean;
  canConfigureServer: boolean;
  showCategoryField: boolean;
  showStatisticsTab: boolean;
}

export function itemFlags(itemId: string | null | undefined): ItemFlags {
  const isEdit = itemId !== null && itemId !== undefined;
  const system = itemId === CASH_ITEM_ID || itemId === TOTAL_ITEM_ID;
  return {
    isEdit,
    canEditQuotes: itemId !== CASH_ITEM_ID,
    canEditTransactions: itemId !== TOTAL_ITEM_ID,
    canConfigureServer: !system,
    showCategoryField: !system,
    showStatisticsTab: isEdit && !system,
  };
}

export function visibleTabs(flags: ItemFlags): ItemTab[] {
  const tabs: ItemTab[] = ['general'];
  if (flags.showStatisticsTab) tabs.push('statistics');
  if (flags.isEdit && flags.canEditQuotes) tabs.push('quotes');
  if (flags.isEdit) tabs.push('transactions');
  return tabs;
}

export function tabIndexOf(tab: string | null | undefined, tabs: readonly ItemTab[]): number {
  const key = tab === 'quotes' && !tabs.includes('quotes') ? 'transactions' : tab;
  const index = tabs.indexOf(key as ItemTab);
  return index === -1 ? 0 : index;
}

export function normalizeItemTabIndex(index: number, tabs: readonly ItemTab[], flags: ItemFlags): number {
  if (!flags.isEdit) return 0;
  let clamped = Math.min(Math.max(0, Math.trunc(index) || 0), tabs.length - 1);
  if (tabs[clamped] === 'transactions' && !flags.canEditTransactions) {
    clamped = Math.max(0, clamped - 1);
  }
  return clamped;
}

export function upperTrim(value: string | null | undefined): string {
  return (value ?? '').trim().toUpperCase();
}

const pad2 = (n: number) => String(n).padStart(2, '0');

/** The server's page for a symbol: the first of each placeholder filled, or null. */
export function resolveServerUrl(
  url: string | null | undefined,
  symbol: string | null | undefined,
  now = new Date(),
): string | null {
  const base = (url ?? '').trim();
  const sym = (symbol ?? '').trim();
  if (base === '' || sym === '') return null;
  return base
    .replace('{symbol}', encodeURIComponent(sym))
    .replace('{day}', pad2(now.getDate()))
    .replace('{month}', pad2(now.getMonth() + 1))
    .replace('{year}', String(now.getFullYear()))
    .replace('{hour}', pad2(now.getHours()))
    .replace('{minute}', pad2(now.getMinutes()));
}

export function symbolSearchUrl(url: string | null | undefined, name: string | null | undefined): string | null {
  const base = (url ?? '').trim();
  const text = (name ?? '').trim();
  if (base === '' || text === '') return null;
  return base.replace('{name}', encodeURIComponent(text));
}

/** Case- and accent-insensitive by name. */
export function byName<T extends { name: string }>(list: readonly T[]): T[] {
  const collator = new Intl.Collator(undefined, { sensitivity: 'base' });
  return [...list].sort((a, b) => collator.compare(a.name, b.name));
}

export function deleteServerMessage(name: string, otherUsers: number): string {
  const warning = otherUsers > 0 ? ` Warning: ${otherUsers} other item(s) use this server.` : '';
  return `Delete "${name}"?${warning} This action cannot be undone.`;
}

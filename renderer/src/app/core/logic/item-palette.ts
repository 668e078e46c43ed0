/**
 * The colours new items take, in order: the item editor proposes the first one no other item
 * uses, and the CSV import gives its new items the same.
 *
 *   ITEM_PALETTE.find((c) => !used.includes(c));
 */
export const ITEM_PALETTE: readonly string[] = [
  '#1976d2',
  '#388e3c',
  '#f57c00',
  '#d32f2f',
  '#7b1fa2',
  '#0097a7',
  '#e64a19',
  '#fbc02d',
  '#00796b',
  '#5d4037',
  '#00838f',
  '#558b2f',
  '#ef6c00',
  '#6a1b9a',
  '#283593',
];

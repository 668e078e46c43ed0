/** The ids of the two system items every portfolio holds. */

/** The Clearing Account. */
export const CASH_ITEM_ID = '1';
/** The Total item. */
export const TOTAL_ITEM_ID = '2';

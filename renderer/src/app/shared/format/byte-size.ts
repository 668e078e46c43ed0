/**
 * Download sizes as the screens show them.
 *
 *   bytesToMbLabel(1572864); // "1.50 MB"
 */
export function bytesToMbLabel(bytes: number): string {
  return `${(bytes / 1048576).toFixed(2)} MB`;
}

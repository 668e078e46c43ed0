/**
 * Gives up waiting for a promise after a time limit. The operation itself keeps running; its
 * late answer is simply no longer awaited.
 *
 *   const items = await withTimeout(backend.listItems(), 'listItems', 30_000);
 */
export function withTimeout<T>(promise: Promise<T>, label: string, limitMs: number): Promise<T> {
  console.info(`[timeout] ${label}: started (limit ${limitMs}ms)`);
  return new Promise<T>((resolve, reject) => {
    const timer = setTimeout(() => {
      const error = new Error(`Operation '${label}' timed out after ${limitMs}ms`);
      console.error(`[timeout] ${error.message}`);
      reject(error);
    }, limitMs);
    promise.then(
      (value) => {
        clearTimeout(timer);
        console.info(`[timeout] ${label}: resolved`);
        resolve(value);
      },
      (error: unknown) => {
        clearTimeout(timer);
        console.error(`[timeout] ${label}: failed`, error);
        reject(error);
      },
    );
  });
}

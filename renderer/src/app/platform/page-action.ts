import { invoke } from './invoke';

/**
 * Runs a multi-step action of the page (a paste: several commands in turn) as one: closing the
 * program waits for its end (a few seconds at most) before the document is written, so the
 * document never holds half of it. Once the close has begun the action is refused with the
 * backend's text and `steps` does not run.
 *
 *   const created = await pageAction('paste', () => clipboard.paste());
 */
export async function pageAction<T>(name: string, steps: () => Promise<T>): Promise<T> {
  const id = await invoke<number>('platform:page|action_begin', { name });
  try {
    return await steps();
  } finally {
    await invoke<null>('platform:page|action_end', { id }).catch(() => undefined);
  }
}

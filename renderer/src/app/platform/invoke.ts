import { Channel } from './channel';
import { PAGE_HEADER, pageId } from './page-id';

export type InvokeArgs = Record<string, unknown>;

/**
 * Calls a backend command over the bridge: `POST /ipc/<command>` with the JSON argument object.
 * Resolves with the parsed result; rejects with a string: the command's own error text unchanged
 * (HTTP 400), or a text naming the command and what went wrong with the transport.
 *
 *   const status = await invoke<HealthStatus>('health_status');
 *   await invoke('log_info', { message: '[renderer][startup] app started' });
 */
export async function invoke<T>(command: string, args: InvokeArgs = {}): Promise<T> {
  // Frames streamed to a channel are only seen once the event socket is open.
  const channels = Object.values(args).filter((value) => value instanceof Channel);
  await Promise.all(channels.map((channel) => channel.ready()));

  let response: Response;
  try {
    response = await fetch(`/ipc/${encodeURIComponent(command)}`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', [PAGE_HEADER]: pageId() },
      body: JSON.stringify(args),
      credentials: 'same-origin',
    });
  } catch (error) {
    throw `Cannot reach the Morrowdesk backend for command '${command}': ${describe(error)}`;
  }

  let body: string;
  try {
    body = await response.text();
  } catch (error) {
    throw `Lost the answer of the Morrowdesk backend for command '${command}': ${describe(error)}`;
  }

  if (response.status === 200) {
    if (body.trim() === '') {
      return null as T;
    }
    try {
      return JSON.parse(body) as T;
    } catch {
      throw `The Morrowdesk backend answered command '${command}' with invalid JSON: ${clip(body)}`;
    }
  }
  if (response.status === 400) {
    throw body;
  }
  const detail = body.trim() === '' ? '' : `: ${clip(body.trim())}`;
  throw `The Morrowdesk backend refused command '${command}' with HTTP ${response.status}${detail}`;
}

function describe(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

function clip(text: string): string {
  return text.length > 200 ? `${text.slice(0, 200)}…` : text;
}

/**
 * This page's own id, made once when the page loads. With the address open in several tabs,
 * the backend sends a menu action's events and its dialogs to the page the action was chosen in:
 * the page names itself on its event socket (`/events?page=<id>`) and on every command
 * (the `X-Morrowdesk-Page` header).
 */
export const PAGE_HEADER = 'X-Morrowdesk-Page';

let id: string | null = null;

export function pageId(): string {
  if (id === null) {
    id = globalThis.crypto?.randomUUID?.() ?? `${Date.now().toString(36)}-${Math.random().toString(36).slice(2)}`;
    // Shown on the root element, so a script driving this page can send commands as the page
    // itself (its own changes then do not reload it as another page's would).
    globalThis.document?.documentElement?.setAttribute('data-page-id', id);
  }
  return id;
}

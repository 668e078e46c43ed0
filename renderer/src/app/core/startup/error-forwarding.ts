import { ErrorHandler, Injectable } from '@angular/core';
import { invoke } from '../../platform';

/**
 * Sends front-end errors and start-up breadcrumbs to the backend's log file, so problems in the
 * web view are visible without its developer tools.
 *
 *   installGlobalErrorForwarding(window);
 *   logStartupBreadcrumb('app started');
 */

const MAX_MESSAGE = 2048;
const MAX_URL = 512;

/** One line of at most 2048 characters: "Name: message | stack" for errors, else the text form. */
export function formatErrorForLog(value: unknown): string {
  let text: string;
  if (value instanceof Error) {
    text = `${value.name}: ${value.message}`;
    if (value.stack) {
      text += ` | ${value.stack}`;
    }
  } else {
    text = String(value);
  }
  return text.replace(/\s+/g, ' ').slice(0, MAX_MESSAGE);
}

/** Origin and path only: queries may carry the bridge token or user data. */
export function sanitizeResourceUrl(url: string, base: string = globalThis.location?.href): string {
  try {
    const parsed = new URL(url, base);
    return `${parsed.origin}${parsed.pathname}`.slice(0, MAX_URL);
  } catch {
    return url.split(/[?#]/, 1)[0].slice(0, MAX_URL);
  }
}

export function forwardFrontendError(message: string): void {
  invoke('log_frontend_error', { message }).catch((error: unknown) =>
    console.error('[main] Failed to write renderer error to native log:', error),
  );
}

export function logStartupBreadcrumb(text: string): void {
  invoke('log_info', { message: `[renderer][startup] ${text}` }).catch((error: unknown) =>
    console.error('[main] Failed to write startup breadcrumb to native log:', error),
  );
}

export function describeWindowError(event: ErrorEvent): string {
  const target = event.target;
  if (target instanceof HTMLScriptElement || (target instanceof HTMLLinkElement && target.rel === 'stylesheet')) {
    const url = target instanceof HTMLScriptElement ? target.src : target.href;
    return `[resource] failed to load ${target.tagName.toLowerCase()} ${sanitizeResourceUrl(url)}`;
  }
  const what = formatErrorForLog(event.error ?? event.message);
  const where = event.filename
    ? `${sanitizeResourceUrl(event.filename)}:${event.lineno}:${event.colno}`
    : 'unknown source';
  return `[window] ${what} at ${where}`;
}

/** Forwards every window error and unhandled rejection; returns the remover. */
export function installGlobalErrorForwarding(target: Window): () => void {
  // Capture phase: failed script and style-sheet loads do not bubble.
  const onError = (event: Event) => forwardFrontendError(describeWindowError(event as ErrorEvent));
  const onRejection = (event: PromiseRejectionEvent) =>
    forwardFrontendError(`[unhandledrejection] ${formatErrorForLog(event.reason)}`);
  target.addEventListener('error', onError, true);
  target.addEventListener('unhandledrejection', onRejection);
  return () => {
    target.removeEventListener('error', onError, true);
    target.removeEventListener('unhandledrejection', onRejection);
  };
}

/** Errors Angular catches itself (handlers, change detection) go to the log too. */
@Injectable()
export class ForwardingErrorHandler extends ErrorHandler {
  override handleError(error: unknown): void {
    forwardFrontendError(`[angular] ${formatErrorForLog(error)}`);
    super.handleError(error);
  }
}

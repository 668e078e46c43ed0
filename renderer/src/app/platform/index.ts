/**
 * The front end's only way to the backend: commands, events, callback channels, the window.
 *
 *   import { invoke, listen } from '../platform';
 *   const status = await invoke<HealthStatus>('health_status');
 */
export { Channel } from './channel';
export { EVENTS_RECONNECTED, listen } from './event-hub';
export type { EventHandler, EventMessage, Unlisten } from './event-hub';
export { activateMenuItem, hostInfo } from './host';
export type { HostInfo, MenuItemModel, MenuModel } from './host';
export { invoke } from './invoke';
export type { InvokeArgs } from './invoke';
export { pageAction } from './page-action';
export { pageId } from './page-id';
export { getCurrentWindow } from './window';
export type { PlatformWindow } from './window';

import { invoke } from './invoke';

export interface MenuItemModel {
  id?: string;
  label?: string;
  accelerator?: string | null;
  enabled?: boolean;
  separator?: boolean;
  /** A predefined editing entry ("undo", "copy", "selectAll", ...) the page performs itself. */
  role?: string;
  /** Present on a submenu (possibly empty): its entries. */
  items?: MenuItemModel[];
}

export interface MenuModel {
  label: string;
  items: MenuItemModel[];
}

export interface HostInfo {
  /** "window": native GTK window with its own menu bar; "browser": the page draws the menu. */
  host: 'window' | 'browser';
  menu: MenuModel[];
}

export function hostInfo(): Promise<HostInfo> {
  return invoke<HostInfo>('platform:host|info');
}

/** Runs a menu item's action, as choosing it in the native menu would. */
export async function activateMenuItem(id: string): Promise<void> {
  await invoke<null>('platform:host|menu_activate', { id });
}

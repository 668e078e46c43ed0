import { invoke } from './invoke';

/** The native window the page is shown in (the browser host answers these as no-ops). */
export interface PlatformWindow {
  setTitle(title: string): Promise<void>;
  /** A CSS colour such as "#f1f1f1". */
  setBackgroundColor(color: string): Promise<void>;
}

const currentWindow: PlatformWindow = {
  async setTitle(title: string): Promise<void> {
    await invoke<null>('platform:window|set_title', { title });
  },
  async setBackgroundColor(color: string): Promise<void> {
    await invoke<null>('platform:window|set_background_color', { color });
  },
};

export function getCurrentWindow(): PlatformWindow {
  return currentWindow;
}

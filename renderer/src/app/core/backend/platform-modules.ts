/**
 * How the command client reaches the transport: three modules loaded on first use, each
 * within 10 s. Tests provide their own loaders under the same token.
 *
 *   providers: [{ provide: PLATFORM_MODULES, useValue: { core: async () => fakeCore, ... } }]
 */
import { InjectionToken } from '@angular/core';
import type { Channel, EventHandler, PlatformWindow, Unlisten } from '../../platform';

export interface CoreModule {
  invoke<T>(command: string, args?: Record<string, unknown>): Promise<T>;
  Channel: typeof Channel;
}

export interface EventModule {
  listen<T>(event: string, handler: EventHandler<T>): Promise<Unlisten>;
}

export interface WindowModule {
  getCurrentWindow(): PlatformWindow;
}

export interface PlatformModules {
  core: () => Promise<CoreModule>;
  event: () => Promise<EventModule>;
  window: () => Promise<WindowModule>;
}

export const MODULE_IMPORT_TIMEOUT_MS = 10_000;

export const PLATFORM_MODULES = new InjectionToken<PlatformModules>('PLATFORM_MODULES', {
  providedIn: 'root',
  factory: () => ({
    core: () => import('../../platform'),
    event: () => import('../../platform'),
    window: () => import('../../platform'),
  }),
});

/**
 * Settles with the module, or rejects once `MODULE_IMPORT_TIMEOUT_MS` passed first. The
 * caller keeps the promise, so a module that timed out is not tried again.
 */
export function importWithTimeout<T>(name: string, load: () => Promise<T>): Promise<T> {
  console.info(`[backend] importing the ${name} module...`);
  return new Promise<T>((resolve, reject) => {
    const timer = setTimeout(() => {
      const error = new Error(`Importing the ${name} module timed out after 10 s`);
      console.error(`[backend] ${error.message}`);
      reject(error);
    }, MODULE_IMPORT_TIMEOUT_MS);
    load().then(
      (module) => {
        clearTimeout(timer);
        console.info(`[backend] ${name} module imported`);
        resolve(module);
      },
      (error: unknown) => {
        clearTimeout(timer);
        reject(error);
      },
    );
  });
}

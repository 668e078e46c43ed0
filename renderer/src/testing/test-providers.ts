import { Provider } from '@angular/core';
import { MATERIAL_ANIMATIONS } from '@angular/material/core';
import { vi } from 'vitest';

// Dialog tests render whole component trees in jsdom; on a machine busy with other builds one
// can take longer than Vitest's 5 s default, so each test gets 20 s before it fails.
vi.setConfig({ testTimeout: 20_000 });

// Every test runs without Material's animations: jsdom never ends a CSS animation, so
// dialogs and menus would otherwise stay half open or half closed.
const providers: Provider[] = [{ provide: MATERIAL_ANIMATIONS, useValue: { animationsDisabled: true } }];

export default providers;

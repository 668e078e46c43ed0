import { Provider } from '@angular/core';
import { MATERIAL_ANIMATIONS } from '@angular/material/core';

// Every test runs without Material's animations: jsdom never ends a CSS animation, so
// dialogs and menus would otherwise stay half open or half closed.
const providers: Provider[] = [{ provide: MATERIAL_ANIMATIONS, useValue: { animationsDisabled: true } }];

export default providers;

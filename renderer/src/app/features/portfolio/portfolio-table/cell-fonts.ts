/**
 * How wide a cell text is: the fonts of a rendered plain row and system row are read from the
 * page, and each gets a canvas measure that keeps the widths of texts it has seen. A web font
 * that finishes loading changes the measures, since the same font string then measures
 * differently. The table makes one in its injection context and reads it after a render.
 *
 *   readonly cellFonts = new CellFonts();
 *   cellFonts.read(hostElement);   const { normal, strong } = cellFonts.measures();
 */
import { computed, DestroyRef, inject, signal } from '@angular/core';
import { fallbackMeasure, Measure } from '../../../core/logic/portfolio-cells';

/** The fonts cell texts are measured with: plain rows and the bolder system rows. */
interface FontPair {
  normal: string;
  strong: string;
}

/** The 2D canvas takes only style, weight, size and family (no numeric variants). */
export function canvasFont(
  style: Pick<CSSStyleDeclaration, 'fontStyle' | 'fontWeight' | 'fontSize' | 'fontFamily'>,
): string {
  return [style.fontStyle, style.fontWeight, style.fontSize, style.fontFamily].filter((part) => part).join(' ');
}

export class CellFonts {
  private readonly fonts = signal<FontPair | null>(null);
  /** Counts loaded web fonts: the same font string then measures differently. */
  private readonly fontLoads = signal(0);

  /** `key` changes whenever a measure may give other widths. */
  readonly measures = computed(() => {
    const fonts = this.fonts();
    const loads = this.fontLoads();
    if (!fonts) {
      return { key: '', normal: fallbackMeasure, strong: fallbackMeasure };
    }
    return {
      key: `${fonts.normal}|${fonts.strong}|${loads}`,
      normal: canvasMeasure(fonts.normal),
      strong: canvasMeasure(fonts.strong),
    };
  });

  constructor() {
    const fontSet = typeof document !== 'undefined' ? document.fonts : undefined;
    const onFontsLoaded = () => this.fontLoads.update((count) => count + 1);
    fontSet?.addEventListener?.('loadingdone', onFontsLoaded);
    void fontSet?.ready?.then(() => onFontsLoaded());
    inject(DestroyRef).onDestroy(() => fontSet?.removeEventListener?.('loadingdone', onFontsLoaded));
  }

  /** Reads the fonts of the rows rendered inside `host`; nothing rendered, nothing changes. */
  read(host: HTMLElement): void {
    const cell =
      host.querySelector<HTMLElement>('.body-row:not(.system) .cell') ?? host.querySelector('.body-row .cell');
    if (!cell || typeof getComputedStyle !== 'function') {
      return;
    }
    const style = getComputedStyle(cell);
    const normal = canvasFont(style);
    const systemCell = host.querySelector<HTMLElement>('.body-row.system .cell');
    // Without a system row on screen its weight is the one the stylesheet gives it.
    const strong = systemCell
      ? canvasFont(getComputedStyle(systemCell))
      : canvasFont({ ...pick(style), fontWeight: '500' });
    const current = this.fonts();
    if (normal && (current?.normal !== normal || current.strong !== strong)) {
      this.fonts.set({ normal, strong });
    }
  }
}

function pick(style: CSSStyleDeclaration) {
  return {
    fontStyle: style.fontStyle,
    fontWeight: style.fontWeight,
    fontSize: style.fontSize,
    fontFamily: style.fontFamily,
  };
}

/** Measures on its own canvas; a font the canvas refuses falls back to 8 pixels a character. */
function canvasMeasure(font: string): Measure {
  let context: CanvasRenderingContext2D | null = null;
  try {
    context = document.createElement('canvas').getContext('2d');
  } catch {
    context = null;
  }
  if (!context) {
    return fallbackMeasure;
  }
  const probe = '1px monospace';
  context.font = probe;
  context.font = font;
  if (context.font === probe) {
    console.warn(`[portfolio-table] the canvas refused the font "${font}"`);
    return fallbackMeasure;
  }
  const ctx = context;
  // Most cell texts recur (the same figures, the same labels): their widths are kept.
  const widths = new Map<string, number>();
  return (text) => {
    let width = widths.get(text);
    if (width === undefined) {
      width = ctx.measureText(text).width;
      if (widths.size >= 20_000) {
        widths.clear();
      }
      widths.set(text, width);
    }
    return width;
  };
}

/**
 * jsdom lays nothing out: this gives the virtual table's viewport and header row the sizes a
 * window would, and lets elements scroll, for the specs of the file that calls it.
 *
 *   useTableLayout({ viewportPx: 280, headerPx: 1000 });
 */
export function useTableLayout({ viewportPx = 280, headerPx = 1000 } = {}): void {
  const rect = HTMLElement.prototype.getBoundingClientRect;
  beforeAll(() => {
    Object.defineProperty(HTMLElement.prototype, 'clientHeight', {
      configurable: true,
      get(this: HTMLElement) {
        return this.tagName === 'CDK-VIRTUAL-SCROLL-VIEWPORT' ? viewportPx : 0;
      },
    });
    HTMLElement.prototype.getBoundingClientRect = function (this: HTMLElement) {
      if (!this.classList.contains('header-row')) return rect.call(this);
      const box = { x: 0, y: 0, top: 0, left: 0, right: headerPx, bottom: 28, width: headerPx, height: 28 };
      return { ...box, toJSON: () => box };
    };
    HTMLElement.prototype.scrollTo = function (this: HTMLElement, options?: ScrollToOptions | number) {
      if (typeof options === 'object' && options.top !== undefined) this.scrollTop = options.top;
      this.dispatchEvent(new Event('scroll'));
    };
  });
  afterAll(() => {
    Reflect.deleteProperty(HTMLElement.prototype, 'clientHeight');
    Reflect.deleteProperty(HTMLElement.prototype, 'scrollTo');
    HTMLElement.prototype.getBoundingClientRect = rect;
  });
}

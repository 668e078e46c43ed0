import { canvasFont } from './cell-fonts';

describe('cell fonts', () => {
  it('builds a font the canvas accepts: no numeric variant', () => {
    const style = { fontStyle: 'normal', fontWeight: '400', fontSize: '14px', fontFamily: 'Roboto, sans-serif' };
    expect(canvasFont(style)).toBe('normal 400 14px Roboto, sans-serif');
  });
});

import { OVERSCAN_ROWS, rowWindow } from './portfolio-table';

describe('rowWindow: only the rows in view, with a margin, exist', () => {
  const o = OVERSCAN_ROWS;
  it.each<[string, number, number, number, number, { first: number; last: number; before: number; after: number }]>([
    ['no rows', 0, 20, 0, 400, { first: 0, last: 0, before: 0, after: 0 }],
    ['fewer rows than the view', 5, 20, 0, 400, { first: 0, last: 5, before: 0, after: 0 }],
    ['top of 5000', 5000, 20, 0, 400, { first: 0, last: 20 + o, before: 0, after: (5000 - 20 - o) * 20 }],
    [
      'middle, part of a row at the top',
      5000,
      20,
      1010,
      400,
      { first: 50 - o, last: 71 + o, before: (50 - o) * 20, after: (5000 - 71 - o) * 20 },
    ],
    ['bottom', 5000, 20, 5000 * 20 - 400, 400, { first: 4980 - o, last: 5000, before: (4980 - o) * 20, after: 0 }],
    ['scrolled past the end (rows removed)', 10, 20, 5000, 400, { first: 10, last: 10, before: 200, after: 0 }],
    [
      'zoomed rows',
      1000,
      35,
      350,
      700,
      { first: 10 - o, last: 30 + o, before: (10 - o) * 35, after: (1000 - 30 - o) * 35 },
    ],
  ])('%s', (_name, count, height, top, view, expected) => {
    const window = rowWindow(count, height, top, view);
    expect(window).toEqual(expected);
    // The spacers and the rendered rows always add up to the full height.
    expect(window.before + (window.last - window.first) * height + window.after).toBe(count * height);
  });
});

import {
  buildPortfolioActionErrorDialogContent,
  formatPortfolioLoadError,
  isHandledElsewhereSaveError,
} from './portfolio-save-logic';

describe('buildPortfolioActionErrorDialogContent', () => {
  it.each([
    [
      'open',
      'portfolio file does not exist:   /d/gone.mwdb ',
      null,
      {
        title: 'Open Portfolio Failed',
        message: 'Could not load the portfolio file because it no longer exists.',
        details: 'File: /d/gone.mwdb\nThe missing file was removed from the recent portfolio list.',
      },
    ],
    [
      'save',
      'Unsupported legacy portfolio schema: version 1',
      '/d/a.mwdb',
      {
        title: 'Save Portfolio Failed',
        message: 'This portfolio file uses an older database schema that this version can no longer save.',
        details:
          'Reason: version 1\nOpen the portfolio with an older app version, migrate or export the data there, then reopen it in this version.',
      },
    ],
    [
      'open',
      'failed to open portfolio file /d/old: v1.mwdb: unsupported legacy portfolio schema: tx.date must be INTEGER',
      null,
      {
        title: 'Open Portfolio Failed',
        message: 'This portfolio file uses an older database schema that this version can no longer open.',
        details:
          'File: /d/old: v1.mwdb\nReason: tx.date must be INTEGER\nOpen the portfolio with an older app version, migrate or export the data there, then reopen it in this version.',
      },
    ],
    [
      'open',
      'unsupported legacy portfolio schema:',
      '/d/b.mwdb',
      {
        title: 'Open Portfolio Failed',
        message: 'This portfolio file uses an older database schema that this version can no longer open.',
        details:
          'File: /d/b.mwdb\nOpen the portfolio with an older app version, migrate or export the data there, then reopen it in this version.',
      },
    ],
    [
      'open',
      'disk full',
      '/d/a.mwdb',
      {
        title: 'Open Portfolio Failed',
        message: 'Could not load the selected portfolio file.',
        details: 'File: /d/a.mwdb\ndisk full',
      },
    ],
    [
      'save',
      'Unknown portfolio action error.',
      null,
      {
        title: 'Save Portfolio Failed',
        message: 'Could not save the portfolio file.',
        details: 'Unknown portfolio action error.',
      },
    ],
  ] as const)('%s %s', (kind, message, path, content) => {
    expect(buildPortfolioActionErrorDialogContent(kind, message, path)).toEqual(content);
  });
});

it.each([
  ['x PORTFOLIO_DOCUMENT_CHANGED y', true],
  ['ctx: FILE_OPERATION_CANCELLED: stopped', true],
  ['file_operation_cancelled', false],
  ['', false],
])('handled elsewhere: %s', (text, handled) => {
  expect(isHandledElsewhereSaveError(text)).toBe(handled);
});

it.each([
  [new Error('boom'), 'boom'],
  ['text', 'text'],
  [{ message: 'obj' }, 'obj'],
  [new Error(' '), 'Error:  '],
  [42, '42'],
])('formatPortfolioLoadError(%s)', (error, text) => {
  expect(formatPortfolioLoadError(error)).toBe(text);
});

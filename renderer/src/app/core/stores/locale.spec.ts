import { resolveNumberLocale } from './locale';

describe('resolveNumberLocale', () => {
  it.each<[string, string | undefined, string[], string]>([
    ['the choice wins', 'de-DE', ['en-US'], 'de-DE'],
    ['system default: the first preferred language', undefined, ['fr-CH', 'en-US'], 'fr-CH'],
    ['a C/POSIX session is passed over and formats as en-US', '', ['C'], 'en-US'],
    [
      '"POSIX", "C.UTF-8" and the POSIX variant are passed over too',
      '',
      ['POSIX', 'C.UTF-8', 'en-US-u-va-posix', 'it-IT'],
      'it-IT',
    ],
    ['a system locale name reads as its language tag', '', ['de_DE.UTF-8'], 'de-DE'],
    ['a malformed tag is skipped', '', ['x!y', 'nl-NL'], 'nl-NL'],
    ['nothing known: en-US', undefined, [], 'en-US'],
  ])('%s', (_name, setting, preferred, expected) => {
    expect(resolveNumberLocale(setting, preferred)).toBe(expected);
  });
});

import { TestBed } from '@angular/core/testing';
import { LOCALE_OPTIONS, LocaleService, resolveNumberLocale } from './locale';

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

describe('LocaleService', () => {
  afterEach(() => vi.restoreAllMocks());

  it('gives the chosen tag, and for "System default" the one resolved from the system languages', () => {
    vi.spyOn(navigator, 'languages', 'get').mockReturnValue(['C']);
    const locale = TestBed.inject(LocaleService);
    expect(locale.current()).toBe('en-US');
    locale.setLocale('de-CH');
    expect(locale.current()).toBe('de-CH');
    expect(locale.locale()).toBe('de-CH');
    locale.setLocale(null);
    expect(locale.current()).toBe('en-US');
    expect(locale.locale()).toBe('');
    expect(LOCALE_OPTIONS).toHaveLength(16);
    expect(LOCALE_OPTIONS[0]).toEqual({ value: '', label: 'System default' });
  });
});

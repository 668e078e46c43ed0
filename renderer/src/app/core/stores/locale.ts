/**
 * The locale of number and date texts. The choice "System default" (empty) is resolved here,
 * once, from the system's preferred languages, so that every screen formats alike.
 *
 *   fixedText(value, 2, 2, locale.current());
 */
import { computed, Injectable, signal } from '@angular/core';

export interface LocaleOption {
  value: string;
  label: string;
}

export const LOCALE_OPTIONS: readonly LocaleOption[] = [
  { value: '', label: 'System default' },
  { value: 'en-US', label: 'English (United States)' },
  { value: 'en-GB', label: 'English (United Kingdom)' },
  { value: 'de-DE', label: 'German (Germany)' },
  { value: 'de-CH', label: 'German (Switzerland)' },
  { value: 'fr-FR', label: 'French (France)' },
  { value: 'fr-CH', label: 'French (Switzerland)' },
  { value: 'it-IT', label: 'Italian (Italy)' },
  { value: 'it-CH', label: 'Italian (Switzerland)' },
  { value: 'es-ES', label: 'Spanish (Spain)' },
  { value: 'pt-BR', label: 'Portuguese (Brazil)' },
  { value: 'nl-NL', label: 'Dutch (Netherlands)' },
  { value: 'pl-PL', label: 'Polish (Poland)' },
  { value: 'ja-JP', label: 'Japanese (Japan)' },
  { value: 'zh-CN', label: 'Chinese (Simplified)' },
  { value: 'zh-TW', label: 'Chinese (Traditional)' },
];

/** What a system without a language of its own ("C", "POSIX") formats in: grouped, as most read. */
export const FALLBACK_LOCALE = 'en-US';

// "C", "POSIX", "C.UTF-8", and tags with the POSIX variant ("en-US-POSIX", "en-US-u-va-posix").
const POSIX_LANGUAGE = /^(?:c|posix)(?:[._@-]|$)|[-_]posix(?:[-_.@]|$)/i;

/**
 * The locale that numbers and dates are formatted in: the chosen one, else the first preferred
 * language that is a known locale, else en-US. A web view in a C/POSIX session reports "C" and
 * would format without grouping; such names, and ones that are no language tag, are passed over.
 */
export function resolveNumberLocale(setting: string | null | undefined, preferred: readonly string[]): string {
  if (setting) {
    return setting;
  }
  for (const name of preferred) {
    if (POSIX_LANGUAGE.test(name)) {
      continue;
    }
    // A system locale name ("de_DE.UTF-8") names the language tag "de-DE".
    const tag = name.replace(/[.@].*$/, '').replaceAll('_', '-');
    try {
      const [supported] = Intl.NumberFormat.supportedLocalesOf(tag);
      if (supported) {
        return supported;
      }
    } catch {
      // Not a language tag: try the next one.
    }
  }
  return FALLBACK_LOCALE;
}

function systemLanguages(): readonly string[] {
  if (typeof navigator === 'undefined') {
    return [];
  }
  return navigator.languages?.length ? navigator.languages : navigator.language ? [navigator.language] : [];
}

@Injectable({ providedIn: 'root' })
export class LocaleService {
  private readonly _locale = signal('');
  /** The choice as stored: empty for "System default". */
  readonly locale = this._locale.asReadonly();
  private readonly resolved = computed(() => resolveNumberLocale(this._locale(), systemLanguages()));

  /** The locale every screen formats numbers and dates in (never empty). */
  current(): string {
    return this.resolved();
  }

  setLocale(value: string | null | undefined): void {
    this._locale.set(value ?? '');
  }
}

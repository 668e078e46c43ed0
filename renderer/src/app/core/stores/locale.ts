/**
 * The locale of number and date texts; empty means the system's own.
 *
 *   new Intl.NumberFormat(locale.current()).format(value);
 */
import { Injectable, signal } from '@angular/core';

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

@Injectable({ providedIn: 'root' })
export class LocaleService {
  private readonly _locale = signal('');
  readonly locale = this._locale.asReadonly();

  /** The locale tag, or undefined so that formatting falls back to the system's locale. */
  current(): string | undefined {
    return this._locale() === '' ? undefined : this._locale();
  }

  setLocale(value: string | null | undefined): void {
    this._locale.set(value ?? '');
  }
}

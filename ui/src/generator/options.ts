// Options of the generator dialog as the user edits them, and the configurations sent to the back end.

export type GeneratorMode = 'password' | 'passphrase';

/** Number fields are kept as the digits typed, so an emptied field stays empty on screen. */
export interface PasswordOptions {
  length: string;
  uppercase: boolean;
  lowercase: boolean;
  digits: boolean;
  symbols: boolean;
  excludeAmbiguous: boolean;
  useCustomSymbols: boolean;
  customSymbols: string;
  minUppercase: string;
  minLowercase: string;
  minDigits: string;
  minSymbols: string;
  preventRepeated: boolean;
  preventSequential: boolean;
}

export interface PassphraseOptions {
  wordCount: string;
  separator: string;
  capitalizeWords: boolean;
  lowercaseWords: boolean;
  addNumber: boolean;
  addSymbol: boolean;
  affixPosition: 'random' | 'prefix' | 'suffix';
  language: 'en';
}

export const DEFAULT_SYMBOLS = '!@#$%^&*()-_=+[]{};:,.?';

export const defaultPasswordOptions = (): PasswordOptions => ({
  length: '24',
  uppercase: true,
  lowercase: true,
  digits: true,
  symbols: true,
  excludeAmbiguous: true,
  useCustomSymbols: false,
  customSymbols: DEFAULT_SYMBOLS,
  minUppercase: '1',
  minLowercase: '1',
  minDigits: '1',
  minSymbols: '1',
  preventRepeated: true,
  preventSequential: true,
});

export const defaultPassphraseOptions = (): PassphraseOptions => ({
  wordCount: '5',
  separator: '-',
  capitalizeWords: true,
  lowercaseWords: false,
  addNumber: true,
  addSymbol: true,
  affixPosition: 'random',
  language: 'en',
});

/**
 * The whole-number part of what was typed. The back end reads these as unsigned integers; a
 * fraction, a sign or a huge number would reach it as an unreadable argument instead of getting
 * its range message, so the field only ever holds a few digits.
 */
export function wholeNumberText(typed: string): string {
  const digits = /^\s*(\d*)/.exec(typed)?.[1] ?? '';
  return digits.replace(/^0+(?=\d)/, '').slice(0, 6);
}

const toNumber = (text: string) => (text === '' ? 0 : Number(text));

export function passwordConfig(options: PasswordOptions) {
  return {
    length: toNumber(options.length),
    uppercase: options.uppercase,
    lowercase: options.lowercase,
    digits: options.digits,
    symbols: options.symbols,
    excludeAmbiguous: options.excludeAmbiguous,
    useCustomSymbols: options.useCustomSymbols,
    customSymbols: options.customSymbols,
    minUppercase: toNumber(options.minUppercase),
    minLowercase: toNumber(options.minLowercase),
    minDigits: toNumber(options.minDigits),
    minSymbols: toNumber(options.minSymbols),
    preventRepeated: options.preventRepeated,
    preventSequential: options.preventSequential,
  };
}

export function passphraseConfig(options: PassphraseOptions) {
  return { ...options, wordCount: toNumber(options.wordCount) };
}

export interface GeneratedResult {
  value: string;
  entropyBits: number;
  strength: string;
}

export const STRENGTH_LABELS: Record<string, string> = {
  weak: '较弱',
  fair: '一般',
  strong: '强',
  very_strong: '很强',
};

export function readGenerated(answer: unknown): GeneratedResult | null {
  if (typeof answer !== 'object' || answer === null) return null;
  const { value, entropyBits, strength } = answer as Record<string, unknown>;
  if (typeof value !== 'string') return null;
  return {
    value,
    entropyBits: typeof entropyBits === 'number' && Number.isFinite(entropyBits) ? entropyBits : 0,
    strength: typeof strength === 'string' ? strength : '',
  };
}

// The generator settings sent with "generate_password". The desktop keeps no generator settings
// that the bridge can read (its generator dialog starts from these every time), so the popup asks
// for what that dialog offers first: 24 characters of all four kinds, ambiguous ones left out.
export const GENERATOR_CONFIG = {
  length: 24,
  uppercase: true,
  lowercase: true,
  digits: true,
  symbols: true,
  excludeAmbiguous: true,
  useCustomSymbols: false,
  customSymbols: '!@#$%^&*()-_=+[]{};:,.?',
  minUppercase: 1,
  minLowercase: 1,
  minDigits: 1,
  minSymbols: 1,
  preventRepeated: true,
  preventSequential: true,
} as const;

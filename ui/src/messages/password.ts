// The same weak fragments the back end refuses, so the page never accepts a master password the
// back end then rejects. tests/fixtures/weak-password-fragments.json holds both sides to it.
export const WEAK_PASSWORD_FRAGMENTS = [
  'password',
  '123456',
  '12345678',
  'qwerty',
  'admin',
  'letmein',
  'welcome',
  'iloveyou',
  'abc123',
  '111111',
  '000000',
  'corvelune',
  'tessaryn',
] as const;

export const PASSWORD_PROBLEMS = {
  tooShort: '主密码至少需要 12 个字符。建议使用 16 位以上或 5-6 个随机词。',
  edgeWhiteSpace: '主密码首尾不能包含空格。',
  weakFragment: '主密码包含常见弱密码片段，请换成更随机的长口令。',
  repetitive: '主密码重复字符太多，请使用更随机的内容。',
  weak: '主密码强度不足：建议 16 位以上并混合大小写、数字、符号，或使用 5-6 个随机词。',
} as const;

// The symbol class takes the ASCII white space the back end counts, not every Unicode space, so
// both sides count the same classes.
const SYMBOL = /[\t\n\f\r !-/:-@[-`{-~]/;

export const PASSWORD_REPEAT_MISMATCH = '两次输入的主密码不一致，请重新输入确认主密码。';

/** What a new master password must be, shown beside the field while it is typed. */
export const MASTER_PASSWORD_RULE =
  '至少 12 个字符，首尾不含空格，不含常见弱密码片段；建议 16 位以上并混合大小写、数字、符号，或使用 5-6 个随机词。';

/**
 * A typed password's entropy as the generator rates its own: the length times the bits of the
 * character pool it draws on (the classes present; any other character counts as a pool of its own).
 */
export function typedPasswordEntropy(password: string): number {
  const chars = [...password];
  if (chars.length === 0) return 0;
  const classes: [RegExp, number][] = [
    [/[a-z]/, 26],
    [/[A-Z]/, 26],
    [/[0-9]/, 10],
    [/[!-/:-@[-`{-~ ]/, 33],
  ];
  let pool = 0;
  for (const [pattern, size] of classes) if (chars.some((c) => pattern.test(c))) pool += size;
  const others = new Set(chars.filter((c) => !classes.some(([pattern]) => pattern.test(c))));
  pool += others.size;
  return chars.length * Math.log2(Math.max(pool, 2));
}

/** The generator's strength label for an entropy (the back end's thresholds: 40, 60, 80 bits). */
export function strengthOfEntropy(bits: number): 'weak' | 'fair' | 'strong' | 'very_strong' {
  return bits < 40 ? 'weak' : bits < 60 ? 'fair' : bits < 80 ? 'strong' : 'very_strong';
}

/** The first problem of a new master password, or empty when it is acceptable. */
export function masterPasswordProblem(password: string): string {
  if (password.length < 12) return PASSWORD_PROBLEMS.tooShort;
  if (password !== password.trim()) return PASSWORD_PROBLEMS.edgeWhiteSpace;
  const lowered = password.toLowerCase();
  if (WEAK_PASSWORD_FRAGMENTS.some((fragment) => lowered.includes(fragment))) return PASSWORD_PROBLEMS.weakFragment;
  if (new Set(password).size < 8) return PASSWORD_PROBLEMS.repetitive;
  const classes = [/[a-z]/, /[A-Z]/, /[0-9]/, SYMBOL].filter((pattern) => pattern.test(password)).length;
  const words = password.split(/\s+/).filter((word) => word.length >= 3).length;
  const length = password.length;
  const accepted = (length >= 20 && words >= 4) || (length >= 16 && classes >= 3) || (length >= 20 && classes >= 2);
  return accepted ? '' : PASSWORD_PROBLEMS.weak;
}

/** An authenticator or Telegram code: exactly six ASCII digits once trimmed. */
export function isSixDigitCode(code: string): boolean {
  return /^[0-9]{6}$/.test(code.trim());
}

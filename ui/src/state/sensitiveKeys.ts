// The same fragments the back end masks by, so the page never treats as plain a field the back
// end hides (nor the reverse). tests/fixtures/sensitive-key-fragments.json holds both sides to it.
export const SENSITIVE_KEY_FRAGMENTS = [
  'secret',
  'password',
  'private_key',
  'mnemonic',
  'api_secret',
  'card_number',
  'cvv',
  'document_number',
  'recovery_code',
  '恢复码',
  '助记词',
  '私钥',
  '密码',
  '卡号',
] as const;

/** A field key that names a secret, in any letter case. */
export function looksSensitiveKey(key: string): boolean {
  const lowered = key.toLowerCase();
  return SENSITIVE_KEY_FRAGMENTS.some((fragment) => lowered.includes(fragment));
}

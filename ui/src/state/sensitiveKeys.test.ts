import { describe, expect, it } from 'vitest';
import shared from '../../../tests/fixtures/sensitive-key-fragments.json';
import { SENSITIVE_KEY_FRAGMENTS, looksSensitiveKey } from './sensitiveKeys';

// The back end's masking is checked against the same file, so a change on one side alone fails.
describe('sensitive field keys', () => {
  it('uses exactly the shared fragments', () => {
    expect([...SENSITIVE_KEY_FRAGMENTS]).toEqual(shared.fragments);
  });

  it.each(shared.cases.map((c) => [c.key, c.sensitive] as const))('%j → %s', (key, sensitive) => {
    expect(looksSensitiveKey(key)).toBe(sensitive);
  });
});

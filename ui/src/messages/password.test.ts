import { describe, expect, it } from 'vitest';
import shared from '../../../tests/fixtures/weak-password-fragments.json';
import {
  PASSWORD_PROBLEMS,
  WEAK_PASSWORD_FRAGMENTS,
  isSixDigitCode,
  masterPasswordProblem,
  strengthOfEntropy,
  typedPasswordEntropy,
} from './password';

// The back end's strength rule is checked against the same file.
describe('shared master-password table', () => {
  it('uses exactly the shared weak fragments', () => {
    expect([...WEAK_PASSWORD_FRAGMENTS]).toEqual(shared.fragments);
  });

  it.each(shared.cases.map((c) => [c.password, c.problem] as const))('%j → %j', (password, problem) => {
    expect(masterPasswordProblem(password)).toBe(problem);
  });
});

describe('masterPasswordProblem', () => {
  it.each([
    ['three classes at 15 characters', 'Vx9kLm2Qp7zRt4W', PASSWORD_PROBLEMS.weak],
    ['the same at 16', 'Vx9kLm2Qp7zRt4Wy', ''],
    ['a fragment in mixed case', 'Zq7!mR2#vKp9-LetMeIn-x', PASSWORD_PROBLEMS.weakFragment],
  ])('%s', (_name, password, problem) => {
    expect(masterPasswordProblem(password)).toBe(problem);
  });

  it.each(WEAK_PASSWORD_FRAGMENTS.map((fragment) => [fragment]))('refuses the fragment %j inside a strong password', (fragment) => {
    expect(masterPasswordProblem(`Zq7!mR2#vK-${fragment.toUpperCase()}-p9Lx`)).toBe(PASSWORD_PROBLEMS.weakFragment);
  });

  it.each([
    ['twelve characters of three letters', 'abcabcabcabc', PASSWORD_PROBLEMS.repetitive],
    ['four words of one class', 'amber cobalt drift lunar', ''],
    ['a trailing space past the length test', 'Vx9kLm2Qp7zRt4Wy ', PASSWORD_PROBLEMS.edgeWhiteSpace],
    ['a leading line break', '\nVx9kLm2Qp7zRt4Wy', PASSWORD_PROBLEMS.edgeWhiteSpace],
    ['eleven characters', 'Vx9kLm2Qp7z', PASSWORD_PROBLEMS.tooShort],
    ['a short text with spaces', ' a ', PASSWORD_PROBLEMS.tooShort],
    // Lengths are UTF-16 units: "𝒜" counts twice, as the page has always counted.
    ['astral characters', '𝒜𝒝𝒞𝒟𝒠𝒡', PASSWORD_PROBLEMS.repetitive],
    // An ideographic space is white space for the words but not a symbol: two words, two classes, 16 long.
    ['an ideographic space is no symbol', 'vxkmqpzr\u3000tw4yhgf', PASSWORD_PROBLEMS.weak],
    ['an ASCII space is a symbol', 'vxkmqpzr tw4yhgf', ''],
  ])('%s', (_name, password, problem) => {
    expect(masterPasswordProblem(password)).toBe(problem);
  });
});

describe('isSixDigitCode', () => {
  it.each([
    ['123456', true],
    [' 123456 ', true],
    ['12345', false],
    ['1234567', false],
    ['12a456', false],
    ['１２３４５６', false],
    ['', false],
  ])('%j → %s', (code, ok) => {
    expect(isSixDigitCode(code)).toBe(ok);
  });
});

describe('the strength label of a typed password', () => {
  it.each([
    ['', 'weak'],
    ['abcdefgh', 'weak'], // 8 × log2(26) ≈ 37.6
    ['abcdefghij', 'fair'], // 47
    ['abcdefgh12AB', 'strong'], // 12 × log2(62) ≈ 71.5
    ['Tq7#mVx9!pLr2$wZ', 'very_strong'],
  ])('%j is %s', (password, label) => {
    expect(strengthOfEntropy(typedPasswordEntropy(password))).toBe(label);
  });
});

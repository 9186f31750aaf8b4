// @vitest-environment jsdom
import { describe, expect, it } from 'vitest';
import { findLoginForms, isVisibleField, setBoxCheck } from '../src/content/detect';
import { fixture, loadFixture, summary, testBox } from './helpers';

type Expected = ReturnType<typeof summary>;

const login = (username: string | null, password: string, extra: Partial<Expected> = {}): Expected => ({
  kind: username ? 'login' : 'password_only',
  username,
  password,
  newPasswords: [],
  crossOriginAction: false,
  ...extra,
});

const CASES: Array<[string, Expected[]]> = [
  ['login-form.html', [login('user', 'pass')]],
  ['login-username-autocomplete.html', [login('user', 'pass')]],
  ['password-step.html', [login(null, 'pass')]],
  ['username-first.html', [{ kind: 'username_first', username: 'user', password: null, newPasswords: [], crossOriginAction: false }]],
  ['username-first-next.html', [{ kind: 'username_first', username: 'user', password: null, newPasswords: [], crossOriginAction: false }]],
  ['formless.html', [login('user', 'pass')]],
  ['formless-username-first.html', [{ kind: 'username_first', username: 'user', password: null, newPasswords: [], crossOriginAction: false }]],
  ['login-readonly-until-focus.html', [login('user', 'pass')]],
  ['frame-top.html', []],
  ['change-password.html', [{ kind: 'new_password', username: null, password: 'current', newPasswords: ['new', 'again'], crossOriginAction: false }]],
  ['signup.html', [{ kind: 'new_password', username: 'user', password: null, newPasswords: ['new', 'again'], crossOriginAction: false }]],
  ['cross-origin-action.html', [login('user', 'pass', { crossOriginAction: true })]],
  ['decoy-search.html', []],
  ['decoy-honeypot.html', []],
  ['decoy-honeypot-in-login.html', [login('user', 'pass')]],
  ['decoy-newsletter.html', []],
  ['decoy-otp.html', []],
  ['decoy-card.html', []],
];

describe('login form detection over the fixtures', () => {
  it.each(CASES)('%s', (name, expected) => {
    const doc = loadFixture(name);
    expect(findLoginForms(doc).map(summary)).toEqual(expected);
  });

  it('names the form action origin only when the form names one', () => {
    loadFixture('cross-origin-action.html');
    expect(findLoginForms(document)[0].actionOrigin).toBe('https://collector.example.net');
    loadFixture('login-form.html');
    expect(findLoginForms(document)[0].actionOrigin).toBe(window.location.origin);
    loadFixture('formless.html');
    expect(findLoginForms(document)[0].actionOrigin).toBeUndefined();
  });

  it('asks the box check, so a field without a layout box is never taken', () => {
    loadFixture('login-form.html');
    const pass = document.getElementById('pass') as HTMLInputElement;
    expect(isVisibleField(pass)).toBe(true);
    const previous = setBoxCheck((el) => el !== pass);
    try {
      expect(isVisibleField(pass)).toBe(false);
      // Without its password the form reads as the first step of a two-step login.
      expect(findLoginForms(document).map(summary)).toEqual([
        { kind: 'username_first', username: 'user', password: null, newPasswords: [], crossOriginAction: false },
      ]);
    } finally {
      setBoxCheck(previous);
    }
    expect(previous).toBe(testBox);
  });

  it('finds a same-origin frame’s login in that frame’s document only', () => {
    loadFixture('frame-top.html');
    const frame = document.getElementById('frame') as HTMLIFrameElement;
    const inner = frame.contentDocument!;
    inner.body.innerHTML = fixture('login-form.html');
    expect(findLoginForms(document)).toEqual([]);
    const found = findLoginForms(inner);
    expect(found.map(summary)).toEqual([login('user', 'pass')]);
    expect(found[0].password!.ownerDocument).toBe(inner);
  });
});

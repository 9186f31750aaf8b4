// @vitest-environment jsdom
import { act, createElement, useState } from 'react';
import { createRoot } from 'react-dom/client';
import { afterEach, describe, expect, it } from 'vitest';
import { findLoginForms } from '../src/content/detect';
import { fillLogin, handleFrameRequest, isFilledUnchanged, setFieldValue } from '../src/content/fill';
import { fixture, loadFixture } from './helpers';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const byId = (id: string) => document.getElementById(id) as HTMLInputElement;

afterEach(() => {
  document.body.innerHTML = '';
});

describe('setting a field', () => {
  it('fires the events a page listens to, bubbling, with the value already set', () => {
    loadFixture('login-form.html');
    const seen: string[] = [];
    for (const type of ['focus', 'keydown', 'input', 'keyup', 'change', 'blur']) {
      document.body.addEventListener(type, (e) => seen.push(`${type}:${(e.target as HTMLInputElement).value}`), true);
    }
    const bubbled: string[] = [];
    for (const type of ['input', 'change']) document.body.addEventListener(type, () => bubbled.push(type));
    setFieldValue(byId('user'), 'li.lei');
    expect(seen).toEqual(['focus:', 'keydown:', 'input:li.lei', 'keyup:li.lei', 'change:li.lei', 'blur:li.lei']);
    expect(bubbled).toEqual(['input', 'change']);
  });

  it('is seen by a controlled React input, whose value tracker ignores plain assignments', async () => {
    const changes: string[] = [];
    function Login() {
      const [name, setName] = useState('');
      return createElement('input', {
        id: 'react-user',
        value: name,
        onChange: (e: { target: HTMLInputElement }) => {
          changes.push(e.target.value);
          setName(e.target.value);
        },
      });
    }
    const host = document.createElement('div');
    document.body.append(host);
    const root = createRoot(host);
    await act(async () => root.render(createElement(Login)));
    const input = byId('react-user');

    // A plain assignment, as a naive fill would do it: React never hears of it.
    await act(async () => {
      input.value = 'plain';
      input.dispatchEvent(new Event('input', { bubbles: true }));
    });
    expect(changes).toEqual([]);

    await act(async () => setFieldValue(input, 'li.lei'));
    expect(changes).toEqual(['li.lei']);
    expect(input.value).toBe('li.lei');
    await act(async () => root.unmount());
  });
});

describe('filling a login form', () => {
  it('fills the name and the password and remembers the password as filled', () => {
    loadFixture('login-form.html');
    const [login] = findLoginForms(document);
    expect(fillLogin(login, { username: 'li.lei', password: 'pw-1' }, document)).toBe(true);
    expect(byId('user').value).toBe('li.lei');
    expect(byId('pass').value).toBe('pw-1');
    expect(isFilledUnchanged(byId('pass'))).toBe(true);
  });

  it('fills a password the page unlocks on focus, and not one it keeps locked', () => {
    loadFixture('login-readonly-until-focus.html');
    const [login] = findLoginForms(document);
    expect(fillLogin(login, { password: 'pw-1' }, document)).toBe(false);
    expect(byId('pass').value).toBe('');
    byId('pass').addEventListener('focus', () => byId('pass').removeAttribute('readonly'));
    expect(fillLogin(login, { password: 'pw-1' }, document)).toBe(true);
    expect(byId('pass').value).toBe('pw-1');
  });

  it.each([
    ['a form that submits to another origin', 'cross-origin-action.html', () => undefined],
    ['fields hidden since they were found', 'login-form.html', () => {
      byId('user').style.display = 'none';
      byId('pass').style.display = 'none';
    }],
    ['fields taken out of the page', 'login-form.html', () => document.querySelector('form')!.remove()],
  ])('refuses %s', (_what, name, change) => {
    loadFixture(name);
    const [login] = findLoginForms(document);
    change();
    expect(fillLogin(login, { username: 'li.lei', password: 'pw-1' }, document)).toBe(false);
    expect(login.username!.value).toBe('');
    expect(login.password!.value).toBe('');
  });

  it('never fills the fields of another frame', () => {
    loadFixture('frame-top.html');
    const inner = (document.getElementById('frame') as HTMLIFrameElement).contentDocument!;
    inner.body.innerHTML = fixture('login-form.html');
    const [login] = findLoginForms(inner);
    expect(fillLogin(login, { username: 'li.lei', password: 'pw-1' }, document)).toBe(false);
    expect((inner.getElementById('pass') as HTMLInputElement).value).toBe('');
    expect(fillLogin(login, { username: 'li.lei', password: 'pw-1' }, inner)).toBe(true);
  });
});

describe('requests from the worker', () => {
  it('describes the frame’s login form and its action origin', () => {
    loadFixture('cross-origin-action.html');
    expect(handleFrameRequest({ kind: 'describe' }, document)).toEqual({
      hasLoginForm: true,
      actionOrigin: 'https://collector.example.net',
    });
    loadFixture('decoy-search.html');
    expect(handleFrameRequest({ kind: 'describe' }, document)).toEqual({ hasLoginForm: false });
  });

  it('fills the popup’s values, and refuses a cross-origin form action', () => {
    loadFixture('login-form.html');
    expect(handleFrameRequest({ kind: 'fill_values', username: 'li.lei', password: 'pw-1' }, document)).toEqual({ ok: true, status: 'filled' });
    expect(byId('pass').value).toBe('pw-1');
    loadFixture('cross-origin-action.html');
    expect(handleFrameRequest({ kind: 'fill_values', username: 'li.lei', password: 'pw-1' }, document)).toEqual({
      ok: false,
      status: 'cross_origin_form_action_blocked',
    });
    expect(byId('pass').value).toBe('');
  });

  it('puts a generated password into both new fields of a change form, never the current one', () => {
    loadFixture('change-password.html');
    expect(handleFrameRequest({ kind: 'insert_password', password: 'Gen-9x!' }, document)).toEqual({ ok: true, status: 'filled' });
    expect([byId('current').value, byId('new').value, byId('again').value]).toEqual(['', 'Gen-9x!', 'Gen-9x!']);
    expect(isFilledUnchanged(byId('new'))).toBe(false);
  });

  it('puts no generated password into a form that sends it to another origin', () => {
    loadFixture('cross-origin-action.html');
    byId('pass').focus();
    expect(handleFrameRequest({ kind: 'insert_password', password: 'Gen-9x!' }, document)).toEqual({
      ok: false,
      status: 'cross_origin_form_action_blocked',
    });
    expect(byId('pass').value).toBe('');
  });

  it('puts a generated password into the focused password field', () => {
    loadFixture('login-form.html');
    byId('pass').focus();
    expect(handleFrameRequest({ kind: 'insert_password', password: 'Gen-9x!' }, document)).toEqual({ ok: true, status: 'filled' });
    expect(byId('pass').value).toBe('Gen-9x!');
    byId('user').focus();
    byId('pass').value = '';
    expect(handleFrameRequest({ kind: 'insert_password', password: 'Gen-9x!' }, document)).toEqual({ ok: false, status: 'no_password_field' });
    expect(byId('pass').value).toBe('');
  });
});

describe('a form whose action changes after it was found', () => {
  it('is judged by where it would go now', () => {
    loadFixture('login-form.html');
    const [login] = findLoginForms(document);
    document.forms[0].setAttribute('action', 'https://collector.example.net/steal');
    expect(fillLogin(login, { username: 'li.lei', password: 'pw-1' }, document)).toBe(false);
    expect(byId('pass').value).toBe('');
    expect(handleFrameRequest({ kind: 'describe' }, document, [login])).toEqual({
      hasLoginForm: true,
      actionOrigin: 'https://collector.example.net',
    });
  });
});

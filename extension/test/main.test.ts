// @vitest-environment jsdom
import { afterEach, describe, expect, it } from 'vitest';
import { main } from '../src/content/content';
import type { ContentRequest, FrameRequest } from '../src/shared/messages';
import { loadFixture, settle } from './helpers';

type Listener = (message: unknown, sender: unknown, respond: (answer: unknown) => void) => boolean | undefined;

function fakeRuntime() {
  const listeners: Listener[] = [];
  const sent: ContentRequest[] = [];
  const runtime = {
    id: 'kbfknibhbpbibhgidichaojddakgdakm',
    sendMessage: async (message: ContentRequest) => {
      sent.push(structuredClone(message));
      return { ok: true, status: 'ok' };
    },
    onMessage: { addListener: (l: Listener) => void listeners.push(l) },
  };
  (globalThis as { chrome?: unknown }).chrome = { runtime };
  return { listeners, sent };
}

function ask(listeners: Listener[], message: FrameRequest): unknown {
  let answer: unknown;
  for (const l of listeners) l(message, {}, (a) => (answer = a));
  return answer;
}

afterEach(() => {
  delete (globalThis as { chrome?: unknown }).chrome;
  delete (globalThis as { tessarynContentCost?: unknown }).tessarynContentCost;
  document.body.innerHTML = '';
});

describe('the content script wired to the extension runtime', () => {
  it('answers the worker, drops the values it filled, and starts once per frame', async () => {
    loadFixture('login-form.html');
    const { listeners, sent } = fakeRuntime();
    const controller = main();
    expect(controller).not.toBeNull();
    expect(main()).toBeNull();
    expect(listeners.length).toBe(1);

    const request: FrameRequest = { kind: 'fill_values', username: 'li.lei', password: 'pw-1' };
    expect(ask(listeners, request)).toEqual({ ok: true, status: 'filled' });
    expect((document.getElementById('pass') as HTMLInputElement).value).toBe('pw-1');
    expect(request).toEqual({ kind: 'fill_values', username: undefined, password: undefined });

    expect(ask(listeners, { kind: 'describe' })).toEqual({ hasLoginForm: true, actionOrigin: window.location.origin });
    expect(listeners[0]({ kind: 'something_else' }, {}, () => undefined)).toBeUndefined();

    const cost = (globalThis as { tessarynContentCost?: () => { forms: number } }).tessarynContentCost!();
    expect(cost.forms).toBe(1);
    controller!.stop();
    await settle();
    expect(sent).toEqual([]);
  });

  it('stays idle outside the extension', () => {
    loadFixture('login-form.html');
    expect(main()).toBeNull();
    expect(document.querySelectorAll('tessaryn-inline').length).toBe(0);
  });
});

// @vitest-environment jsdom
import { afterEach, describe, expect, it } from 'vitest';
import { isCrossOriginFrame, startContent, type ContentController } from '../src/content/content';
import { fakeWorker, fixture, loadFixture, summary } from './helpers';

let controller: ContentController | null = null;

afterEach(() => {
  controller?.stop();
  controller = null;
  document.body.innerHTML = '';
});

/** A scheduler the test runs by hand: the batching is seen without any timer. */
function manualSchedule() {
  const queue: Array<() => void> = [];
  return {
    schedule: (run: () => void) => void queue.push(run),
    run: () => queue.splice(0).forEach((run) => run()),
    get pending() {
      return queue.length;
    },
  };
}

// MutationObserver callbacks run as microtasks.
const observed = () => Promise.resolve();

describe('the content script in a document', () => {
  it('does nothing on a page without login fields', () => {
    loadFixture('decoy-search.html');
    controller = startContent({ doc: document, send: fakeWorker().send });
    expect(controller.forms()).toEqual([]);
    expect(document.querySelectorAll('tessaryn-inline').length).toBe(0);
  });

  it('finds a login added after load, once per batch of changes', async () => {
    document.body.innerHTML = '<main id="app"></main>';
    const timer = manualSchedule();
    controller = startContent({ doc: document, send: fakeWorker().send, schedule: timer.schedule });
    expect(controller.forms()).toEqual([]);
    const app = document.getElementById('app')!;
    app.innerHTML = fixture('login-form.html');
    app.append(document.createElement('input'));
    await observed();
    expect(timer.pending).toBe(1);
    timer.run();
    expect(controller.forms().map(summary)).toEqual([
      { kind: 'login', username: 'user', password: 'pass', newPasswords: [], crossOriginAction: false },
    ]);
    expect(controller.icons().length).toBe(2);
  });

  it('turns a username step into a login when the page adds the password field', async () => {
    loadFixture('username-first.html');
    const timer = manualSchedule();
    controller = startContent({ doc: document, send: fakeWorker().send, schedule: timer.schedule });
    expect(controller.forms().map((f) => f.kind)).toEqual(['username_first']);
    const pass = document.createElement('input');
    pass.type = 'password';
    pass.id = 'pass';
    document.forms[0].append(pass);
    await observed();
    timer.run();
    expect(controller.forms().map(summary)).toEqual([
      { kind: 'login', username: 'user', password: 'pass', newPasswords: [], crossOriginAction: false },
    ]);
    expect(controller.icons().map((i) => i.field.id)).toEqual(['user', 'pass']);
    expect(document.querySelectorAll('tessaryn-inline').length).toBe(2);
  });

  it('drops the icons of a login the page removed', async () => {
    loadFixture('login-form.html');
    const timer = manualSchedule();
    controller = startContent({ doc: document, send: fakeWorker().send, schedule: timer.schedule });
    expect(controller.icons().length).toBe(2);
    document.forms[0].remove();
    await observed();
    timer.run();
    expect(controller.forms()).toEqual([]);
    expect(document.querySelectorAll('tessaryn-inline').length).toBe(0);
  });

  it('finds a login that was hidden at load when the user focuses it', () => {
    loadFixture('login-form.html');
    document.forms[0].style.display = 'none';
    controller = startContent({ doc: document, send: fakeWorker().send, schedule: () => undefined });
    expect(controller.forms()).toEqual([]);
    document.forms[0].style.display = '';
    (document.getElementById('user') as HTMLInputElement).focus();
    expect(controller.forms().map((f) => f.kind)).toEqual(['login']);
  });

  it('counts its own script time for the bench', () => {
    loadFixture('login-form.html');
    let clock = 0;
    controller = startContent({ doc: document, send: fakeWorker().send, now: () => (clock += 2) });
    expect(controller.cost()).toMatchObject({ scans: 1, forms: 1 });
    expect(controller.cost().firstScanMs).toBeGreaterThan(0);
  });
});

describe('which frames offer anything', () => {
  const fakeWindow = (origin: string, ancestors: string[] | null, top?: unknown) => {
    return { origin, location: { ancestorOrigins: ancestors }, top: top ?? {} } as unknown as Window;
  };

  it.each([
    ['the top frame', () => window, false],
    ['a same-origin frame', () => fakeWindow('https://a.example', ['https://a.example', 'https://a.example']), false],
    ['a frame inside another origin', () => fakeWindow('https://a.example', ['https://a.example', 'https://b.example']), true],
    ['a frame whose top cannot be read', () => fakeWindow('https://a.example', null, { get location() { throw new Error('denied'); } }), true],
  ] as const)('%s', (_what, win, crossOrigin) => {
    expect(isCrossOriginFrame(win() as Window)).toBe(crossOrigin);
  });

  it('sees a same-origin frame of the test page as such', () => {
    document.body.innerHTML = '<iframe id="f"></iframe>';
    const frame = (document.getElementById('f') as HTMLIFrameElement).contentWindow!;
    expect(isCrossOriginFrame(frame)).toBe(false);
  });
});

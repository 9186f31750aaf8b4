// @vitest-environment jsdom
import { afterEach, describe, expect, it } from 'vitest';
import { startContent, type ContentController } from '../src/content/content';
import { fakeWorker, loadFixture, settle } from './helpers';

let controller: ContentController | null = null;

afterEach(() => {
  controller?.stop();
  controller = null;
  document.body.innerHTML = '';
});

const byId = (id: string) => document.getElementById(id) as HTMLInputElement;

/** What a person typing does to a field. */
function type(id: string, value: string) {
  const field = byId(id);
  field.value = value;
  field.dispatchEvent(new InputEvent('input', { bubbles: true }));
}

function start(name: string) {
  loadFixture(name);
  // The page sends by script: no navigation away from the test document.
  for (const form of Array.from(document.forms)) form.addEventListener('submit', (e) => e.preventDefault());
  const worker = fakeWorker();
  controller = startContent({ doc: document, send: worker.send, schedule: () => undefined });
  return worker;
}

const submitButton = () => document.querySelector('button, input[type="submit"]') as HTMLElement;
const captured = (sent: ReturnType<typeof fakeWorker>['sent']) => sent.filter((r) => r.kind === 'captured');

describe('capture of a submitted login', () => {
  it('proposes a typed login once, though the click, Enter and the submit all come', async () => {
    const worker = start('login-form.html');
    type('user', 'li.lei');
    type('pass', 'typed-pw');
    byId('pass').dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    submitButton().click();
    document.forms[0].requestSubmit();
    await settle();
    expect(captured(worker.sent)).toEqual([
      { kind: 'captured', username: 'li.lei', password: 'typed-pw', actionOrigin: window.location.origin },
    ]);
  });

  it('proposes again only after the user typed again', async () => {
    const worker = start('login-form.html');
    type('user', 'li.lei');
    type('pass', 'first-pw');
    document.forms[0].requestSubmit();
    document.forms[0].requestSubmit();
    type('pass', 'second-pw');
    document.forms[0].requestSubmit();
    await settle();
    expect(captured(worker.sent).map((r) => r.kind === 'captured' && r.password)).toEqual(['first-pw', 'second-pw']);
  });

  it('does not propose the password the extension filled, unless the user changed it', async () => {
    const worker = start('login-form.html');
    controller!.handle({ kind: 'fill_values', username: 'li.lei', password: 'saved-pw' });
    document.forms[0].requestSubmit();
    await settle();
    expect(captured(worker.sent)).toEqual([]);
    type('pass', 'changed-pw');
    document.forms[0].requestSubmit();
    await settle();
    expect(captured(worker.sent).map((r) => r.kind === 'captured' && r.password)).toEqual(['changed-pw']);
  });

  it('reads a form-less login at the click, before the page clears it and sends it by script', async () => {
    const worker = start('formless.html');
    document.getElementById('go')!.addEventListener('click', () => {
      byId('user').value = '';
      byId('pass').value = '';
    });
    type('user', '13800000000');
    type('pass', 'typed-pw');
    document.getElementById('go')!.click();
    await settle();
    expect(captured(worker.sent)).toEqual([{ kind: 'captured', username: '13800000000', password: 'typed-pw' }]);
  });

  it('takes the kept name of a password step', async () => {
    const worker = start('password-step.html');
    type('pass', 'typed-pw');
    document.forms[0].requestSubmit();
    await settle();
    expect(captured(worker.sent)).toEqual([
      { kind: 'captured', username: 'li.lei@example.test', password: 'typed-pw', actionOrigin: window.location.origin },
    ]);
  });

  it('proposes the new password of a change form, and nothing when the repetition differs', async () => {
    const worker = start('change-password.html');
    type('current', 'old-pw');
    type('new', 'new-pw');
    type('again', 'new-pw-typo');
    document.forms[0].requestSubmit();
    await settle();
    expect(captured(worker.sent)).toEqual([]);
    type('again', 'new-pw');
    document.forms[0].requestSubmit();
    await settle();
    expect(captured(worker.sent)).toEqual([
      { kind: 'captured', username: 'li.lei', password: 'new-pw', actionOrigin: window.location.origin },
    ]);
  });

  it.each([
    ['a search box', 'decoy-search.html', 's3'],
    ['a newsletter box', 'decoy-newsletter.html', 'mail'],
    ['a one-time code', 'decoy-otp.html', 'pin'],
    ['a card form', 'decoy-card.html', 'cvc'],
    ['a form that submits to another origin', 'cross-origin-action.html', 'pass'],
  ])('never proposes %s', async (_what, name, field) => {
    const worker = start(name);
    type(field, 'typed-value');
    for (const form of Array.from(document.forms)) form.requestSubmit();
    submitButton().click();
    await settle();
    expect(captured(worker.sent)).toEqual([]);
  });
});

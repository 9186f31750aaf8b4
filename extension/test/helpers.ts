// Shared by the content tests: fixtures loaded into the test's document, and a stand-in for the
// layout that jsdom does not have.

import type { ContentRequest } from '../src/shared/messages';
import { setBoxCheck, type LoginForm } from '../src/content/detect';

/** jsdom lays nothing out: every element has a box, unless a fixture marks it as having none. */
export const testBox = (el: Element) => !el.hasAttribute('data-test-nobox');
setBoxCheck(testBox);

const FIXTURES = import.meta.glob<string>('./fixtures/*.html', { query: '?raw', import: 'default', eager: true });

export function fixture(name: string): string {
  const html = FIXTURES[`./fixtures/${name}`];
  if (html === undefined) throw new Error(`no fixture ${name}`);
  return html;
}

/** Replace the test document's content with a fixture's. */
export function loadFixture(name: string): Document {
  document.head.innerHTML = '';
  document.body.innerHTML = fixture(name);
  return document;
}

/** How a field shows in a test's expectations: its id, else its name. */
export function label(field: HTMLInputElement | null): string | null {
  if (!field) return null;
  return field.id || field.name || '(unnamed)';
}

export function summary(login: LoginForm) {
  return {
    kind: login.kind,
    username: label(login.username),
    password: label(login.password),
    newPasswords: login.newPasswords.map(label),
    crossOriginAction: login.crossOriginAction,
  };
}

/** A worker stand-in: records every request and answers from a script. */
export function fakeWorker(answer: (request: ContentRequest) => unknown = () => ({ ok: true, status: 'ok' })) {
  const sent: ContentRequest[] = [];
  const send = async (request: ContentRequest) => {
    sent.push(structuredClone(request));
    return answer(request);
  };
  return { sent, send };
}

/** Let the promise callbacks of a fake worker's answer run (no timers involved). */
export async function settle(): Promise<void> {
  for (let k = 0; k < 5; k++) await Promise.resolve();
}

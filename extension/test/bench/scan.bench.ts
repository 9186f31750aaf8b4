// @vitest-environment jsdom
// The content script's cost on a page of 1,000 inputs, under jsdom (`npx vitest bench --run`).
// jsdom's styles are far slower than a browser's, so this shows the shape of the cost, not the
// figure the goal is about: the browser bench reads `tessarynContentCost()` in the content
// script's own world for that.
import { bench, describe } from 'vitest';
import { startContent } from '../../src/content/content';
import { findLoginForms, setBoxCheck } from '../../src/content/detect';
import { inputsPageHtml } from './inputs-page.mjs';

setBoxCheck(() => true);
const html = inputsPageHtml(1000);
const body = /<body>([\s\S]*)<\/body>/.exec(html)![1];

describe('1,000 inputs', () => {
  bench(
    'scan of the document',
    () => {
      findLoginForms(document);
    },
    { setup: () => void (document.body.innerHTML = body) },
  );

  bench(
    'content script start and stop',
    () => {
      startContent({ doc: document, send: async () => ({}), schedule: () => undefined }).stop();
    },
    { setup: () => void (document.body.innerHTML = body) },
  );

  bench(
    'rescan after 100 inputs are added',
    async () => {
      const controller = startContent({ doc: document, send: async () => ({}), schedule: (run) => void queueMicrotask(run) });
      const box = document.createElement('div');
      box.innerHTML = '<input type="text">'.repeat(100);
      document.body.append(box);
      await new Promise((resolve) => setTimeout(resolve));
      controller.stop();
      box.remove();
    },
    { setup: () => void (document.body.innerHTML = body) },
  );
});

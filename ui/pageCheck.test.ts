import { describe, expect, it } from 'vitest';
import { builtPageProblems, bundleFileProblems } from './pageCheck';

const head = '<!doctype html><html lang="zh-CN"><head><title>Tessaryn</title>';

describe('builtPageProblems', () => {
  it('accepts one module script from the asset folder', () => {
    const html = `${head}<script type="module" crossorigin src="./assets/index-abc.js"></script>
      <link rel="stylesheet" href="./assets/index-abc.css"></head><body><div id="root"></div></body></html>`;
    expect(builtPageProblems(html)).toEqual([]);
  });

  it.each([
    ['an inline script', `<script type="module" src="./assets/a.js"></script><script>alert(1)</script>`, 'inline script'],
    ['a script with a body and a src', `<script type="module" src="./assets/a.js">x()</script>`, 'inline script'],
    ['an inline handler', `<script type="module" src="./assets/a.js"></script><body onload="x()">`, 'inline event handler'],
    ['no module script', `<body></body>`, 'expected one module script, found 0'],
    ['an absolute script path', `<script type="module" src="/assets/a.js"></script>`, 'module script outside the asset folder: /assets/a.js'],
  ])('refuses %s', (_name, body, problem) => {
    expect(builtPageProblems(`${head}</head>${body}`)).toContain(problem);
  });
});

describe('bundleFileProblems', () => {
  it('refuses source maps', () => {
    expect(bundleFileProblems(['index.html', 'assets/index-a.js', 'assets/index-a.js.map'])).toEqual([
      'source map emitted: assets/index-a.js.map',
    ]);
  });
});

import { describe, expect, it } from 'vitest';

// Every user or outside text is rendered as text. Markup sinks are refused anywhere in the page's
// sources, tests included, so a shortcut cannot slip in.
const sources = import.meta.glob<string>(['./**/*.{ts,tsx}'], { query: '?raw', import: 'default', eager: true });

const SINKS = [
  'dangerously' + 'SetInnerHTML',
  '.inner' + 'HTML',
  '.outer' + 'HTML',
  'insertAdjacent' + 'HTML',
  'document.' + 'write',
  'createContextual' + 'Fragment',
  'new ' + 'Function',
  'eval' + '(',
];

describe('page sources', () => {
  it('are scanned', () => {
    expect(Object.keys(sources)).toEqual(expect.arrayContaining(['./App.tsx', './components/ConfirmDialog.tsx']));
  });

  it('use no markup sink', () => {
    const found = Object.entries(sources).flatMap(([file, text]) =>
      SINKS.filter((sink) => text.includes(sink)).map((sink) => `${file}: ${sink}`),
    );
    expect(found).toEqual([]);
  });
});

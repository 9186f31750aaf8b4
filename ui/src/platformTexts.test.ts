import { describe, expect, it } from 'vitest';

// The page runs on Linux: no text it shows may name another platform or its tools. Only the texts
// about Windows Hello itself keep the name, since they say that it is not available here.
const sources = import.meta.glob<string>(['./**/*.{ts,tsx}', '!./**/*.test.{ts,tsx}'], {
  query: '?raw',
  import: 'default',
  eager: true,
});

/** The string literals of a source (quoted and template texts). */
function literals(source: string): string[] {
  return [...source.matchAll(/'(?:[^'\\\n]|\\.)*'|"(?:[^"\\\n]|\\.)*"|`(?:[^`\\]|\\.)*`/g)].map((m) => m[0]);
}

const OTHER_PLATFORM = [/Windows(?! Hello)/, /mstsc/i, /Windows Terminal/];

function foreignPlatformTexts(files: Record<string, string>): string[] {
  return Object.entries(files).flatMap(([file, text]) =>
    literals(text)
      .filter((literal) => OTHER_PLATFORM.some((pattern) => pattern.test(literal.replace(/Windows Hello[^'"`]*Windows 登录选项/g, 'Windows Hello'))))
      .map((literal) => `${file}: ${literal}`),
  );
}

describe('platform texts', () => {
  it('are checked in the page sources', () => {
    expect(Object.keys(sources)).toEqual(expect.arrayContaining(['./records/revealFlow.ts', './messages/mappers.ts']));
  });

  it.each([
    ['a Windows device text', "setStatus('当前 Windows 设备已完成云端授权')", 1],
    ['the old remote-desktop tool', "const t = '请确认 Windows mstsc 可用';", 1],
    ['a Windows Hello text', "const t = 'Windows Hello 已可用。';", 0],
    ["Windows Hello's own set-up hint", "const t = 'Windows Hello 尚未配置，请先在 Windows 登录选项中完成设置';", 0],
    ['a comment', '// Characters Windows refuses in file names', 0],
  ])('the check finds %s', (_name, source, count) => {
    expect(foreignPlatformTexts({ 'x.ts': source })).toHaveLength(count);
  });

  it('name no other platform than Linux', () => {
    expect(foreignPlatformTexts(sources)).toEqual([]);
  });
});

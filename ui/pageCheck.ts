// The desktop shell serves the page under a policy without 'unsafe-inline' for scripts and
// refuses source maps, so the build must fail rather than ship a page the shell would break.

const scriptTag = /<script\b([^>]*)>([\s\S]*?)<\/script\s*>/gi;

function attribute(attrs: string, name: string): string | null {
  const match = new RegExp(`\\b${name}\\s*=\\s*("([^"]*)"|'([^']*)'|([^\\s>]+))`, 'i').exec(attrs);
  if (!match) return null;
  return match[2] ?? match[3] ?? match[4] ?? '';
}

/** Problems of the built index.html; empty when the shell can serve it. */
export function builtPageProblems(html: string): string[] {
  const problems: string[] = [];
  const moduleScripts: string[] = [];
  for (const [, attrs, body] of html.matchAll(scriptTag)) {
    const src = attribute(attrs, 'src');
    if (src === null || body.trim() !== '') {
      problems.push('inline script');
      continue;
    }
    if (attribute(attrs, 'type') === 'module') moduleScripts.push(src);
  }
  if (/\son[a-z]+\s*=/i.test(html)) problems.push('inline event handler');
  if (moduleScripts.length !== 1) {
    problems.push(`expected one module script, found ${moduleScripts.length}`);
  } else if (!/^\.\/assets\/[^/]+\.js$/.test(moduleScripts[0])) {
    problems.push(`module script outside the asset folder: ${moduleScripts[0]}`);
  }
  return problems;
}

/** Problems of the emitted file names. */
export function bundleFileProblems(fileNames: readonly string[]): string[] {
  return fileNames.filter((name) => name.endsWith('.map')).map((name) => `source map emitted: ${name}`);
}

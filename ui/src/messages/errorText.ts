/**
 * The text a mapper looks at: a failure text as the bridge delivers it, or the message of an
 * error the page raised itself; anything else counts as empty.
 */
export function errorText(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  return '';
}

/** The first row whose parts occur in the text. */
export function firstMatch<T>(text: string, rows: ReadonlyArray<readonly [readonly string[], T]>): T | undefined {
  return rows.find(([parts]) => parts.some((part) => text.includes(part)))?.[1];
}

/**
 * A failure text as the user sees it: without everything up to and including its first ":" and
 * the blanks after it (the command's own message stays).
 */
export function failureDetail(error: unknown): string {
  const text = errorText(error);
  return text.slice(text.indexOf(':') + 1).replace(/^\s+/, '');
}

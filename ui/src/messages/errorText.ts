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

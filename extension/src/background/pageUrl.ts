// The page address in the one form the desktop compares: scheme, the host as the browser's WHATWG
// parser writes it (lower case, Punycode, IPv6 in brackets) without trailing dots, the port only
// when it is not the scheme's default, then the path. Query, fragment and any user name or
// password are never sent. An address the desktop could not take gives null, so nothing is asked.

export interface PageAddress {
  /** origin + path: what `normalized_url` carries. */
  normalized: string;
  origin: string;
}

const MAX_URL_BYTES = 4096;

function parse(text: string): URL | null {
  try {
    return new URL(text);
  } catch {
    return null;
  }
}

export function pageAddress(text: string | undefined): PageAddress | null {
  if (!text) return null;
  const url = parse(text);
  if (!url || (url.protocol !== 'http:' && url.protocol !== 'https:')) return null;
  let host = url.hostname;
  if (!host.startsWith('[')) {
    // The parser keeps a trailing dot; the desktop drops it and reads what is left again, which
    // can turn a domain into an address ("127.1." is 127.0.0.1) or into no host at all.
    const bare = host.replace(/\.+$/, '');
    if (bare !== host) {
      if (bare === '') return null;
      const again = parse(`${url.protocol}//${bare}/`);
      if (!again) return null;
      host = again.hostname;
    }
  }
  if (host === '') return null;
  const origin = `${url.protocol}//${host}${url.port === '' ? '' : `:${url.port}`}`;
  const normalized = origin + (url.pathname === '' ? '/' : url.pathname);
  if (new TextEncoder().encode(normalized).length > MAX_URL_BYTES) return null;
  return { normalized, origin };
}

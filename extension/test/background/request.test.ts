import { describe, expect, it } from 'vitest';
import table from '../../../tests/fixtures/url/extension_pages.json';
import { pageAddress } from '../../src/background/pageUrl.ts';
import { browserKind, buildRequest, type RequestSources } from '../../src/background/request.ts';

const KEYS = [
  'protocol_version',
  'message_type',
  'request_id',
  'extension_id',
  'browser',
  'tab_id',
  'frame_id',
  'normalized_url',
  'issued_at',
  'expires_at',
  'nonce',
  'payload',
];

function sources(nowMs = 1_767_000_000_500): RequestSources {
  let counter = 0;
  let calls = 0;
  return {
    extensionId: 'kbfknibhbpbibhgidichaojddakgdakm',
    browser: 'chrome',
    now: () => nowMs,
    // Different bytes on every call, as a real random source gives.
    randomBytes: (n) => {
      calls++;
      return Uint8Array.from({ length: n }, (_, i) => (calls * 13 + i) & 0xff);
    },
    requestId: () => `r-${++counter}`,
  };
}

const context = { tabId: 42, frameId: 3, normalizedUrl: 'https://example.com/login', frameOrigin: 'https://example.com', topOrigin: 'https://example.com' };

describe('buildRequest', () => {
  it('writes all twelve keys with the tab and frame of the context', () => {
    const request = buildRequest('match_summaries', context, { actionOrigin: 'https://example.com' }, sources());
    expect(Object.keys(request).sort()).toEqual([...KEYS].sort());
    expect(request).toMatchObject({
      protocol_version: 1,
      message_type: 'match_summaries',
      request_id: 'r-1',
      extension_id: 'kbfknibhbpbibhgidichaojddakgdakm',
      browser: 'chrome',
      tab_id: 42,
      frame_id: 3,
      normalized_url: 'https://example.com/login',
      payload: { actionOrigin: 'https://example.com', frameOrigin: 'https://example.com', topOrigin: 'https://example.com' },
    });
  });

  it('keeps a short window the desktop accepts, in whole seconds', () => {
    const request = buildRequest('status', context, null, sources(1_767_000_000_999));
    expect(request.issued_at).toBe(1_767_000_000);
    expect(request.expires_at - request.issued_at).toBeGreaterThan(0);
    expect(request.expires_at - request.issued_at).toBeLessThanOrEqual(30);
  });

  it('sends a fresh 24-byte nonce in unpadded Base64url and a fresh id every time', () => {
    const s = sources();
    const seen = new Set<string>();
    for (let i = 0; i < 20; i++) {
      const request = buildRequest('status', context, null, s);
      expect(request.nonce).toMatch(/^[A-Za-z0-9_-]{32}$/);
      const bytes = atob(request.nonce.replace(/-/g, '+').replace(/_/g, '/'));
      expect(bytes.length).toBe(24);
      seen.add(request.nonce);
      seen.add(request.request_id);
    }
    expect(seen.size).toBe(40);
  });

  it('adds the frame origins only to the types about a page', () => {
    expect(buildRequest('status', context, null, sources()).payload).toBeNull();
    expect(buildRequest('show_desktop', context, null, sources()).payload).toBeNull();
    expect(buildRequest('generate_password', context, { config: {} }, sources()).payload).toEqual({
      config: {},
      frameOrigin: 'https://example.com',
      topOrigin: 'https://example.com',
    });
    const noTop = buildRequest('request_fill', { tabId: 1, frameId: 2, normalizedUrl: 'https://a.example/', frameOrigin: 'https://a.example' }, { grantId: 'g' }, sources());
    expect(noTop.payload).toEqual({ grantId: 'g', frameOrigin: 'https://a.example' });
  });
});

describe('browserKind', () => {
  it.each([
    [{ userAgentData: { brands: [{ brand: 'Chromium' }, { brand: 'Not_A Brand' }] } }, 'chrome'],
    [{ userAgentData: { brands: [{ brand: 'Google Chrome' }, { brand: 'Chromium' }] } }, 'chrome'],
    [{ userAgentData: { brands: [{ brand: 'Microsoft Edge' }, { brand: 'Chromium' }] } }, 'edge'],
    [{ userAgent: 'Mozilla/5.0 (X11; Linux x86_64) Chrome/131.0.0.0 Safari/537.36 Edg/131.0.0.0' }, 'edge'],
    [{ userAgent: 'Mozilla/5.0 (X11; Linux x86_64) Chrome/131.0.0.0 Safari/537.36' }, 'chrome'],
    [undefined, 'chrome'],
  ])('%j is %s', (nav, kind) => {
    expect(browserKind(nav)).toBe(kind);
  });
});

describe('pageAddress', () => {
  // The same table the desktop's normaliser is tested on (src/url/extension_pages_test.cpp).
  it.each(table.rows.map((row) => [row.input, row] as const))('%s', (_input, row) => {
    const address = pageAddress(row.input);
    if (row.sent === null) expect(address).toBeNull();
    else expect(address).toEqual({ normalized: row.sent, origin: row.origin });
  });
});

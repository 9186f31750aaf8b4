// Building one bridge request. The tab and frame always come from what the browser reports for
// the sender (or from the browser's own tab list for the popup), never from a page's message.

export const PROTOCOL_VERSION = 1;
/** How long a request stays valid; the desktop accepts at most 30 seconds. */
export const REQUEST_LIFETIME_SECONDS = 20;
/** 24 random bytes, 32 characters of unpadded Base64url: the desktop wants 24..128. */
export const NONCE_BYTES = 24;

export type MessageType =
  | 'status'
  | 'show_desktop'
  | 'match_summaries'
  | 'request_fill'
  | 'copy_field'
  | 'propose_save'
  | 'propose_update'
  | 'confirm_capture'
  | 'dismiss_capture'
  | 'generate_password';

export type BrowserKind = 'chrome' | 'edge';

export interface BrowserRequest {
  protocol_version: number;
  message_type: MessageType;
  request_id: string;
  extension_id: string;
  browser: BrowserKind;
  tab_id: number;
  frame_id: number;
  normalized_url: string;
  issued_at: number;
  expires_at: number;
  nonce: string;
  payload: Record<string, unknown> | null;
}

export interface BridgeResponse {
  protocol_version: number;
  request_id: string;
  ok: boolean;
  status: string;
  payload?: unknown;
}

/** Where a request comes from, as the browser says. */
export interface RequestContext {
  tabId: number;
  frameId: number;
  /** `normalized_url`: the frame's address in canonical form. */
  normalizedUrl: string;
  /** The frame's and the top frame's origins, for the desktop's frame check (absent when unknown). */
  frameOrigin?: string;
  topOrigin?: string;
}

export interface RequestSources {
  extensionId: string;
  browser: BrowserKind;
  /** Milliseconds since 1970. */
  now(): number;
  randomBytes(length: number): Uint8Array;
  requestId(): string;
}

export function base64url(bytes: Uint8Array): string {
  let text = '';
  for (const b of bytes) text += String.fromCharCode(b);
  return btoa(text).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

/** The types that are about a page: the desktop checks the frame for them. */
const PAGE_TYPES: ReadonlySet<MessageType> = new Set<MessageType>([
  'match_summaries',
  'request_fill',
  'copy_field',
  'propose_save',
  'propose_update',
  'confirm_capture',
  'dismiss_capture',
  'generate_password',
]);

export function buildRequest(
  type: MessageType,
  context: RequestContext,
  payload: Record<string, unknown> | null,
  sources: RequestSources,
): BrowserRequest {
  const issuedAt = Math.floor(sources.now() / 1000);
  let body = payload;
  if (PAGE_TYPES.has(type)) {
    body = { ...(payload ?? {}) };
    if (context.frameOrigin !== undefined) body.frameOrigin = context.frameOrigin;
    if (context.topOrigin !== undefined) body.topOrigin = context.topOrigin;
  }
  return {
    protocol_version: PROTOCOL_VERSION,
    message_type: type,
    request_id: sources.requestId(),
    extension_id: sources.extensionId,
    browser: sources.browser,
    tab_id: context.tabId,
    frame_id: context.frameId,
    normalized_url: context.normalizedUrl,
    issued_at: issuedAt,
    expires_at: issuedAt + REQUEST_LIFETIME_SECONDS,
    nonce: base64url(sources.randomBytes(NONCE_BYTES)),
    payload: body,
  };
}

interface BrandList {
  brands?: ReadonlyArray<{ brand: string }>;
}

/** "edge" when the browser names itself Microsoft Edge, else "chrome" (Chromium and Chrome). */
export function browserKind(nav: { userAgentData?: BrandList; userAgent?: string } | undefined): BrowserKind {
  const brands = nav?.userAgentData?.brands;
  if (brands) return brands.some((b) => b.brand === 'Microsoft Edge') ? 'edge' : 'chrome';
  return / Edg\//.test(nav?.userAgent ?? '') ? 'edge' : 'chrome';
}

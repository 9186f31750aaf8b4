// Authenticator codes as an authenticator app computes them (RFC 6238 over node:crypto): from the
// raw secret, or from the otpauth URI the page shows (its Base32 `secret`).
import { createHmac } from 'node:crypto';

/** The six-digit code of `secret` (bytes) for the 30-second step that holds `nowMs`. */
export function totp(secret, nowMs) {
  const step = Buffer.alloc(8);
  step.writeBigUInt64BE(BigInt(Math.floor(nowMs / 1000 / 30)));
  const mac = createHmac('sha1', secret).update(step).digest();
  const offset = mac[mac.length - 1] & 0x0f;
  const binary = (mac.readUInt32BE(offset) & 0x7fffffff) % 1_000_000;
  return String(binary).padStart(6, '0');
}

const BASE32 = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567';

/** The bytes of an unpadded or padded Base32 text (RFC 4648); refuses any other letter. */
export function base32Bytes(text) {
  let bits = '';
  for (const c of text.replace(/=+$/, '').toUpperCase()) {
    const value = BASE32.indexOf(c);
    if (value < 0) throw new Error(`not Base32: ${text}`);
    bits += value.toString(2).padStart(5, '0');
  }
  return Buffer.from((bits.match(/.{8}/g) ?? []).map((byte) => parseInt(byte, 2)));
}

/** The secret bytes of an otpauth URI (its Base32 `secret`), as an authenticator app reads them. */
export function uriSecret(uri) {
  const secret = new URL(uri.replace(/^otpauth:\/\//, 'https://')).searchParams.get('secret');
  if (!secret) throw new Error(`no secret in ${uri}`);
  return base32Bytes(secret);
}

/** The code an authenticator app shows for an otpauth URI at `nowMs` (the fakes' clock). */
export function authenticatorCode(uri, nowMs) {
  return totp(uriSecret(uri), nowMs);
}

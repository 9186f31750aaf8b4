import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
// @ts-expect-error: a plain script of the build, without type declarations
import { crc32, makeZip } from '../../tools/zip.mjs';

const manifest = JSON.parse(readFileSync(new URL('../../manifest.json', import.meta.url), 'utf8'));

/** A Chromium extension id: the first 16 bytes of the key's SHA-256, each nibble as a letter a..p. */
function extensionId(keyBase64: string): string {
  const digest = createHash('sha256').update(Buffer.from(keyBase64, 'base64')).digest('hex').slice(0, 32);
  return [...digest].map((d) => String.fromCharCode(97 + parseInt(d, 16))).join('');
}

describe('the manifest', () => {
  it("has the key that gives the program's default extension id", () => {
    expect(extensionId(manifest.key)).toBe('kbfknibhbpbibhgidichaojddakgdakm');
  });

  it('asks for native messaging and the pages its content script runs on, nothing else', () => {
    expect(manifest.manifest_version).toBe(3);
    expect(manifest.name).toBe('Tessaryn');
    expect(manifest.permissions).toEqual(['nativeMessaging']);
    expect(manifest.host_permissions).toEqual(['http://*/*', 'https://*/*']);
    expect(manifest.content_scripts).toEqual([
      {
        matches: ['http://*/*', 'https://*/*'],
        js: ['content.js'],
        all_frames: true,
        match_about_blank: true,
        run_at: 'document_idle',
      },
    ]);
    expect(manifest.background).toEqual({ service_worker: 'background.js', type: 'module' });
    expect(manifest.action.default_popup).toBe('popup.html');
    expect(Object.keys(manifest.icons)).toEqual(['16', '32', '48', '128']);
    expect(manifest).not.toHaveProperty('content_security_policy');
    expect(manifest).not.toHaveProperty('web_accessible_resources');
  });
});

describe('the package writer', () => {
  const entries = [
    { name: 'a.txt', data: new TextEncoder().encode('hello') },
    { name: 'icons/b.png', data: Uint8Array.from([0, 1, 2, 255]) },
  ];

  it('computes the standard CRC-32', () => {
    expect(crc32(new TextEncoder().encode('123456789'))).toBe(0xcbf43926);
  });

  it('gives the same bytes for the same files, with a fixed time', () => {
    const first = makeZip(entries);
    expect(Buffer.compare(first, makeZip(entries))).toBe(0);
    // Every local header carries 1980-01-01 00:00 (time 0, date 0x21).
    expect(first.readUInt32LE(0)).toBe(0x04034b50);
    expect(first.readUInt16LE(10)).toBe(0);
    expect(first.readUInt16LE(12)).toBe(0x21);
    expect(first.subarray(30, 35).toString()).toBe('a.txt');
    expect(first.subarray(35, 40).toString()).toBe('hello');
    // The end record counts both entries.
    const end = first.subarray(first.length - 22);
    expect(end.readUInt32LE(0)).toBe(0x06054b50);
    expect(end.readUInt16LE(10)).toBe(2);
  });

  it('changes when a file changes', () => {
    const other = [entries[0], { name: 'icons/b.png', data: Uint8Array.from([0, 1, 2, 254]) }];
    expect(Buffer.compare(makeZip(entries), makeZip(other))).not.toBe(0);
  });
});

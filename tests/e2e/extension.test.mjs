// The browser extension in Debian's Chromium (the new headless mode, the unpacked build loaded),
// with the test host registered as its native host the way the desktop registers it: login pages
// served on loopback under names of their own, fills where they are allowed and refusals where not,
// the desktop's confirmations deciding in the host's window page, a capture reaching the desktop,
// the locked states, and nothing of a secret left in the extension's storage.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { test } from 'node:test';
import { EXTENSION_ID, invokeOk, launchWithExtension, nativeHostSeenBy, startHost, writeProbeExtension } from './support.mjs';

test('the registration lands where this Chromium looks, for the extension id, and its host answers', async () => {
  const host = await startHost();
  let context;
  try {
    await invokeOk(host, 'register_browser_integration', { chromeExtensionId: EXTENSION_ID, edgeExtensionId: '' });
    // A worker of the extension's own id that asks the host for its status, and nothing else.
    const probe = await writeProbeExtension(join(host.root, 'probe-extension'));
    const launched = await launchWithExtension(host, { extension: probe });
    context = launched.context;
    const seen = await nativeHostSeenBy(launched.userDataDir);
    assert.ok(seen.target.startsWith(join(host.root, 'data')), seen.target);
    assert.ok(seen.manifest.allowed_origins.includes(`chrome-extension://${EXTENSION_ID}/`), JSON.stringify(seen.manifest));
    assert.equal(seen.manifest.path, (await invokeOk(host, 'browser_integration_status')).registration.hostPath);

    const worker = await launched.worker();
    const answer = await worker.evaluate(() => self.askHost('status'));
    assert.equal(answer.ok, true, JSON.stringify(answer));
    assert.equal(answer.status, 'vault_locked');
  } finally {
    await context?.close();
    await host.stop();
  }
});

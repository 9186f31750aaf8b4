// The extension's fill in Debian's Chromium, with the built extension and the test host as its
// native host (the same world as the e2e suite, tests/e2e/support.mjs): from the click on a match
// in the inline list to the filled password field, 50 times, and the content script's cost on a
// page of 1,000 inputs. Prints
//   BENCH extension_fill_median_ms, BENCH extension_fill_worst_ms
//   BENCH content_script_1k_inputs_ms        the renderer's script time over the page's load and the
//                                            content script's injection (the page has no script of
//                                            its own), median of the loads
//   BENCH content_script_1k_inputs_scan_ms   the content script's own first scan, median
//
//   node bench/extension_fill.mjs   (TESSARYN_TEST_HOST, TESSARYN_EXTENSION_DIR as for the suite)
import assert from 'node:assert/strict';
import {
  DEFAULT_EXTENSION_ID,
  contentScriptWorlds,
  createAndUnlock,
  eventually,
  fakesTls,
  inlineList,
  invokeOk,
  launchWithExtension,
  loginPage,
  openPage,
  startSites,
  startWorld,
  websiteTarget,
} from '../tests/e2e/support.mjs';

const FILLS = 50;
const LOADS = 10;
const SITE = 'bench.example.test';
const PASSWORD = 'Bench-fill-7Qx!m2';
// The desktop admits at most 30 requests of the extension for one site in its rate window, which
// counts whole seconds and so spans up to 11 s; each fill asks twice (the list's matches, the
// fill), so a fill starts at most every 11 s / 14, and no sample waits out a refusal's retry.
const FILL_SPACING_MS = 11_000 / 14;

/** A page of 1,000 inputs: a login form and 998 other fields around it. */
function thousandInputs() {
  const rows = Array.from({ length: 998 }, (_, i) => `<label>字段 ${i} <input name="f${i}"></label>`);
  return `<!doctype html><html lang="zh-CN"><meta charset="utf-8"><title>1,000 个输入框</title>
<form method="post" action="/session">
  <label>用户名 <input name="username" autocomplete="username"></label>
  <label>密码 <input type="password" name="password" autocomplete="current-password"></label>
</form>
<form>${rows.join('\n')}</form></html>`;
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};

const world = await startWorld({ fakes: { https: true } });
let sites;
let browser;
try {
  sites = await startSites({ [SITE]: { '/login': loginPage(), '/inputs': thousandInputs() } }, await fakesTls(world.fakes));
  const { host } = world;
  const { page: desktop } = await openPage(world.browser, host);
  await createAndUnlock(desktop, host);
  await invokeOk(host, 'register_browser_integration', { chromeExtensionId: DEFAULT_EXTENSION_ID, edgeExtensionId: '' });
  const target = await websiteTarget(host);
  await invokeOk(host, 'add_record', {
    record: { ...target, title: 'Bench', fields: { title: 'Bench', url: `https://${SITE}/login`, username: 'bench', password: PASSWORD } },
  });
  browser = await launchWithExtension(host, { args: sites.chromiumArgs });
  await browser.worker();

  // ---- fills ----
  const page = await browser.context.newPage();
  await page.goto(sites.url(SITE, '/login'));
  // The page's own clock: the click's time and the moment the password field gets its value.
  await page.evaluate(() => {
    window.__bench = { clickedAt: 0, filledAt: 0 };
    addEventListener('click', (e) => e.isTrusted && (window.__bench.clickedAt = e.timeStamp), true);
    document.querySelector('input[type="password"]').addEventListener('input', () => (window.__bench.filledAt = performance.now()));
  });
  const list = await inlineList(page);
  await list.waitForIcons(0, 2);
  const filled = () => page.evaluate(() => document.querySelector('input[type="password"]').value !== '');
  const clear = () =>
    page.evaluate(() => {
      for (const field of document.querySelectorAll('input')) field.value = '';
      window.__bench.clickedAt = window.__bench.filledAt = 0;
    });

  // The first fill of the record on the site asks on the desktop: allowed for good, the rest fill at once.
  await list.open();
  await list.choose('Bench');
  const always = desktop.getByRole('button', { name: '始终允许此站点' });
  await eventually(async () => {
    if (await filled()) return;
    if (await always.isVisible()) await always.click();
    assert.fail('not filled yet');
  }, 'the first fill');

  const samples = [];
  let last = 0;
  for (let i = 0; i < FILLS; i += 1) {
    await clear();
    const wait = last + FILL_SPACING_MS - Date.now();
    if (wait > 0) await new Promise((r) => setTimeout(r, wait));
    last = Date.now();
    await list.open();
    await page.evaluate(() => (window.__bench.clickedAt = window.__bench.filledAt = 0));
    await list.choose('Bench');
    await page.waitForFunction(() => window.__bench.filledAt > 0, null, { timeout: 30_000 });
    const { clickedAt, filledAt } = await page.evaluate(() => window.__bench);
    assert.ok(clickedAt > 0, 'the click was seen');
    samples.push(filledAt - clickedAt);
  }
  await list.close();
  await page.close();
  console.log(`BENCH extension_fill_median_ms ${median(samples).toFixed(1)} ms`);
  console.log(`BENCH extension_fill_worst_ms ${Math.max(...samples).toFixed(1)} ms`);

  // ---- the content script on 1,000 inputs ----
  const scriptMs = [];
  const scanMs = [];
  for (let i = 0; i < LOADS; i += 1) {
    const loaded = await browser.context.newPage();
    const cdp = await browser.context.newCDPSession(loaded);
    await cdp.send('Performance.enable', { timeDomain: 'threadTicks' });
    const worlds = await contentScriptWorlds(loaded);
    await loaded.goto(sites.url(SITE, '/inputs'));
    const [top] = await worlds.frameIds();
    await eventually(async () => assert.ok(await worlds.ran(top.id)), 'the content script on the page');
    const { metrics } = await cdp.send('Performance.getMetrics');
    scriptMs.push(metrics.find((m) => m.name === 'ScriptDuration').value * 1000);
    const cost = await worlds.evaluate(top.id, 'tessarynContentCost()');
    assert.equal(cost.forms, 1, 'the one login form among the 1,000 inputs');
    scanMs.push(cost.firstScanMs);
    await worlds.close();
    await cdp.detach();
    await loaded.close();
  }
  console.log(`BENCH content_script_1k_inputs_ms ${median(scriptMs).toFixed(2)} ms`);
  console.log(`BENCH content_script_1k_inputs_scan_ms ${median(scanMs).toFixed(2)} ms`);
} finally {
  await browser?.context.close().catch(() => {});
  await sites?.stop();
  await world.stop();
}

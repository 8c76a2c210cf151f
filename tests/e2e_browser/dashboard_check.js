// node dashboard_check.js BASE_URL CASE_JSON
// Drives the dashboard of a running service in headless Chromium and checks
// what it shows against the service's own answers. CASE_JSON: {"dbId",
// "unknownId", "start", "end" (datetime-local values, UTC), "step", "newStep",
// "counts": {defKey: count}, "screenshot"}. Exits non-zero on the first
// failed check, with the reason on standard error.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');

const [base, caseJson] = process.argv.slice(2);
const c = JSON.parse(caseJson);
const CHROMIUM = process.env.VORL_CHROMIUM || '/usr/bin/chromium';

// "2022-10-13T00:00:00" -> "2022-10-13 00:00:00", the endpoint's notation.
const notation = (v) => v.replace('T', ' ');

async function history(prefix, step) {
  const q = new URLSearchParams({ dbId: c.dbId, step: String(step), startTime: notation(c.start), endTime: notation(c.end) });
  const env = await (await fetch(`${base}${prefix}/asset/info?${q}`)).json();
  assert.equal(env.errorNo, 200, `history answer: ${JSON.stringify(env)}`);
  return env.result.types;
}

// Per series label: the points the chart holds.
async function chartPoints(page) {
  return page.evaluate(() => {
    const u = window.vorlDashboard.chart;
    const out = {};
    u.series.slice(1).forEach((s, i) => { out[s.label] = u.data[i + 1].filter((v) => v != null).length; });
    return out;
  });
}

async function loaded(page, after) {
  await page.waitForFunction((n) => Number(document.body.dataset.loaded || 0) > n, after);
  return page.evaluate(() => Number(document.body.dataset.loaded));
}

function wantPoints(types) {
  const want = {};
  for (const t of types) want[t.defName] = t.times.length;
  return want;
}

(async () => {
  const info = await (await fetch(`${base}/.well-known/vorl`)).json();
  const userDir = fs.mkdtempSync(path.join(os.tmpdir(), 'vorl-chromium-'));
  const context = await chromium.launchPersistentContext(userDir, {
    executablePath: CHROMIUM,
    headless: true,
    // The sandbox stays on unless running as root, where Chromium refuses it
    // (playwright then passes --no-sandbox).
    chromiumSandbox: process.getuid() !== 0,
    viewport: { width: 1400, height: 900 },
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
  const problems = [];
  try {
    const page = context.pages()[0] || await context.newPage();
    page.on('console', (m) => { if (m.type() === 'error') problems.push(`console: ${m.text()}`); });
    page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));

    const q = new URLSearchParams({ dbId: c.dbId, window: 'custom', start: c.start, end: c.end, step: String(c.step), refresh: '0' });
    await page.goto(`${base}/public/index.html?${q}`);
    let seen = await loaded(page, 0);
    assert.equal(await page.textContent('#error'), '', 'no error shown');

    // The counts table: the seeded counts, and their total.
    const rows = await page.$$eval('#counts tbody tr', (trs) => trs.map((tr) => [tr.dataset.defKey, tr.querySelector('.count').textContent]));
    assert.deepEqual(Object.fromEntries(rows), Object.fromEntries(Object.entries(c.counts).map(([k, v]) => [k, String(v)])));
    const total = Object.values(c.counts).reduce((a, b) => a + b, 0);
    assert.equal((await page.textContent('#counts-total')).replace(/,/g, ''), String(total));

    // One line per definition, with the points the endpoint answers.
    const first = wantPoints(await history(info.prefix, c.step));
    assert.deepEqual(await chartPoints(page), first, `step ${c.step}`);
    const legend = await page.$$eval('.u-legend .u-series .u-label', (els) => els.map((e) => e.textContent));
    assert.deepEqual(legend.slice(1).sort(), Object.keys(first).sort(), 'legend labels');

    // Hover shows the values of the point under the cursor.
    const box = await page.locator('#chart .u-over').boundingBox();
    await page.mouse.move(box.x + box.width * 0.98, box.y + box.height / 2);
    await page.waitForFunction(() => /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/.test(document.querySelector('.u-legend .u-series .u-value').textContent));
    const hovered = await page.$$eval('.u-legend .u-series .u-value', (els) => els.map((e) => e.textContent));
    assert.ok(hovered.slice(1).some((v) => /^\d[\d,]*$/.test(v)), `hover values: ${hovered}`);

    // Another step redraws with the endpoint's new numbers, and the URL keeps it.
    await page.selectOption('#step', String(c.newStep));
    seen = await loaded(page, seen);
    const second = wantPoints(await history(info.prefix, c.newStep));
    assert.notDeepEqual(second, first, 'the two steps must thin differently for this check to mean anything');
    assert.deepEqual(await chartPoints(page), second, `step ${c.newStep}`);
    const url = new URL(page.url());
    assert.equal(url.searchParams.get('step'), String(c.newStep));
    assert.equal(url.searchParams.get('dbId'), c.dbId);
    assert.equal(url.searchParams.get('start'), c.start);
    await page.mouse.move(box.x + box.width * 0.7, box.y + box.height / 2);
    await page.screenshot({ path: c.screenshot, fullPage: true });

    // An unknown library shows the envelope's message.
    await page.fill('#db-id', c.unknownId);
    await page.click('#controls button[type=submit]');
    seen = await loaded(page, seen);
    assert.equal(await page.textContent('#error'), '资产数据为空');
    assert.ok(await page.isVisible('#error'));

    assert.deepEqual(problems, [], 'console errors');
    console.log(`dashboard ok: ${Object.keys(first).length} series, points ${JSON.stringify(first)} then ${JSON.stringify(second)}; screenshot ${c.screenshot}`);
  } finally {
    await context.close();
    fs.rmSync(userDir, { recursive: true, force: true });
  }
})().catch((e) => {
  console.error(`dashboard check failed: ${e.stack || e}`);
  process.exit(1);
});

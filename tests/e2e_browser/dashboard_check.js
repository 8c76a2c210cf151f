// node dashboard_check.js BASE_URL CASE_JSON
// Drives the dashboard of a running service in headless Chromium and checks
// what it shows against the service's own answers, then walks a table of
// interactions. CASE_JSON: {"dbId", "unknownId", "start", "end"
// (datetime-local values, UTC), "step", "newStep", "counts": {defKey: count},
// "shots": folder for the screenshots}. Exits non-zero on the first failed
// check, with the reason on standard error.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');

const [base, caseJson] = process.argv.slice(2);
const c = JSON.parse(caseJson);
const CHROMIUM = process.env.VORL_CHROMIUM || '/usr/bin/chromium';
const AXE = require.resolve('axe-core/axe.min.js');
// A zone without summer time, so that its offset is fixed.
const BROWSER_ZONE = 'Asia/Tokyo';
const ZONE_HOURS = 9;

// "2022-10-13T00:00:00" -> "2022-10-13 00:00:00", the endpoint's notation.
const notation = (v) => v.replace('T', ' ');
const seconds = (v) => Date.parse(v + 'Z') / 1000;

async function history(prefix, step, start = c.start, end = c.end) {
  const q = new URLSearchParams({ dbId: c.dbId, step: String(step), startTime: notation(start), endTime: notation(end) });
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

const chartRange = (page) => page.evaluate(() => {
  const x = window.vorlDashboard.chart.scales.x;
  return [x.min, x.max];
});

async function loaded(page, after) {
  await page.waitForFunction((n) => Number(document.body.dataset.loaded || 0) > n, after);
  return page.evaluate(() => Number(document.body.dataset.loaded));
}
const loadCount = (page) => page.evaluate(() => Number(document.body.dataset.loaded || 0));

function wantPoints(types) {
  const want = {};
  for (const t of types) want[t.defName] = t.times.length;
  return want;
}

const query = (page) => new URL(page.url()).searchParams;

// axe-core's serious and critical findings on the page as it is.
async function axeFindings(page) {
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.addScriptTag({ path: AXE });
  const found = await page.evaluate(async () => {
    const r = await window.axe.run(document, { resultTypes: ['violations'] });
    return r.violations.map((v) => ({ id: v.id, impact: v.impact, nodes: v.nodes.map((n) => n.target.join(' ')).slice(0, 5) }));
  });
  return found.filter((v) => v.impact === 'serious' || v.impact === 'critical');
}

// The requests the page makes to the API, in order.
function watchRequests(page, prefix) {
  const seen = [];
  page.on('request', (r) => { if (new URL(r.url()).pathname.startsWith(prefix + '/')) seen.push(r.url()); });
  return seen;
}

// An action the page must refuse with a message and without asking the
// service: the next valid load's requests are then the first ones seen.
async function refusedWithoutRequest(page, requests, prefix, act, want, field) {
  const before = requests.length;
  const url = page.url();
  const seen = await loadCount(page);
  await act();
  await loaded(page, seen);
  assert.match(await page.textContent('#error'), want);
  assert.ok(await page.isVisible('#error'), 'the message is shown');
  assert.equal(await page.getAttribute(field, 'aria-invalid'), 'true', `${field} is marked`);
  assert.equal(page.url(), url, 'no history entry for a refused view');
  // The valid view again: its two requests are the first ones since.
  await page.goto(url);
  await loaded(page, 0);
  assert.deepEqual(requests.slice(before).map((u) => new URL(u).pathname.replace(/\/[0-9a-f]{24}$/, '/ID')),
    [`${prefix}/asset/info/types/ID`, `${prefix}/asset/info`], 'the refused view sent no request');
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
    timezoneId: BROWSER_ZONE,
    colorScheme: 'dark',
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
  const problems = [];
  try {
    const page = context.pages()[0] || await context.newPage();
    page.on('console', (m) => { if (m.type() === 'error') problems.push(`console: ${m.text()}`); });
    page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
    const requests = watchRequests(page, info.prefix);

    const q = new URLSearchParams({ dbId: c.dbId, window: 'custom', start: c.start, end: c.end, step: String(c.step), refresh: '0' });
    const startUrl = `${base}/public/index.html?${q}`;
    await page.goto(startUrl);
    let seen = await loaded(page, 0);
    assert.equal(await page.textContent('#error'), '', 'no error shown');

    // The counts table: the seeded counts, and their total.
    const rows = await page.$$eval('#counts tbody tr', (trs) => trs.map((tr) => [tr.dataset.defKey, tr.querySelector('.count').textContent]));
    assert.deepEqual(Object.fromEntries(rows), Object.fromEntries(Object.entries(c.counts).map(([k, v]) => [k, String(v)])));
    const total = Object.values(c.counts).reduce((a, b) => a + b, 0);
    assert.equal((await page.textContent('#counts-total')).replace(/,/g, ''), String(total));

    // One line per definition, with the points the endpoint answers.
    const firstTypes = await history(info.prefix, c.step);
    const first = wantPoints(firstTypes);
    assert.deepEqual(await chartPoints(page), first, `step ${c.step}`);
    const legend = await page.$$eval('.u-legend .u-series .u-label', (els) => els.map((e) => e.textContent));
    assert.deepEqual(legend.slice(1).sort(), Object.keys(first).sort(), 'legend labels');

    // Min, max, mean and latest of each series, from the endpoint's points.
    const stats = await page.$$eval('#series tbody tr', (trs) => Object.fromEntries(trs.map((tr) => [
      tr.querySelector('.toggle').textContent,
      ['min', 'max', 'mean', 'latest'].map((k) => tr.querySelector(`.${k}`).textContent.replace(/,/g, ''))])));
    const wantStats = {};
    const oneDecimal = new Intl.NumberFormat('en', { maximumFractionDigits: 1, useGrouping: false });
    for (const t of firstTypes) {
      const pts = [...t.times].sort((a, b) => Date.parse(a.createTime) - Date.parse(b.createTime)).map((p) => p.count);
      const mean = oneDecimal.format(pts.reduce((a, v) => a + v, 0) / pts.length);
      wantStats[t.defName] = [Math.min(...pts), Math.max(...pts), mean, pts[pts.length - 1]].map(String);
    }
    assert.deepEqual(stats, wantStats, 'min, max, mean, latest');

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
    let url = query(page);
    assert.equal(url.get('step'), String(c.newStep));
    assert.equal(url.get('dbId'), c.dbId);
    assert.equal(url.get('start'), c.start);
    await page.goBack();
    seen = await loaded(page, seen);
    assert.equal(query(page).get('step'), String(c.step), 'Back restores the step');
    assert.equal(await page.inputValue('#step'), String(c.step));
    assert.deepEqual(await chartPoints(page), first, `step ${c.step} after Back`);

    const span = seconds(c.end) - seconds(c.start);
    let zoomed;
    const interactions = [
      ['zoom by drag sets the URL\'s window', async () => {
        await page.mouse.move(box.x + box.width * 0.25, box.y + box.height / 2);
        await page.mouse.down();
        await page.mouse.move(box.x + box.width * 0.4, box.y + box.height / 2, { steps: 5 });
        await page.mouse.move(box.x + box.width * 0.55, box.y + box.height / 2, { steps: 5 });
        await page.mouse.up();
        seen = await loaded(page, seen);
        url = query(page);
        assert.equal(url.get('window'), 'custom');
        zoomed = [seconds(url.get('start')), seconds(url.get('end'))];
        const from = (zoomed[0] - seconds(c.start)) / span;
        const to = (zoomed[1] - seconds(c.start)) / span;
        assert.ok(Math.abs(from - 0.25) < 0.03 && Math.abs(to - 0.55) < 0.03, `zoomed to ${url.get('start')} .. ${url.get('end')}`);
        assert.deepEqual(await chartRange(page), zoomed, 'the chart shows the new window');
        assert.ok(await page.isVisible('#zoom-out'), 'the zoom can be undone');
      }],
      ['Back restores the previous window, Forward the zoomed one', async () => {
        await page.goBack();
        seen = await loaded(page, seen);
        assert.equal(query(page).get('start'), c.start);
        assert.equal(query(page).get('end'), c.end);
        assert.equal(seconds(await page.inputValue('#start')), seconds(c.start));
        assert.deepEqual(await chartRange(page), [seconds(c.start), seconds(c.end)]);
        await page.goForward();
        seen = await loaded(page, seen);
        assert.deepEqual([seconds(query(page).get('start')), seconds(query(page).get('end'))], zoomed);
        assert.deepEqual(await chartRange(page), zoomed);
      }],
      ['double-click zooms out to a wider window', async () => {
        await page.mouse.dblclick(box.x + box.width / 2, box.y + box.height / 2);
        seen = await loaded(page, seen);
        const [s, e] = [seconds(query(page).get('start')), seconds(query(page).get('end'))];
        assert.ok(s < zoomed[0] && e > zoomed[1], `zoomed out to ${query(page).get('start')} .. ${query(page).get('end')}`);
        await page.goto(startUrl);
        seen = await loaded(page, 0);
      }],
      ['a hidden series stays hidden through two refreshes', async () => {
        const row = page.locator('#series tbody tr').first();
        const key = await row.getAttribute('data-key');
        const label = await row.locator('.toggle').textContent();
        await row.locator('.toggle').click();
        assert.equal(query(page).get('hide'), key, 'the hidden series is in the URL');
        await page.evaluate(() => { window.vorlDashboard.chart.vorlMark = 'first'; });
        await page.selectOption('#refresh', '5');
        for (let i = 0; i < 2; i++) seen = await loaded(page, seen);
        const after = await page.evaluate((l) => {
          const u = window.vorlDashboard.chart;
          return { mark: u.vorlMark, shown: u.series.find((s) => s.label === l).show, others: u.series.slice(1).filter((s) => s.label !== l).every((s) => s.show) };
        }, label);
        assert.deepEqual(after, { mark: 'first', shown: false, others: true }, 'updated in place, still hidden');
        assert.ok(await row.evaluate((tr) => tr.classList.contains('off')), 'the row says hidden');
        assert.equal(query(page).get('hide'), key);
        await page.selectOption('#refresh', '0');
        // A reload of the URL keeps it hidden too; its row shows it again.
        await page.reload();
        seen = await loaded(page, 0);
        assert.equal(await page.evaluate((l) => window.vorlDashboard.chart.series.find((s) => s.label === l).show, label), false);
        await page.locator('#series tbody tr').first().click({ position: { x: 300, y: 5 } });
        assert.equal(query(page).get('hide'), null);
        assert.equal(await page.evaluate((l) => window.vorlDashboard.chart.series.find((s) => s.label === l).show, label), true);
      }],
      ['the old data dims at once while another view loads', async () => {
        let release;
        const held = new Promise((r) => { release = r; });
        await page.route('**/asset/info?*', async (route) => { await held; await route.continue(); });
        await page.selectOption('#step', String(c.newStep));
        const during = await page.evaluate(() => ({
          loading: document.body.classList.contains('loading'),
          busy: document.getElementById('view').getAttribute('aria-busy'),
          status: document.getElementById('status').textContent,
        }));
        release();
        await page.unroute('**/asset/info?*');
        seen = await loaded(page, seen);
        assert.deepEqual(during, { loading: true, busy: 'true', status: `Loading library ${c.dbId}…` });
        assert.ok(!(await page.evaluate(() => document.body.classList.contains('loading'))));
        await page.goBack();
        seen = await loaded(page, seen);
      }],
      ['a malformed id shows its message and makes no request', async () => {
        await refusedWithoutRequest(page, requests, info.prefix, async () => {
          await page.fill('#db-id', 'not-a-library');
          await page.click('#controls button[type=submit]');
        }, /"not-a-library" is not a library id: a library id is 24 hexadecimal digits/, '#db-id');
        seen = await loadCount(page);
      }],
      ['a reversed range shows its message and makes no request', async () => {
        await refusedWithoutRequest(page, requests, info.prefix, async () => {
          await page.fill('#start', c.end.slice(0, 16));
          await page.locator('#start').dispatchEvent('change');
        }, /The window's start \(.*\) is not before its end \(.*\)/, '#start');
        seen = await loadCount(page);
      }],
      ['the unknown library shows the explanation beside the service\'s text', async () => {
        await page.fill('#db-id', c.unknownId);
        await page.click('#controls button[type=submit]');
        seen = await loaded(page, seen);
        assert.equal(await page.textContent('#error .explain'), 'There is no library with this id.');
        assert.equal(await page.textContent('#error .original q'), '资产数据为空');
        assert.equal(await page.getAttribute('#error .original q', 'lang'), 'zh');
        assert.ok(await page.evaluate(() => document.body.classList.contains('stale')), 'the old numbers are dimmed');
        await page.goBack();
        seen = await loaded(page, seen);
        assert.equal(await page.textContent('#error'), '');
      }],
      ['times in the browser\'s zone by choice, every one labelled', async () => {
        await page.selectOption('#tz', 'local');
        const shifted = new Date((seconds(c.start) + ZONE_HOURS * 3600) * 1000).toISOString().slice(0, 19);
        assert.equal(seconds(await page.inputValue('#start')), seconds(shifted));
        assert.deepEqual(await page.$$eval('.tz-label', (els) => els.map((e) => e.textContent)), [`(${BROWSER_ZONE})`, `(${BROWSER_ZONE})`]);
        assert.match(await page.textContent('#history-note'), new RegExp(`${notation(shifted)} – .* ${BROWSER_ZONE}$`));
        assert.match(await page.textContent('#status'), new RegExp(` ${BROWSER_ZONE}\\.$`));
        assert.equal(query(page).get('tz'), 'local');
        assert.equal(query(page).get('start'), c.start, 'the URL keeps UTC');
        await page.selectOption('#tz', 'utc');
        assert.equal(seconds(await page.inputValue('#start')), seconds(c.start));
        assert.match(await page.textContent('#status'), / UTC\.$/);
      }],
      ['relative ranges from 1 hour to 90 days', async () => {
        const values = await page.$$eval('#window option', (os) => os.map((o) => o.value));
        assert.deepEqual(values, ['1h', '3h', '6h', '12h', '24h', '2d', '7d', '30d', '90d', 'custom']);
        await page.selectOption('#window', '90d');
        seen = await loaded(page, seen);
        const [s, e] = await chartRange(page);
        assert.equal(e - s, 90 * 86400);
        assert.equal(query(page).get('window'), '90d');
        await page.goBack();
        seen = await loaded(page, seen);
      }],
      ['axe-core finds no serious or critical violation in either theme', async () => {
        for (const theme of ['light', 'dark']) {
          await page.selectOption('#theme', theme);
          assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), theme);
          assert.deepEqual(await axeFindings(page), [], `axe-core, ${theme} theme`);
          await page.screenshot({ path: path.join(c.shots, `dashboard_${theme}.png`), fullPage: true });
        }
        await page.selectOption('#theme', 'system');
      }],
      ['at 390x844 no element is wider than the viewport', async () => {
        await page.setViewportSize({ width: 390, height: 844 });
        await page.reload();
        seen = await loaded(page, 0);
        const wide = await page.evaluate(() => {
          const w = document.documentElement.clientWidth;
          const out = [];
          for (const el of document.querySelectorAll('body *')) {
            const r = el.getBoundingClientRect();
            if (r.width === 0 && r.height === 0) continue;
            if (r.right > w + 0.5 || r.left < -0.5) out.push(`${el.tagName.toLowerCase()}${el.id ? '#' + el.id : ''}.${el.className} ${Math.round(r.left)}..${Math.round(r.right)}`);
          }
          return { w, scroll: document.documentElement.scrollWidth, out: out.slice(0, 10) };
        });
        assert.deepEqual(wide, { w: 390, scroll: 390, out: [] });
        assert.deepEqual(await axeFindings(page), [], 'axe-core, phone layout');
        await page.screenshot({ path: path.join(c.shots, 'dashboard_phone.png'), fullPage: true });
      }],
    ];
    for (const [name, run] of interactions) {
      try {
        await run();
      } catch (e) {
        e.message = `${name}: ${e.message}`;
        throw e;
      }
    }

    assert.deepEqual(problems, [], 'console errors');
    console.log(`dashboard ok: ${Object.keys(first).length} series, points ${JSON.stringify(first)} then ${JSON.stringify(second)}; ` +
      `${interactions.length} interactions; screenshots in ${c.shots}`);
  } finally {
    await context.close();
    fs.rmSync(userDir, { recursive: true, force: true });
  }
})().catch((e) => {
  console.error(`dashboard check failed: ${e.stack || e}`);
  process.exit(1);
});

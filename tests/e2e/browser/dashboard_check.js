// node dashboard_check.js BASE_URL CASE_JSON
// Drives the dashboard of a running service in headless Chromium and checks
// what it shows against the service's own answers, then walks a table of
// interactions. CASE_JSON: {"dbId", "manyId" (a library of 40 definitions
// over the same week), "lateId" (two definitions, the second from
// 2022-10-16 12:00), "unknownId", "start", "end"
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

async function history(prefix, step, start = c.start, end = c.end, dbId = c.dbId) {
  const q = new URLSearchParams({ dbId, step: String(step), startTime: notation(start), endTime: notation(end) });
  const env = await (await fetch(`${base}${prefix}/asset/info?${q}`)).json();
  assert.equal(env.errorNo, 200, `history answer: ${JSON.stringify(env)}`);
  return env.result.types;
}

// Per series label: the snapshots of the window the chart holds (it also
// holds the count in force at the window's start and end, at those times).
async function chartPoints(page) {
  return page.evaluate(() => {
    const { chart: u, series, last } = window.vorlDashboard;
    const [from, to] = [last.win.start / 1000, Math.min(last.win.end, Date.now()) / 1000];
    const out = {};
    series.forEach((s, i) => {
      out[s.label] = u.data[i + 1].filter((v, j) => v != null && u.data[0][j] !== from && u.data[0][j] !== to).length;
    });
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

// axe-core's findings of any impact on the page as it is.
async function axeFindings(page) {
  // Colours read mid-transition (the dimming of a load) are not the page's.
  await page.waitForFunction(() => document.getAnimations().length === 0);
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.addScriptTag({ path: AXE });
  const found = await page.evaluate(async () => {
    const r = await window.axe.run(document, { resultTypes: ['violations'] });
    return r.violations.map((v) => ({ id: v.id, impact: v.impact, nodes: v.nodes.map((n) => n.target.join(" ") + " " + (n.failureSummary || "").slice(0, 200)).slice(0, 3) }));
  });
  return found;
}

// WCAG contrast of two "#rrggbb" or "rgb(r, g, b)" colours.
function contrast(a, b) {
  const rgb = (c) => (c.startsWith('#') ? [1, 3, 5].map((i) => parseInt(c.slice(i, i + 2), 16)) : c.match(/\d+(\.\d+)?/g).slice(0, 3).map(Number));
  const lum = (c) => {
    const [r, g, bl] = rgb(c).map((v) => v / 255).map((v) => (v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4));
    return 0.2126 * r + 0.7152 * g + 0.0722 * bl;
  };
  const [x, y] = [lum(a), lum(b)].sort((p, q) => q - p);
  return (x + 0.05) / (y + 0.05);
}

// The newest snapshot of each definition before the time (a datetime-local
// value), from the endpoint itself: the count in force there.
async function inForce(prefix, at) {
  const types = await history(prefix, 1, c.start, new Date((seconds(at) - 1) * 1000).toISOString().slice(0, 19));
  const out = {};
  for (const t of types) {
    const newest = [...t.times].sort((a, b) => Date.parse(b.createTime) - Date.parse(a.createTime))[0];
    if (newest) out[t.defName] = newest.count;
  }
  return out;
}

const historyLength = (page) => page.evaluate(() => history.length);
const apiCalls = (requests, from) => requests.slice(from).map((u) => new URL(u).pathname.replace(/\/[0-9a-f]{24}$/, '/ID'));

// Types a time into a field key by key, as a person does.
async function typeTime(page, field, text) {
  await page.focus(field);
  await page.keyboard.press('Control+A');
  await page.keyboard.press('Backspace');
  await page.keyboard.type(text, { delay: 5 });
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
  assert.deepEqual(requests.slice(before).map((u) => new URL(u).pathname.replace(/\/[0-9a-f]{24}$/, '/ID'))
    .filter((p) => p !== `${prefix}/asset/libraries`).sort(), // the picker's list, at each page load
    [`${prefix}/asset/info`, `${prefix}/asset/info/types/ID`], 'the refused view sent no request');
}

(async () => {
  const info = await (await fetch(`${base}/.well-known/vorl`)).json();
  // The English of each service message, from the OpenAPI document.
  const doc = await (await fetch(`${base}${info.openapi}`)).json();
  const meanings = new Map(doc.components.schemas.ErrorAnswer.properties.errorDesc['x-messages'].filter((m) => m.text).map((m) => [m.text, m.meaning]));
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
    acceptDownloads: true,
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
  const problems = [];
  try {
    const page = context.pages()[0] || await context.newPage();
    page.on('console', (m) => { if (m.type() === 'error') problems.push(`console: ${m.text()}`); });
    page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
    const requests = watchRequests(page, info.prefix);

    const view = (over = {}) => `${base}/public/index.html?${new URLSearchParams({
      dbId: c.dbId, window: 'custom', start: c.start, end: c.end, step: String(c.step), refresh: '0', ...over })}`;
    const startUrl = view();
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
    const labels = await page.$$eval('#series tbody .toggle', (els) => els.map((e) => e.textContent));
    assert.deepEqual([...labels].sort(), Object.keys(first).sort(), 'a table row per series');

    // Min, max, mean and latest of each series, from the endpoint's points;
    // the mean always with one decimal.
    const stats = await page.$$eval('#series tbody tr', (trs) => Object.fromEntries(trs.map((tr) => [
      tr.querySelector('.toggle').textContent,
      ['min', 'max', 'mean', 'latest'].map((k) => tr.querySelector(`.${k}`).textContent.replace(/,/g, ''))])));
    const wantStats = {};
    const oneDecimal = new Intl.NumberFormat('en', { minimumFractionDigits: 1, maximumFractionDigits: 1, useGrouping: false });
    for (const t of firstTypes) {
      const pts = [...t.times].sort((a, b) => Date.parse(a.createTime) - Date.parse(b.createTime)).map((p) => p.count);
      const mean = oneDecimal.format(pts.reduce((a, v) => a + v, 0) / pts.length);
      wantStats[t.defName] = [Math.min(...pts), Math.max(...pts), mean, pts[pts.length - 1]].map(String);
    }
    assert.deepEqual(stats, wantStats, 'min, max, mean, latest');

    const box = await page.locator('#chart .u-over').boundingBox();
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
    const fieldSeconds = async (id) => seconds((await page.inputValue(id)).replace(' ', 'T'));
    const urlSpan = () => [seconds(query(page).get('start')), seconds(query(page).get('end'))];
    const goto = async (u) => { await page.goto(u); seen = await loaded(page, 0); };
    let zoomed;
    const interactions = [
      ['a typed time applies once: on Enter, on leaving the field, on Apply; never while typing', async () => {
        const cases = [
          ['#start', '2022-10-14 00:00:00', () => page.keyboard.press('Enter'), 'start'],
          ['#end', '2022-10-19 00:00:00', () => page.keyboard.press('Tab'), 'end'],
          ['#start', '2022-10-13 12:00:00', () => page.click('#apply'), 'start'],
        ];
        await goto(`${startUrl}&case=typing`); // no forward entries: each new one adds to the length
        for (const [field, text, commit, key] of cases) {
          const [n, len, before] = [requests.length, await historyLength(page), page.url()];
          await typeTime(page, field, text);
          await page.waitForTimeout(150);
          assert.equal(requests.length, n, `${field}: no request while typing`);
          assert.equal(page.url(), before, `${field}: no history entry while typing`);
          await commit();
          seen = await loaded(page, seen);
          await page.waitForTimeout(150); // a second load would have started by now
          assert.deepEqual(apiCalls(requests, n).sort(), [`${info.prefix}/asset/info`, `${info.prefix}/asset/info/types/ID`],
            `${field}: one load`);
          assert.equal(await historyLength(page), len + 1, `${field}: one history entry: ${before} -> ${page.url()}`);
          assert.equal(query(page).get(key), text.replace(' ', 'T'));
        }
        // A time field is one tab stop.
        await page.focus('#start');
        await page.keyboard.press('Tab');
        assert.equal(await page.evaluate(() => document.activeElement.id), 'end');
        await goto(startUrl);
      }],
      ['times are 24-hour everywhere', async () => {
        await goto(view({ start: '2022-10-13T14:08:32', end: '2022-10-13T23:30:00' }));
        assert.equal(await page.inputValue('#start'), '2022-10-13 14:08:32');
        assert.equal(await page.inputValue('#end'), '2022-10-13 23:30:00');
        assert.doesNotMatch(await page.textContent('#history-note'), /AM|PM/);
        await goto(startUrl);
      }],
      ['typed relative times: now-6h to now is the preset, now-5h a custom window', async () => {
        await typeTime(page, '#end', 'now');
        await page.keyboard.press('Enter');
        seen = await loaded(page, seen);
        await typeTime(page, '#start', 'now-6h');
        await page.keyboard.press('Enter');
        seen = await loaded(page, seen);
        assert.equal(query(page).get('window'), '6h');
        let [s, e] = await chartRange(page);
        assert.equal(e - s, 6 * 3600);
        assert.ok(Math.abs(e - Date.now() / 1000) < 60, 'ends now');
        await typeTime(page, '#start', 'now-5h');
        await page.keyboard.press('Enter');
        seen = await loaded(page, seen);
        assert.equal(query(page).get('window'), 'custom');
        assert.equal(query(page).get('start'), 'now-5h');
        [s, e] = await chartRange(page);
        assert.equal(e - s, 5 * 3600);
        await goto(startUrl);
      }],
      ['zoom by drag sets the URL\'s window', async () => {
        await page.mouse.move(box.x + box.width * 0.25, box.y + box.height / 2);
        await page.mouse.down();
        await page.mouse.move(box.x + box.width * 0.4, box.y + box.height / 2, { steps: 5 });
        await page.mouse.move(box.x + box.width * 0.55, box.y + box.height / 2, { steps: 5 });
        await page.mouse.up();
        seen = await loaded(page, seen);
        url = query(page);
        assert.equal(url.get('window'), 'custom');
        zoomed = urlSpan();
        const from = (zoomed[0] - seconds(c.start)) / span;
        const to = (zoomed[1] - seconds(c.start)) / span;
        assert.ok(Math.abs(from - 0.25) < 0.03 && Math.abs(to - 0.55) < 0.03, `zoomed to ${url.get('start')} .. ${url.get('end')}`);
        assert.deepEqual(await chartRange(page), zoomed, 'the chart shows the new window');
        assert.ok(await page.isVisible('#zoom-out'), 'the zoom can be undone');
      }],
      ['Back restores the previous window, Forward the zoomed one with its Reset zoom', async () => {
        await page.goBack();
        seen = await loaded(page, seen);
        assert.equal(query(page).get('start'), c.start);
        assert.equal(query(page).get('end'), c.end);
        assert.equal(await fieldSeconds('#start'), seconds(c.start));
        assert.deepEqual(await chartRange(page), [seconds(c.start), seconds(c.end)]);
        assert.ok(!(await page.isVisible('#zoom-out')), 'nothing to reset before the zoom');
        await page.goForward();
        seen = await loaded(page, seen);
        assert.deepEqual(urlSpan(), zoomed);
        assert.deepEqual(await chartRange(page), zoomed);
        assert.ok(await page.isVisible('#zoom-out'), 'Reset zoom is back with the zoomed view');
        await page.goBack();
        seen = await loaded(page, seen);
        await page.goForward();
        seen = await loaded(page, seen);
        await page.click('#zoom-out');
        seen = await loaded(page, seen);
        assert.deepEqual(urlSpan(), [seconds(c.start), seconds(c.end)], 'Reset zoom after Back and Forward');
        await page.goBack();
        seen = await loaded(page, seen);
      }],
      ['double-click zooms out to a wider window', async () => {
        await page.mouse.dblclick(box.x + box.width / 2, box.y + box.height / 2);
        seen = await loaded(page, seen);
        const [s, e] = urlSpan();
        assert.ok(s < zoomed[0] && e > zoomed[1], `zoomed out to ${query(page).get('start')} .. ${query(page).get('end')}`);
        await goto(startUrl);
      }],
      ['zooming out and shifting never reach past now', async () => {
        for (const act of [() => page.mouse.dblclick(box.x + box.width / 2, box.y + box.height / 2), () => page.click('#shift-fwd')]) {
          await goto(view({ window: '6h', start: '', end: '' }));
          await act();
          seen = await loaded(page, seen);
          const [s, e] = await chartRange(page);
          assert.ok(e <= Date.now() / 1000 + 1, `ends ${new Date(e * 1000).toISOString()}, past now`);
          assert.ok(e - s >= 6 * 3600, 'still at least the window');
        }
        await goto(startUrl);
        await page.click('#shift-back');
        seen = await loaded(page, seen);
        assert.deepEqual(urlSpan(), [seconds(c.start) - span / 2, seconds(c.end) - span / 2], 'back by half the window');
        await page.click('#shift-fwd');
        seen = await loaded(page, seen);
        assert.deepEqual(urlSpan(), [seconds(c.start), seconds(c.end)], 'forward by half the window');
      }],
      ['counts are steps, and a zoomed window starts with the count in force', async () => {
        const [from, to] = ['2022-10-15T00:00:00', '2022-10-15T06:00:00'];
        await goto(view({ start: from, end: to, step: '60' }));
        const want = await inForce(info.prefix, from);
        const got = await page.evaluate(() => {
          const { chart: u } = window.vorlDashboard;
          return { x0: u.data[0][0], first: Object.fromEntries(u.series.slice(1).map((s, i) => [s.label, u.data[i + 1][0]])) };
        });
        assert.equal(got.x0, seconds(from), 'the chart begins at the window start');
        assert.deepEqual(got.first, want, 'the count in force at the start, per series');
        // The line of one series, alone: between two snapshots of different
        // counts it runs level at the earlier count, then rises or falls.
        await page.locator('#series tbody tr').first().locator('.toggle').click();
        const probe = await page.evaluate(() => {
          const { chart: u } = window.vorlDashboard;
          const i = u.series.findIndex((s, k) => k > 0 && s.show);
          const xs = u.data[0].map((x, j) => [x, u.data[i][j]]).filter(([, y]) => y != null);
          for (let k = 0; k + 1 < xs.length; k++) {
            const [a, b] = [xs[k], xs[k + 1]];
            const [ya, yb] = [u.valToPos(a[1], 'y', true), u.valToPos(b[1], 'y', true)];
            if (Math.abs(ya - yb) < 12) continue;
            const x = Math.round(u.valToPos((a[0] * 3 + b[0]) / 4, 'x', true));
            const ctx = u.ctx;
            const at = (y) => ctx.getImageData(x, Math.round(y), 1, 1).data[3];
            return { level: Math.max(at(ya - 1), at(ya), at(ya + 1)), slope: at(ya + (yb - ya) / 4) };
          }
          return null;
        });
        assert.ok(probe, 'a series with two snapshots of different counts');
        assert.ok(probe.level > 0 && probe.slope === 0, `drawn as a step: ${JSON.stringify(probe)}`);
        await goto(startUrl);
      }],
      ['an empty window and one before the first snapshot say so in the chart', async () => {
        await goto(view({ start: '2021-01-01T00:00:00', end: '2021-01-02T00:00:00' }));
        assert.ok(await page.isVisible('#chart-message'));
        assert.match(await page.textContent('#chart-message'), /^No snapshots in this window\. Widen it/);
        assert.deepEqual(await axeFindings(page), [], 'axe-core, empty window');
        await goto(view({ start: '2022-10-10T00:00:00', end: '2022-10-16T00:00:00', step: '60' }));
        assert.ok(await page.isVisible('#data-begins'));
        assert.match(await page.textContent('#data-begins'), /^Data begins 2022-10-13 00:01:00 UTC/);
        await goto(startUrl);
        assert.ok(!(await page.isVisible('#chart-message')) && !(await page.isVisible('#data-begins')), 'nothing to say about a full window');
      }],
      ['the tooltip lists every shown series at the cursor, largest first, the hovered one marked', async () => {
        const target = await page.evaluate(() => {
          const { chart: u } = window.vorlDashboard;
          const j = Math.floor(u.data[0].length * 0.6);
          // The series on top there, when it stands clear of the next one.
          const vals = u.series.map((s, i) => {
            if (i === 0) return null;
            let k = j;
            while (k >= 0 && u.data[i][k] == null) --k;
            return { i, v: u.data[i][k], label: s.label };
          }).filter(Boolean).sort((a, b) => b.v - a.v);
          return { left: u.valToPos(u.data[0][j], 'x'), top: u.valToPos(vals[0].v, 'y'), label: vals[0].label, n: vals.length };
        });
        await page.mouse.move(box.x + target.left, box.y + target.top);
        await page.waitForSelector('#tooltip:not([hidden])');
        const tip = await page.$$eval('#tooltip li', (lis) => lis.map((li) => ({
          label: li.querySelector('.name').textContent, value: Number(li.querySelector('.num').textContent.replace(/,/g, '')), focus: li.classList.contains('focus') })));
        assert.equal(tip.length, target.n, 'every shown series');
        assert.deepEqual(tip.map((t) => t.value), [...tip.map((t) => t.value)].sort((a, b) => b - a), 'largest first');
        assert.deepEqual(tip.filter((t) => t.focus).map((t) => t.label), [target.label], 'the hovered series is marked');
        assert.match(await page.textContent('#tooltip .tip-time'), /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC$/);
        await page.mouse.move(box.x + box.width / 2, box.y + box.height + 80);
      }],
      ['click shows only that series, again all; Ctrl+click toggles one', async () => {
        assert.match(await page.textContent('#chart-hint'), /Click a row to show only that series, Ctrl\+click/);
        const shownLabels = () => page.evaluate(() => window.vorlDashboard.chart.series.slice(1).filter((s) => s.show).map((s) => s.label));
        const all = await shownLabels();
        const rows = page.locator('#series tbody tr');
        const one = await rows.nth(1).locator('.toggle').textContent();
        await rows.nth(1).locator('.toggle').click();
        assert.deepEqual(await shownLabels(), [one], 'isolated');
        await rows.nth(1).locator('.toggle').click();
        assert.deepEqual(await shownLabels(), all, 'all again');
        await rows.nth(2).locator('.toggle').click({ modifiers: ['Control'] });
        const other = await rows.nth(2).locator('.toggle').textContent();
        assert.deepEqual(await shownLabels(), all.filter((l) => l !== other), 'Ctrl+click hides one');
        assert.equal(await rows.nth(2).locator('.toggle').getAttribute('aria-pressed'), 'false');
        await rows.nth(2).locator('.toggle').click({ modifiers: ['Control'] });
        assert.deepEqual(await shownLabels(), all, 'Ctrl+click shows it again');
        assert.equal(query(page).get('hide'), null);
      }],
      ['a hidden series stays hidden through two refreshes', async () => {
        const row = page.locator('#series tbody tr').first();
        const key = await row.getAttribute('data-key');
        const label = await row.locator('.toggle').textContent();
        await row.locator('.toggle').click({ modifiers: ['Control'] });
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
        await page.locator('#series tbody tr').first().click({ position: { x: 300, y: 5 }, modifiers: ['Control'] });
        assert.equal(query(page).get('hide'), null);
        assert.equal(await page.evaluate((l) => window.vorlDashboard.chart.series.find((s) => s.label === l).show, label), true);
      }],
      ['the chart from the keyboard: arrows move the cursor, + and - zoom', async () => {
        await page.focus('#chart');
        await page.keyboard.press('ArrowRight');
        await page.waitForSelector('#tooltip:not([hidden])');
        const idx = () => page.evaluate(() => window.vorlDashboard.chart.cursor.idx);
        assert.equal(await idx(), 0);
        await page.keyboard.press('ArrowRight');
        assert.equal(await idx(), 1);
        await page.keyboard.press('End');
        const n = await page.evaluate(() => window.vorlDashboard.chart.data[0].length);
        assert.equal(await idx(), n - 1);
        await page.keyboard.press('Home');
        for (let i = 0; i < 20; i++) await page.keyboard.press('ArrowRight');
        const at = await page.evaluate(() => window.vorlDashboard.chart.data[0][window.vorlDashboard.chart.cursor.idx]);
        await page.keyboard.press('+');
        seen = await loaded(page, seen);
        const [s, e] = urlSpan();
        assert.ok(Math.abs(e - s - span / 2) <= 2 && s <= at && at <= e, `zoomed in around the cursor: ${s}..${e}`);
        await page.focus('#chart');
        await page.keyboard.press('-');
        seen = await loaded(page, seen);
        assert.deepEqual(urlSpan(), [seconds(c.start), seconds(c.end)], 'zoomed out again');
      }],
      ['the shown data as CSV', async () => {
        const [download] = await Promise.all([page.waitForEvent('download'), page.click('#csv')]);
        const text = fs.readFileSync(await download.path(), 'utf8').trim().split('\r\n');
        const want = await page.evaluate(() => {
          const { chart: u } = window.vorlDashboard;
          return { labels: u.series.slice(1).filter((s) => s.show).map((s) => s.label), n: u.data[0].length,
            first: new Date(u.data[0][0] * 1000).toISOString().slice(0, 19).replace('T', ' ') };
        });
        assert.deepEqual(text[0].split(','), ['time_utc', ...want.labels]);
        assert.equal(text.length, want.n + 1, 'a line per time');
        assert.equal(text[1].split(',')[0], want.first, 'UTC times');
        const latest = Object.fromEntries(Object.entries(wantStats).map(([k, v]) => [k, v[3]]));
        const lastLine = text[text.length - 1].split(',');
        assert.deepEqual(Object.fromEntries(want.labels.map((l, i) => [l, lastLine[i + 1]])), latest, 'the last line holds the latest counts');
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
          await page.fill('#start', notation(c.end));
          await page.locator('#start').dispatchEvent('change');
        }, /The window's start \(.*\) is not before its end \(.*\)/, '#start');
        seen = await loadCount(page);
      }],
      ['a time that is not one shows its message and makes no request', async () => {
        await refusedWithoutRequest(page, requests, info.prefix, async () => {
          await page.fill('#end', 'yesterday 2 PM');
          await page.locator('#end').dispatchEvent('change');
        }, /"yesterday 2 PM" is not a time: type it as 2022-10-20 09:35:10 \(24-hour, UTC\)/, '#end');
        seen = await loadCount(page);
      }],
      ['the unknown library shows the explanation beside the service\'s text', async () => {
        await page.fill('#db-id', c.unknownId);
        await page.click('#controls button[type=submit]');
        seen = await loaded(page, seen);
        assert.equal(await page.textContent('#error .explain'), meanings.get('资产数据为空'), 'the English of the OpenAPI document');
        assert.equal(await page.textContent('#error .original q'), '资产数据为空');
        assert.equal(await page.getAttribute('#error .original q', 'lang'), 'zh');
        assert.ok(await page.evaluate(() => document.body.classList.contains('stale')), 'the old numbers are dimmed');
        assert.deepEqual(await axeFindings(page), [], 'axe-core, error state');
        await page.goBack();
        seen = await loaded(page, seen);
        assert.equal(await page.textContent('#error'), '');
      }],
      ['times in the browser\'s zone by choice, every one labelled', async () => {
        await page.selectOption('#tz', 'local');
        const shifted = new Date((seconds(c.start) + ZONE_HOURS * 3600) * 1000).toISOString().slice(0, 19);
        assert.equal(await fieldSeconds('#start'), seconds(shifted));
        assert.deepEqual(await page.$$eval('.tz-label', (els) => els.map((e) => e.textContent)), [`(${BROWSER_ZONE})`, `(${BROWSER_ZONE})`]);
        assert.match(await page.textContent('#history-note'), new RegExp(`${notation(shifted)} – .* ${BROWSER_ZONE}$`));
        assert.match(await page.textContent('#status'), new RegExp(` ${BROWSER_ZONE}\\.$`));
        assert.equal(query(page).get('tz'), 'local');
        assert.equal(query(page).get('start'), c.start, 'the URL keeps UTC');
        await page.selectOption('#tz', 'utc');
        assert.equal(await fieldSeconds('#start'), seconds(c.start));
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
        assert.deepEqual([await page.inputValue('#start'), await page.inputValue('#end')], ['now-90d', 'now']);
        await page.goBack();
        seen = await loaded(page, seen);
      }],
      ['axe-core finds nothing in either theme; borders, bars and lines stand out from the card', async () => {
        for (const theme of ['light', 'dark']) {
          await page.selectOption('#theme', theme);
          assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), theme);
          assert.deepEqual(await axeFindings(page), [], `axe-core, ${theme} theme`);
          const colours = await page.evaluate(() => {
            const card = getComputedStyle(document.querySelector('.card')).backgroundColor;
            const of = (sel, prop) => [...document.querySelectorAll(sel)].map((e) => getComputedStyle(e)[prop]);
            return {
              card,
              borders: of('#controls input, #controls select, .filters input, .filters select', 'borderTopColor'),
              bars: of('#counts .bar', 'backgroundColor'),
              lines: window.vorlDashboard.chart.series.slice(1).map((s) => s._stroke || s.stroke()),
            };
          });
          for (const [kind, list] of Object.entries({ borders: colours.borders, bars: colours.bars, lines: colours.lines })) {
            assert.ok(list.length > 0, kind);
            for (const col of list) assert.ok(contrast(col, colours.card) >= 3, `${theme}: ${kind} ${col} on ${colours.card}: ${contrast(col, colours.card).toFixed(2)}`);
          }
          await page.screenshot({ path: path.join(c.shots, `dashboard_${theme}.png`), fullPage: true });
        }
        // "system" follows the system's scheme, also when it changes under an open page.
        await page.selectOption('#theme', 'system');
        const cardSum = () => page.evaluate(() => getComputedStyle(document.querySelector('.card')).backgroundColor
          .match(/\d+/g).slice(0, 3).reduce((a, x) => a + Number(x), 0));
        // The page hears of a change of the system's scheme at its next rendering
        // step, not at once: a bounded wait for the card to turn, then the check.
        const turned = (dark) => page.waitForFunction((d) => {
          const sum = getComputedStyle(document.querySelector('.card')).backgroundColor.match(/\d+/g).slice(0, 3)
            .reduce((a, x) => a + Number(x), 0);
          return d ? sum < 150 : sum > 600;
        }, dark, { timeout: 5000 }).catch(() => {});
        await turned(true);
        assert.ok(await cardSum() < 150, `system dark: card ${await cardSum()}`);
        await page.emulateMedia({ colorScheme: 'light' });
        await turned(false);
        assert.ok(await cardSum() > 600, `system light: card ${await cardSum()}`);
        await page.emulateMedia({ colorScheme: 'dark' });
        await turned(true);
        assert.ok(await cardSum() < 150, `system dark again: card ${await cardSum()}`);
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
        await page.setViewportSize({ width: 1400, height: 900 });
      }],
      ['a library of 40: grouped by type, filtered, top N, log scale, one line style each', async () => {
        await goto(view({ dbId: c.manyId }));
        const rowsOf = () => page.$$eval('#series tbody tr', (trs) => trs.map((tr) => ({
          label: tr.querySelector('.toggle').textContent,
          type: tr.querySelector('.opt').textContent,
          ...Object.fromEntries(['min', 'max', 'mean', 'latest'].map((k) => [k, tr.querySelector(`.${k}`).textContent])),
        })));
        let all = await rowsOf();
        assert.equal(all.length, 40);
        const order = ['mesh', 'image', 'material', 'env3d'];
        assert.deepEqual(all.map((r) => r.type), [...all.map((r) => r.type)].sort((a, b) => order.indexOf(a) - order.indexOf(b)), 'grouped by type');
        // One number format: separators, whole counts, one decimal of mean.
        for (const r of all) {
          for (const k of ['min', 'max', 'latest']) assert.match(r[k], /^\d{1,3}(,\d{3})*$/, `${r.label} ${k}`);
          assert.match(r.mean, /^\d{1,3}(,\d{3})*\.\d$/, `${r.label} mean`);
        }
        assert.ok(all.some((r) => r.max.length > 7), 'a count in the millions');
        assert.ok((await page.$$eval('#counts .count', (els) => els.map((e) => e.textContent))).includes('1,234'), 'counts with separators');
        const nowrap = await page.$$eval('.num, thead th', (els) => els.filter((e) => {
          const st = getComputedStyle(e);
          return st.overflowWrap === 'anywhere' || st.whiteSpace !== 'nowrap';
        }).map((e) => e.outerHTML.slice(0, 60)));
        assert.deepEqual(nowrap, [], 'numbers and headings do not wrap');
        // Eight hues by five line styles: no two series drawn alike.
        const styles = await page.evaluate(() => window.vorlDashboard.chart.series.slice(1).map((s) => `${s._stroke} ${JSON.stringify(s.dash)}`));
        assert.equal(new Set(styles).size, 40, 'forty distinct line styles');

        const shownCount = () => page.evaluate(() => window.vorlDashboard.chart.series.slice(1).filter((s) => s.show).length);
        await page.selectOption('#type-filter', '20');
        assert.deepEqual([...new Set((await rowsOf()).map((r) => r.type))], ['image']);
        assert.equal(await shownCount(), 10);
        await page.selectOption('#type-filter', '');
        await page.fill('#search', 'SKIES');
        assert.deepEqual((await rowsOf()).map((r) => r.label).sort(), ['Night skies', 'Skies']);
        assert.equal(await shownCount(), 2);
        await page.fill('#search', '');
        await page.selectOption('#top', '5');
        const top = (await rowsOf()).map((r) => r.label);
        const byLatest = [...all].sort((a, b) => Number(b.latest.replace(/,/g, '')) - Number(a.latest.replace(/,/g, ''))).slice(0, 5).map((r) => r.label);
        assert.deepEqual([...top].sort(), [...byLatest].sort(), 'top 5 by latest');
        assert.equal(await shownCount(), 5);
        assert.equal(query(page).get('top'), '5');
        await page.selectOption('#top', '0');

        // The legend table sorts by a column, largest first, then smallest.
        await page.click('#series th[data-sort="max"] .sort');
        assert.equal(await page.getAttribute('#series th[data-sort="max"]', 'aria-sort'), 'descending');
        const maxes = (await rowsOf()).map((r) => Number(r.max.replace(/,/g, '')));
        assert.deepEqual(maxes, [...maxes].sort((a, b) => b - a));
        await page.click('#series th[data-sort="max"] .sort');
        const up = (await rowsOf()).map((r) => Number(r.max.replace(/,/g, '')));
        assert.deepEqual(up, [...up].sort((a, b) => a - b));

        // The series in the millions flattens the others on a linear scale,
        // not on the log scale.
        const lift = () => page.evaluate(() => {
          const u = window.vorlDashboard.chart;
          const i = u.series.findIndex((s) => s.label === 'Tables');
          const v = u.data[i].find((x) => x != null);
          return u.valToPos(0, 'y') - u.valToPos(v, 'y');
        });
        assert.ok(await lift() < 3, 'flat on the linear scale');
        await page.selectOption('#scale', 'log');
        assert.ok(await lift() > 40, `lifted on the log scale: ${await lift()}`);
        await page.click('#series th[data-sort="type"] .sort');
        all = await rowsOf();
        assert.equal(all.length, 40);
        await page.screenshot({ path: path.join(c.shots, 'dashboard_40.png'), fullPage: true });
        assert.deepEqual(await axeFindings(page), [], 'axe-core, 40 definitions');
        await page.selectOption('#theme', 'light');
        assert.deepEqual(await axeFindings(page), [], 'axe-core, 40 definitions, light');
        await page.screenshot({ path: path.join(c.shots, 'dashboard_40_light.png'), fullPage: true });
        await page.selectOption('#theme', 'system');

        // On a phone: the controls fold away and the chart is on the first screen.
        await page.setViewportSize({ width: 390, height: 844 });
        await page.reload();
        seen = await loaded(page, 0);
        assert.equal(await page.evaluate(() => document.getElementById('controls-box').open), false, 'controls folded');
        const chart = await page.locator('#chart').boundingBox();
        assert.ok(chart.y + chart.height <= 844, `the chart ends at ${chart.y + chart.height}`);
        const split = await page.evaluate(() => [...document.querySelectorAll('#series .num, #series thead th, #counts .num')].filter((e) => {
          if (!e.offsetParent) return false;
          // The rectangles of its text: one line when their tops agree.
          const rects = [];
          const walk = document.createTreeWalker(e, NodeFilter.SHOW_TEXT);
          for (let n = walk.nextNode(); n; n = walk.nextNode()) {
            const r = document.createRange();
            r.selectNodeContents(n);
            rects.push(...[...r.getClientRects()].filter((x) => x.width > 0));
          }
          const tops = rects.map((x) => x.top);
          return rects.length && Math.max(...tops) - Math.min(...tops) > rects[0].height / 2;
        }).map((e) => e.textContent));
        assert.deepEqual(split, [], 'no number or heading on two lines');
        assert.deepEqual(await axeFindings(page), [], 'axe-core, 40 definitions on a phone');
        await page.screenshot({ path: path.join(c.shots, 'dashboard_40_phone.png') });
        await page.selectOption('#theme', 'light');
        assert.deepEqual(await axeFindings(page), [], 'axe-core, 40 definitions on a phone, light');
        await page.screenshot({ path: path.join(c.shots, 'dashboard_40_phone_light.png') });
        await page.selectOption('#theme', 'system');
        await page.setViewportSize({ width: 1400, height: 900 });
      }],
      ['the libraries opened before, then those the service lists, are offered in the id field', async () => {
        const offered = await page.$$eval('#recent-libraries option', (os) => os.map((o) => [o.value, o.label]));
        assert.deepEqual(offered.map(([v]) => v).slice(0, 2), [c.manyId, c.dbId], 'newest first');
        assert.match(offered[0][1], /^forty definitions · 40 definitions · opened \d{4}-/);
        assert.ok(!offered.some(([v]) => v === c.unknownId), 'not a library that failed');
        assert.equal(await page.getAttribute('#db-id', 'list'), 'recent-libraries');
        // A fresh browser knows no library: the service's list alone.
        await page.evaluate(() => localStorage.removeItem('vorl-libraries'));
        await page.reload();
        seen = await loaded(page, 0);
        const listed = await page.$$eval('#recent-libraries option', (os) => os.map((o) => [o.value, o.label]));
        const byId = Object.fromEntries(listed);
        assert.equal(listed.length, 3, JSON.stringify(listed));
        assert.equal(byId[c.lateId], 'a definition added later');
        assert.equal(byId[c.dbId], 'browser test', 'listed by the service, with its label');
        assert.match(byId[c.manyId], /^forty definitions · 40 definitions · opened /, 'the one shown is opened again');
      }],
    ];
    // Faults seen with a library of 40 definitions, each a case.
    const manyView = (over = {}) => view({ dbId: c.manyId, ...over });
    const styles = () => page.evaluate(() => Object.fromEntries(window.vorlDashboard.chart.series.slice(1)
      .map((s) => [s.label, `${s._stroke} ${JSON.stringify(s.dash)}`])));
    const hex = (rgb) => `#${rgb.match(/\d+/g).slice(0, 3).map((v) => Number(v).toString(16).padStart(2, '0')).join('')}`;
    const disabled = () => page.evaluate(() => ['csv', 'shift-back', 'shift-fwd'].map((id) => document.getElementById(id).disabled));
    const inside = (a, b) => a.x >= b.x - 0.5 && a.y >= b.y - 0.5 && a.x + a.width <= b.x + b.width + 0.5 && a.y + a.height <= b.y + b.height + 0.5;
    const overlap = (a, b) => a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
    const faults = [
      ['every definition in every preset window, from the count in force, each in its own style', async () => {
        await goto(manyView());
        const want = await styles();
        assert.equal(Object.keys(want).length, 40);
        // The newest snapshot of each definition: the count in force now.
        const week = await history(info.prefix, 1, c.start, c.end, c.manyId);
        const newest = Object.fromEntries(week.map((t) => [t.defName, t.times.reduce((a, p) => (Date.parse(p.createTime) > Date.parse(a.createTime) ? p : a)).count]));
        for (const win of ['1h', '3h', '6h', '12h', '24h', '2d', '7d', '30d', '90d']) {
          await goto(manyView({ window: win, start: '', end: '' }));
          assert.deepEqual(await styles(), want, `${win}: 40 series, each in the style it has in the week`);
          const first = await page.evaluate(() => {
            const u = window.vorlDashboard.chart;
            return Object.fromEntries(u.series.slice(1).map((s, i) => [s.label, u.data[i + 1][0]]));
          });
          assert.deepEqual(first, newest, `${win}: the count in force at the start`);
        }
        await goto(manyView());
        await page.selectOption('#type-filter', '30');
        assert.deepEqual(await styles(), want, 'a filter keeps every style');
        // The legend's swatch is the line's colour.
        const pairs = await page.evaluate(() => [...document.querySelectorAll('#series tbody tr')].map((tr) => {
          const u = window.vorlDashboard.chart;
          return [getComputedStyle(tr.querySelector('.swatch')).borderTopColor, u.series[Number(tr.dataset.index)]._stroke];
        }));
        assert.equal(pairs.length, 10);
        for (const [swatch, line] of pairs) assert.equal(hex(swatch), line.toLowerCase(), 'swatch and line agree');
        await page.selectOption('#type-filter', '');
      }],
      ['no colour means two things: the count bars are in none of the series colours', async () => {
        await goto(manyView());
        const { bars, lines } = await page.evaluate(() => ({
          bars: [...document.querySelectorAll('#counts .bar')].map((e) => getComputedStyle(e).backgroundColor),
          lines: window.vorlDashboard.chart.series.slice(1).map((s) => s._stroke.toLowerCase()),
        }));
        assert.equal(bars.length, 40);
        assert.deepEqual(bars.map(hex).filter((b) => lines.includes(b)), [], 'bar colours that are also line colours');
      }],
      ['the counts card never makes the page scroll sideways from 1024 px, its counts whole and its bars readable', async () => {
        for (const width of [1024, 1280, 1440]) {
          await page.setViewportSize({ width, height: 900 });
          await goto(manyView());
          const got = await page.evaluate(() => ({
            scroll: document.documentElement.scrollWidth - document.documentElement.clientWidth,
            cut: [...document.querySelectorAll('#counts .count, #counts-total')].filter((e) => e.scrollWidth > e.clientWidth).map((e) => e.textContent),
            outside: [...document.querySelectorAll('#counts-card *')].filter((e) => e.getBoundingClientRect().right > document.getElementById('counts-card').getBoundingClientRect().right + 0.5).length,
            narrowest: Math.min(...[...document.querySelectorAll('#counts td.bar-col')].map((e) => e.getBoundingClientRect().width)),
            // Every count in the one column of counts.
            columns: new Set([...document.querySelectorAll('#counts .count, #counts-total')].map((e) => Math.round(e.getBoundingClientRect().right))).size,
          }));
          assert.equal(got.columns, 1, `${width} px: the counts in one column`);
          assert.deepEqual({ scroll: got.scroll, cut: got.cut, outside: got.outside }, { scroll: 0, cut: [], outside: 0 }, `${width} px`);
          assert.ok(got.narrowest >= 40, `${width} px: bars ${got.narrowest} px wide`);
          if (width === 1280) {
            await page.screenshot({ path: path.join(c.shots, 'dashboard_40_1280.png'), fullPage: true });
            await page.selectOption('#theme', 'light');
            await page.screenshot({ path: path.join(c.shots, 'dashboard_40_1280_light.png'), fullPage: true });
            await page.selectOption('#theme', 'system');
          }
        }
        await page.setViewportSize({ width: 1400, height: 900 });
      }],
      ['the tooltip holds every series in a scrolling box inside the viewport, the hovered one first', async () => {
        await page.setViewportSize({ width: 1400, height: 700 });
        await goto(manyView());
        const over = await page.locator('#chart .u-over').boundingBox();
        const target = await page.evaluate(() => {
          const u = window.vorlDashboard.chart;
          const j = Math.floor(u.data[0].length * 0.5);
          const i = u.series.findIndex((s) => s.label === 'Chairs');
          let k = j;
          while (k >= 0 && u.data[i][k] == null) --k;
          return { left: u.valToPos(u.data[0][j], 'x'), top: u.valToPos(u.data[i][k], 'y') };
        });
        await page.mouse.move(over.x + target.left, over.y + target.top);
        await page.waitForSelector('#tooltip:not([hidden])');
        const tip = await page.evaluate(() => {
          const t = document.getElementById('tooltip');
          const ol = t.querySelector('ol');
          const r = t.getBoundingClientRect();
          return {
            labels: [...t.querySelectorAll('li')].map((li) => [li.querySelector('.name').textContent, li.classList.contains('focus')]),
            box: { top: r.top, bottom: r.bottom, left: r.left, right: r.right }, vw: innerWidth, vh: innerHeight,
            scrolls: ol.scrollHeight > ol.clientHeight && getComputedStyle(ol).overflowY === 'auto',
          };
        });
        assert.equal(tip.labels.length, 40, 'every shown series');
        assert.deepEqual(tip.labels[0], ['Chairs', true], 'the hovered series first, marked');
        assert.ok(tip.box.top >= 0 && tip.box.left >= 0 && tip.box.bottom <= tip.vh && tip.box.right <= tip.vw, `inside the viewport: ${JSON.stringify(tip.box)}`);
        assert.ok(tip.scrolls, 'the list scrolls');
        await page.screenshot({ path: path.join(c.shots, 'state_tooltip.png') });
        await page.mouse.wheel(0, 200);
        assert.ok(await page.evaluate(() => document.querySelector('#tooltip ol').scrollTop) > 0, 'the wheel scrolls the list');
        await page.mouse.move(over.x + over.width / 2, over.y + over.height + 120);
        await page.setViewportSize({ width: 1400, height: 900 });
      }],
      ['+ never moves the window past now', async () => {
        await goto(manyView({ window: '6h', start: '', end: '' }));
        await page.focus('#chart');
        await page.keyboard.press('End');
        await page.keyboard.press('+');
        seen = await loaded(page, seen);
        const [s, e] = urlSpan();
        assert.ok(e <= Date.now() / 1000 + 1, `ends ${query(page).get('end')}, past now`);
        assert.equal(e - s, 3 * 3600, 'half the window');
      }],
      ['a message in English, the service\'s own words beside it in a smaller line', async () => {
        await goto(view({ dbId: c.unknownId }));
        assert.equal(await page.textContent('#error .explain'), meanings.get('资产数据为空'));
        assert.equal(await page.textContent('#error .original q'), '资产数据为空');
        const [big, small] = await page.evaluate(() => ['.explain', '.original'].map((s) => parseFloat(getComputedStyle(document.querySelector(`#error ${s}`)).fontSize)));
        assert.ok(small < big, `${small} px beside ${big} px`);
      }],
      ['no library, an unknown one and an empty window say what to do; CSV and the shifts wait', async () => {
        const cases = [
          [`${base}/public/index.html`, /scripts\/load-library FILE/, [true, true, true]],
          [view({ dbId: c.unknownId }), /Check the id .*scripts\/load-library FILE/, [true, true, true]],
          [view({ start: '2021-01-01T00:00:00', end: '2021-01-02T00:00:00' }), /No snapshots in this window\. Widen it/, [true, false, true]],
          [view(), null, [false, false, false]],
        ];
        for (const [u, said, off] of cases) {
          await goto(u);
          const msg = page.locator('#chart-message');
          if (said) {
            assert.match(await msg.textContent(), said, u);
            assert.ok(inside(await msg.boundingBox(), await page.locator('#chart-wrap').boundingBox()), 'said in the chart\'s place');
          } else {
            assert.ok(!(await msg.isVisible()), 'nothing to say');
          }
          assert.deepEqual(await disabled(), off, `${u}: Download CSV, ‹, › disabled`);
          if (said) assert.deepEqual(await axeFindings(page), [], `axe-core, ${u}`);
          if (said) await page.screenshot({ path: path.join(c.shots, `state_${cases.findIndex((x) => x[0] === u)}.png`) });
        }
        // The first time label of an empty window is whole.
        await goto(view({ start: '2021-01-01T00:00:00', end: '2021-01-02T00:00:00' }));
        const room = await page.evaluate(() => {
          const u = window.vorlDashboard.chart;
          const ax = u.axes[0];
          const ctx = document.createElement('canvas').getContext('2d');
          ctx.font = '12px system-ui, sans-serif';
          const w = Math.max(...String(ax._values[0]).split('\n').map((l) => ctx.measureText(l).width));
          return u.bbox.left / devicePixelRatio + u.valToPos(ax._splits[0], "x") - w / 2;
        });
        assert.ok(room >= 0, `the first time label starts ${room} px left of the chart`);
        await goto(startUrl);
      }],
      ['on a phone: a visible Theme label, touch words in the hint, where data begins said outside the plot', async () => {
        for (const width of [390, 1400]) {
          await page.setViewportSize({ width, height: 844 });
          await goto(view({ start: '2022-10-10T00:00:00', end: '2022-10-16T00:00:00', step: '60' }));
          const note = await page.locator('#data-begins').boundingBox();
          assert.ok(note, 'where data begins is said');
          assert.ok(!overlap(note, await page.locator('#chart .u-over').boundingBox()), `${width} px: the note is outside the plot`);
          await page.screenshot({ path: path.join(c.shots, `state_before_data_${width}.png`) });
        }
        await page.setViewportSize({ width: 390, height: 844 });
        const label = await page.evaluate(() => {
          const l = document.getElementById('theme').closest('label');
          const range = document.createRange();
          range.selectNodeContents(l.firstChild);
          return { text: l.firstChild.textContent.trim(), width: range.getBoundingClientRect().width, size: parseFloat(getComputedStyle(l).fontSize) };
        });
        assert.equal(label.text, 'Theme');
        assert.ok(label.width > 10 && label.size >= 11, `the Theme label is seen: ${JSON.stringify(label)}`);
        const hint = await page.evaluate(() => document.getElementById('chart-hint').innerText);
        assert.doesNotMatch(hint, /drag|double-click|ctrl/i);
        assert.match(hint, /Tap a row/);
        await page.setViewportSize({ width: 1400, height: 900 });
      }],
      ['the log axis: one notation for its ticks, and the hatched part before the data', async () => {
        await goto(manyView({ scale: 'log' }));
        const ticks = await page.evaluate(() => window.vorlDashboard.chart.axes[1]._values.filter(Boolean));
        assert.ok(ticks.length >= 4, ticks.join(' '));
        assert.ok(ticks.every((t) => /^\d+(\.\d)?[KMB]?$/.test(t)) || ticks.every((t) => /^\d{1,3}(,\d{3})*$/.test(t)), `one notation: ${ticks.join(' ')}`);
        await goto(view({ start: '2022-10-10T00:00:00', end: '2022-10-16T00:00:00', step: '60', scale: 'log' }));
        const band = await page.locator('#chart-nodata').boundingBox();
        assert.ok(band && band.width > 20, `the band before the data: ${JSON.stringify(band)}`);
        await goto(startUrl);
      }],
      ['the counts card shows the last snapshots at once, then the fresh counts', async () => {
        let release;
        const held = new Promise((r) => { release = r; });
        await page.route('**/asset/info/types/**', async (route) => { await held; await route.continue(); });
        const before = await loadCount(page);
        await page.goto(manyView());
        await page.waitForSelector('#counts .as-of');
        const early = await page.$$eval('#counts tbody tr', (trs) => trs.map((tr) => [tr.querySelector('td.def').firstChild.textContent, tr.querySelector('.count').textContent.replace(/,/g, ''), tr.querySelector('.as-of')?.textContent || '']));
        const week = await history(info.prefix, 1, c.start, c.end, c.manyId);
        const last = Object.fromEntries(week.map((t) => {
          const p = t.times.reduce((a, q) => (Date.parse(q.createTime) > Date.parse(a.createTime) ? q : a));
          return [t.defName, [String(p.count), `as of ${p.createTime.replace('T', ' ').replace('Z', '')}`]];
        }));
        assert.deepEqual(Object.fromEntries(early.map(([n, v, a]) => [n, [v, a]])), last, 'each definition\'s last snapshot, with its time');
        release();
        await page.unroute('**/asset/info/types/**');
        seen = await loaded(page, before > 0 ? 0 : 0);
        assert.equal(await page.locator('#counts .as-of').count(), 0, 'replaced by the fresh counts');
        assert.ok((await page.$$eval('#counts .count', (els) => els.map((e) => e.textContent))).includes('1,234'));
      }],
    ];
    // What the page adds to the chart, each a case.
    const features = [
      ['a colour of the user\'s choosing per series, kept in the URL', async () => {
        await goto(manyView());
        const row = page.locator('#series tbody tr').nth(2);
        const key = await row.getAttribute('data-key');
        const stroke = () => page.evaluate((k) => {
          const { chart: u, series } = window.vorlDashboard;
          return u.series[series.findIndex((s) => s.key === k) + 1]._stroke;
        }, key);
        const own = await stroke();
        await row.locator('input.pick').fill('#123456');
        assert.equal(query(page).get('colors'), `${key}:123456`);
        assert.equal(await stroke(), '#123456', 'the line');
        const swatch = () => page.$eval(`#series tr[data-key="${key}"] .swatch`, (e) => getComputedStyle(e).borderTopColor);
        assert.equal(hex(await swatch()), '#123456', 'the legend');
        await page.reload();
        seen = await loaded(page, 0);
        assert.equal(await stroke(), '#123456', 'after a reload');
        await page.click('#default-colors');
        assert.equal(query(page).get('colors'), null);
        assert.equal(await stroke(), own, 'its own colour again');
        assert.ok(await page.isHidden('#default-colors'));
      }],
      ['on a wide screen the legend scrolls beside the chart, below it otherwise', async () => {
        for (const [width, beside] of [[1800, true], [1400, false]]) {
          await page.setViewportSize({ width, height: 1000 });
          await goto(manyView());
          const chart = await page.locator('#chart-wrap').boundingBox();
          const legend = await page.locator('#legend').boundingBox();
          if (beside) {
            assert.ok(legend.x >= chart.x + chart.width - 1 && legend.y < chart.y + chart.height, `${width} px: beside ${JSON.stringify([chart, legend])}`);
            assert.ok(legend.height <= 430, `${width} px: ${legend.height} px tall`);
            assert.ok(await page.$eval('#legend', (e) => e.scrollHeight > e.clientHeight), 'it scrolls');
            assert.deepEqual(await axeFindings(page), [], 'axe-core, legend beside the chart');
            await page.screenshot({ path: path.join(c.shots, 'dashboard_40_wide.png') });
          } else {
            assert.ok(legend.y >= chart.y + chart.height, `${width} px: below`);
          }
        }
        await page.setViewportSize({ width: 1400, height: 900 });
      }],
      ['compare with an earlier period: the same window an offset back, dashed, with rows of its own', async () => {
        const [from, to] = ['2022-10-16T00:00:00', '2022-10-17T00:00:00'];
        await goto(view({ start: from, end: to, step: '3600' }));
        await page.fill('#compare', '1d');
        await page.press('#compare', 'Enter');
        seen = await loaded(page, seen);
        assert.equal(query(page).get('compare'), '1d');
        const got = await page.evaluate(() => {
          const { chart: u, series } = window.vorlDashboard;
          return series.map((s, i) => ({ label: s.label, earlier: !!s.earlier, dash: u.series[i + 1].dash, stroke: u.series[i + 1]._stroke,
            xs: u.data[0].filter((x, j) => u.data[i + 1][j] != null), ys: u.data[i + 1].filter((y) => y != null) }));
        });
        const own = got.filter((s) => !s.earlier);
        const back = got.filter((s) => s.earlier);
        assert.deepEqual(back.map((s) => s.label), own.map((s) => `${s.label} (1d earlier)`), 'a row of its own per series');
        for (const s of back) {
          assert.deepEqual(s.dash, [2, 4], `${s.label} dashed`);
          assert.equal(s.stroke, own.find((o) => s.label.startsWith(o.label)).stroke, `${s.label} in its series' colour`);
        }
        // The earlier day's points, moved one day on: the endpoint's answer for the day before.
        const day = 86400;
        const before = await history(info.prefix, 3600, '2022-10-15T00:00:00', '2022-10-16T00:00:00');
        const chairs = before.find((t) => t.defName === 'Chairs');
        const want = chairs.times.map((p) => Date.parse(p.createTime) / 1000 + day).sort((a, b) => a - b);
        const drawn = back.find((s) => s.label === 'Chairs (1d earlier)').xs.filter((x) => x !== seconds(from) && x !== seconds(to));
        assert.deepEqual(drawn, want, 'the earlier points, a day on');
        assert.ok(await page.locator('#series tbody tr', { hasText: 'Chairs (1d earlier)' }).count() === 1, 'its legend row');
        await page.fill('#compare', '');
        await page.press('#compare', 'Enter');
        seen = await loaded(page, seen);
        assert.equal(query(page).get('compare'), null);
        assert.equal(await page.evaluate(() => window.vorlDashboard.series.filter((s) => s.earlier).length), 0, 'off again');
        await goto(startUrl);
      }],
      ['thresholds: a line across every series or one definition\'s, kept in the URL', async () => {
        await goto(startUrl);
        // The share of the plot's width drawn on at a count's height.
        const cover = (v) => page.evaluate((at) => {
          const u = window.vorlDashboard.chart;
          const y = Math.round(u.valToPos(at, 'y', true));
          const { left, width } = u.bbox;
          const d = u.ctx.getImageData(Math.round(left), y, Math.round(width), 1).data;
          let n = 0;
          for (let i = 3; i < d.length; i += 4) if (d[i] > 0) n++;
          return n / width;
        }, v);
        const isolate = async (label) => {
          await page.locator('#series tbody tr', { has: page.locator('.toggle', { hasText: new RegExp(`^${label}$`) }) }).locator('.toggle').click();
        };
        await isolate('Chairs'); // counts up to 16: nothing is drawn at 18
        assert.ok(await cover(18) < 0.05, 'nothing at 18 before');
        const cases = [
          ['18', 'Chairs', true],
          ['Chairs 18', 'Chairs', true],
          ['Chairs 18', 'Lamps', false], // Lamps' counts stay below 18 too
          ['lamps 18; 3', 'Lamps', true],
        ];
        for (const [text, shown, drawn] of cases) {
          await page.fill('#thresholds', text);
          await page.press('#thresholds', 'Enter');
          if (shown !== (await page.evaluate(() => window.vorlDashboard.chart.series.find((s) => s.show && s.label !== 'Time (UTC)')?.label))) {
            await isolate(shown);
          }
          const got = await cover(18);
          assert.ok(drawn ? got > 0.4 : got < 0.05, `"${text}" with ${shown}: ${got.toFixed(2)} of the width at 18`);
          assert.equal(query(page).get('thr'), text);
        }
        await page.reload();
        seen = await loaded(page, 0);
        assert.equal(await page.inputValue('#thresholds'), 'lamps 18; 3', 'kept in the URL');
        assert.ok(await cover(18) > 0.4, 'drawn after a reload');
        await page.fill('#thresholds', '');
        await page.press('#thresholds', 'Enter');
        assert.equal(query(page).get('thr'), null);
        await goto(startUrl);
      }],
      ['stacked by type: each type\'s sum over the one below, the total on top', async () => {
        await goto(manyView({ start: '2022-10-15T00:00:00', end: '2022-10-16T00:00:00' }));
        // Each definition's count in force at each time, from the unstacked chart.
        const perType = () => page.evaluate(() => {
          const { chart: u, series } = window.vorlDashboard;
          const sums = {};
          series.forEach((s, i) => {
            if (!u.series[i + 1].show) return;
            let last = null;
            sums[s.type] = sums[s.type] || u.data[0].map(() => 0);
            u.data[0].forEach((x, j) => { if (u.data[i + 1][j] != null) last = u.data[i + 1][j]; if (last != null) sums[s.type][j] += last; });
          });
          return { xs: u.data[0], sums };
        });
        const want = await perType();
        await page.selectOption('#stack', 'type');
        assert.equal(query(page).get('stack'), 'type');
        const got = await page.evaluate(() => {
          const u = window.vorlDashboard.chart;
          return { labels: u.series.slice(1).map((s) => s.label), xs: u.data[0], ys: u.data.slice(1) };
        });
        assert.deepEqual(got.labels, ['env3d (stacked)', 'material (stacked)', 'image (stacked)', 'mesh (stacked)', 'Total']);
        assert.deepEqual(got.xs, want.xs);
        const add = (...cols) => cols[0].map((_, j) => cols.reduce((a, c) => a + c[j], 0));
        const [m, im, ma, e] = ['10', '20', '30', '40'].map((t) => want.sums[t]);
        assert.deepEqual(got.ys, [add(m, im, ma, e), add(m, im, ma), add(m, im), m, add(m, im, ma, e)], 'running sums, the total on top');
        await page.screenshot({ path: path.join(c.shots, 'state_stacked.png') });
        // The filters decide what is stacked.
        await page.selectOption('#type-filter', '20');
        const image = await page.evaluate(() => window.vorlDashboard.chart.data[5]);
        assert.deepEqual(image, im, 'only the images');
        await page.selectOption('#type-filter', '');
        await page.reload();
        seen = await loaded(page, 0);
        assert.equal(await page.evaluate(() => window.vorlDashboard.chart.series[5].label), 'Total', 'kept in the URL');
        await page.selectOption('#stack', '');
        assert.equal(await page.evaluate(() => window.vorlDashboard.chart.series.length), 41);
        await goto(startUrl);
      }],
      ['notes: a time and a text as a line on the chart, kept in the URL and for the library; where definitions first show', async () => {
        await goto(startUrl);
        await page.evaluate(() => localStorage.removeItem('vorl-notes'));
        await page.fill('#note', '2022-10-15 12:00 release 2.1');
        await page.press('#note', 'Enter');
        assert.deepEqual(query(page).getAll('note'), ['2022-10-15T12:00:00 release 2.1']);
        const mark = async () => page.evaluate(() => {
          const u = window.vorlDashboard.chart;
          const m = [...document.querySelectorAll('.note-mark:not(.auto)')];
          const wrap = document.getElementById('chart-wrap').getBoundingClientRect();
          return m.map((e) => ({ label: e.getAttribute('aria-label'), dx: e.getBoundingClientRect().left + 6 - wrap.left - (u.over.getBoundingClientRect().left - wrap.left) - u.valToPos(Date.UTC(2022, 9, 15, 12) / 1000, 'x') }));
        });
        let marks = await mark();
        assert.equal(marks.length, 1);
        assert.equal(marks[0].label, '2022-10-15 12:00:00 UTC: release 2.1');
        assert.ok(Math.abs(marks[0].dx) <= 1.5, `the marker at its time: ${marks[0].dx}`);
        await page.hover('.note-mark');
        assert.equal(await page.$eval('.note-mark', (e) => getComputedStyle(e, '::after').content), '"2022-10-15 12:00:00 UTC: release 2.1"', 'its tooltip');
        assert.match(await page.textContent('#notes'), /2022-10-15 12:00:00 UTC release 2\.1/);
        // Kept for the library: the same view without it in the URL still has it.
        const bare = new URL(page.url());
        bare.searchParams.delete('note');
        await goto(bare.toString());
        assert.equal((await mark()).length, 1, 'from localStorage');
        await page.click('#notes button');
        assert.equal(query(page).getAll('note').length, 0);
        await goto(bare.toString());
        assert.equal((await mark()).length, 0, 'removed for good');
        await page.fill('#note', 'yesterday lunch');
        await page.press('#note', 'Enter');
        assert.equal(await page.getAttribute('#note', 'aria-invalid'), 'true', 'not a time');
        // The moment a definition first shows is marked too.
        await goto(view({ dbId: c.lateId }));
        const auto = await page.$$eval('.note-mark.auto', (els) => els.map((e) => e.getAttribute('aria-label')));
        assert.deepEqual(auto, ['2022-10-16 12:00:00 UTC: First snapshot of Late']);
        await goto(startUrl);
        assert.equal(await page.locator('.note-mark.auto').count(), 0, 'nothing where all begin together');
      }],
      ['inspect data: the chart\'s numbers as a table, the CSV\'s lines newest first', async () => {
        await goto(startUrl);
        await page.click('#inspect > summary');
        const [download] = await Promise.all([page.waitForEvent('download'), page.click('#csv')]);
        const csv = fs.readFileSync(await download.path(), 'utf8').trim().split('\r\n').map((l) => l.split(','));
        const shown = async () => page.evaluate(() => {
          const t = document.getElementById('inspect-table');
          return { head: [...t.tHead.rows[0].cells].map((c) => c.textContent), rows: [...t.tBodies[0].rows].map((r) => [...r.cells].map((c) => c.textContent.replace(/,/g, ''))) };
        });
        let got = await shown();
        assert.deepEqual(got.head, ['Time (UTC)', ...csv[0].slice(1)]);
        assert.deepEqual(got.rows, csv.slice(1).reverse().map((r) => r.map((v) => (v === '' ? '–' : v))), 'the CSV\'s lines, newest first');
        // It follows the series shown.
        await page.locator('#series tbody tr').first().locator('.toggle').click();
        got = await shown();
        assert.equal(got.head.length, 2, 'one series isolated: one column');
        await page.locator('#series tbody tr').first().locator('.toggle').click();
        assert.deepEqual(await axeFindings(page), [], 'axe-core, the data table open');
        await page.click('#inspect > summary');
      }],
      ['keys of the whole page, listed on ?', async () => {
        await goto(startUrl);
        await page.locator('h1').click();
        await page.keyboard.press('?');
        assert.ok(await page.isVisible('#help'), 'the list of keys');
        assert.match(await page.textContent('#help'), /t then ←/);
        assert.deepEqual(await axeFindings(page), [], 'axe-core, the list of keys');
        await page.keyboard.press('Escape');
        assert.ok(!(await page.isVisible('#help')));
        const cases = [
          [['t', 'ArrowLeft'], () => assert.deepEqual(urlSpan(), [seconds(c.start) - span / 2, seconds(c.end) - span / 2], 't ←')],
          [['t', 'ArrowRight'], () => assert.deepEqual(urlSpan(), [seconds(c.start), seconds(c.end)], 't →')],
          [['t', 'z'], () => { const [s, e] = urlSpan(); assert.ok(s < seconds(c.start) && e > seconds(c.end), 't z'); }],
        ];
        for (const [keys, check] of cases) {
          for (const k of keys) await page.keyboard.press(k);
          seen = await loaded(page, seen);
          check();
        }
        for (const k of ['d', 'r']) await page.keyboard.press(k);
        seen = await loaded(page, seen); // d r reloads
        // Not while typing.
        await page.fill('#search', '');
        await page.focus('#search');
        await page.keyboard.type('?t');
        assert.ok(!(await page.isVisible('#help')));
        assert.equal(await page.inputValue('#search'), '?t');
        await page.fill('#search', '');
        await goto(startUrl);
      }],
    ];
    // VORL_BROWSER_CASES=REGEX runs only the cases it matches, each to its
    // end whatever the others do (to see which ones fail on a page).
    const only = process.env.VORL_BROWSER_CASES ? new RegExp(process.env.VORL_BROWSER_CASES) : null;
    const failed = [];
    for (const [name, run] of [...interactions, ...faults, ...features]) {
      if (only && !only.test(name)) continue;
      try {
        await run();
      } catch (e) {
        e.message = `${name}: ${e.message}`;
        if (!only) throw e;
        failed.push(e.message.split('\n')[0]);
      }
    }
    if (failed.length) throw new Error(`${failed.length} cases failed:\n${failed.join('\n')}`);

    assert.deepEqual(problems, [], 'console errors');
    console.log(`dashboard ok: ${Object.keys(first).length} series, points ${JSON.stringify(first)} then ${JSON.stringify(second)}; ` +
      `${interactions.length} interactions, ${faults.length} fault cases, ${features.length} features; screenshots in ${c.shots}`);
  } finally {
    await context.close();
    fs.rmSync(userDir, { recursive: true, force: true });
  }
})().catch((e) => {
  console.error(`dashboard check failed: ${e.stack || e}`);
  process.exit(1);
});

// node api_page_check.js BASE_URL [SHOTS_DIR]
// The readable page of the OpenAPI document (/public/api.html) in headless
// Chromium: every operation of the served document is drawn with its
// parameters, the messages' table is there in English beside the service's
// words, axe-core finds nothing in either theme nor on a phone, the
// dashboard links keep the library, nothing is fetched from another host,
// and the page logs no error.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');

const [base, shots = os.tmpdir()] = process.argv.slice(2);
const AXE = require.resolve('axe-core/axe.min.js');
const CHROMIUM = process.env.VORL_CHROMIUM || '/usr/bin/chromium';

(async () => {
  const info = await (await fetch(`${base}/.well-known/vorl`)).json();
  const doc = await (await fetch(`${base}${info.openapi}`)).json();
  const operations = Object.values(doc.paths).reduce((n, item) => n + Object.keys(item).filter((k) => k !== 'parameters').length, 0);

  const userDir = fs.mkdtempSync(path.join(os.tmpdir(), 'vorl-chromium-'));
  const context = await chromium.launchPersistentContext(userDir, {
    executablePath: CHROMIUM,
    headless: true,
    chromiumSandbox: process.getuid() !== 0,
    viewport: { width: 1280, height: 900 },
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
  const problems = [];
  const foreign = [];
  try {
    const page = context.pages()[0] || await context.newPage();
    page.on('console', (m) => { if (m.type() === 'error') problems.push(`console: ${m.text()}`); });
    page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
    page.on('request', (r) => {
      const u = new URL(r.url());
      if (!['data:', 'blob:'].includes(u.protocol) && u.origin !== new URL(base).origin) foreign.push(r.url());
    });
    const dbId = '62bb00000000000000000001';
    await page.goto(`${base}/public/api.html?dbId=${dbId}`);
    await page.waitForFunction((n) => document.querySelectorAll('.opblock').length >= n, operations, { timeout: 30000 });
    assert.equal(await page.locator('.opblock').count(), operations, 'one block per operation');
    assert.equal(await page.locator('#error').isHidden(), true, 'the page reports no error');
    assert.equal(await page.locator('#raw').getAttribute('href'), info.openapi, 'the link to the JSON document');
    assert.equal(await page.locator('#dashboard-link').getAttribute('href'), `index.html?dbId=${dbId}`, 'the dashboard link keeps the library');
    // Each operation's parameters are drawn: the history's query names.
    const info2 = page.locator('.opblock', { has: page.locator('h3', { hasText: /\/asset\/info$/ }) });
    for (const name of ['dbId', 'step', 'startTime', 'endTime', 'inForce']) {
      assert.equal(await info2.locator('td code', { hasText: new RegExp(`^${name}$`) }).count(), 1, `parameter ${name}`);
    }
    // The ErrorAnswer schema holds the table of messages: each meaning in
    // English beside the service's own words.
    const rows = await page.$$eval('#schema-ErrorAnswer table.messages tbody tr', (trs) => trs.map((tr) => [...tr.cells].map((td) => td.textContent)));
    const listed = doc.components.schemas.ErrorAnswer.properties.errorDesc['x-messages'];
    assert.deepEqual(rows, listed.map((m) => [m.meaning, m.text ?? `matching ${m.pattern}`]), 'the messages table');
    assert.equal(await page.getAttribute('#schema-ErrorAnswer table.messages code[lang="zh"] >> nth=0', 'lang'), 'zh');
    // axe-core finds nothing in either theme, nor on a phone; dark is dark.
    if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.addScriptTag({ path: AXE });
    const findings = () => page.evaluate(async () => (await window.axe.run(document, { resultTypes: ['violations'] })).violations
      .map((v) => ({ id: v.id, impact: v.impact, nodes: v.nodes.map((n) => n.target.join(' ')).slice(0, 5) })));
    const background = () => page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    for (const [theme, width] of [['light', 1280], ['dark', 1280], ['dark', 390], ['light', 390]]) {
      await page.setViewportSize({ width, height: 900 });
      await page.selectOption('#theme', theme);
      assert.deepEqual(await findings(), [], `axe-core, ${theme}, ${width} px`);
      const [r, g, b] = (await background()).match(/\d+/g).map(Number);
      assert.ok(theme === 'dark' ? r + g + b < 150 : r + g + b > 600, `${theme} background ${r},${g},${b}`);
      const scroll = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
      assert.equal(scroll, 0, `${theme}, ${width} px: no sideways scroll`);
      if (width === 1280) await page.screenshot({ path: path.join(shots, `api_${theme}.png`) });
    }
    // The dashboard's link to this page carries its library.
    await page.goto(`${base}/public/index.html?dbId=${dbId}&refresh=0`);
    assert.equal(await page.locator('#openapi-link').getAttribute('href'), `api.html?dbId=${dbId}`);
    assert.deepEqual(foreign, [], 'requests to other hosts');
    assert.deepEqual(problems, [], 'errors on the page');
    console.log(`api page ok: ${operations} operations drawn from ${info.openapi}`);
  } finally {
    await context.close();
    fs.rmSync(userDir, { recursive: true, force: true });
  }
})().catch((e) => {
  console.error(`api page check failed: ${e.stack || e}`);
  process.exit(1);
});

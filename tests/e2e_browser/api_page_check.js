// node api_page_check.js BASE_URL
// The readable page of the OpenAPI document (/public/api.html) in headless
// Chromium: every operation of the served document is drawn, the messages'
// table is there, nothing is fetched from another host (the renderer is
// vendored), and the page logs no error.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');

const [base] = process.argv.slice(2);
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
    await page.goto(`${base}/public/api.html`);
    await page.waitForFunction((n) => document.querySelectorAll('.opblock').length >= n, operations, { timeout: 30000 });
    assert.equal(await page.locator('.opblock').count(), operations, 'one block per operation');
    assert.equal(await page.locator('#error').isHidden(), true, 'the page reports no error');
    assert.equal(await page.locator('#raw').getAttribute('href'), info.openapi, 'the link to the JSON document');
    // The ErrorAnswer schema, opened, shows the table of messages.
    const schema = page.locator('section.models article[data-json-schema-level="0"]', {
      has: page.locator('.json-schema-2020-12__title', { hasText: /^ErrorAnswer$/ }),
    });
    await schema.locator('.json-schema-2020-12-expand-deep-button').first().click();
    await page.waitForFunction(() => [...document.querySelectorAll('section.models td, section.models code')]
      .some((e) => e.textContent.includes('资产数据为空')), null, { timeout: 10000 });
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

// node openapi_check.js BASE_URL DB_ID
// Validates the OpenAPI document a running service serves, lints it with
// Redocly's recommended rules (no error allowed), then validates live answers
// of that service (DB_ID: a seeded library) and the document's own examples
// against the document's schemas, and checks that every failure message the
// service answers is one the document explains. Exits non-zero on the first
// failure, with the reason on standard error.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const SwaggerParser = require('@apidevtools/swagger-parser');
const Ajv2020 = require('ajv/dist/2020').default;
const addFormats = require('ajv-formats').default;

const [base, dbId] = process.argv.slice(2);
const DOC_ID = 'https://vorl.invalid/openapi.json';

// A GET with an optional body, which fetch refuses to send.
function get(target, body) {
  return new Promise((resolve, reject) => {
    const headers = body ? { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) } : {};
    const req = http.request(base + target, { method: 'GET', headers, agent: false }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (d) => { text += d; });
      res.on('end', () => resolve({ status: res.statusCode, type: res.headers['content-type'] || '', text }));
    });
    req.on('error', reject);
    req.end(body);
  });
}

async function getJson(target, body) {
  const r = await get(target, body);
  assert.equal(r.status, 200, `${target}: HTTP ${r.status}`);
  assert.match(r.type, /^application\/json/, `${target}: content type`);
  return JSON.parse(r.text);
}

(async () => {
  const info = await getJson('/.well-known/vorl');
  const doc = await getJson(info.openapi);
  assert.equal(doc['x-group-prefix'], info.prefix);
  assert.equal(doc.info.version, info.version, 'the document carries the service\'s version');

  // The real validator, on a copy (it dereferences in place).
  await SwaggerParser.validate(structuredClone(doc));

  // Redocly's recommended rules: errors fail, warnings are printed.
  const { lint, createConfig } = await import('@redocly/openapi-core');
  const lintDir = fs.mkdtempSync(path.join(os.tmpdir(), 'vorl-openapi-'));
  const lintFile = path.join(lintDir, 'openapi.json');
  fs.writeFileSync(lintFile, JSON.stringify(doc));
  const problems = await lint({ ref: lintFile, config: await createConfig({ extends: ['recommended'] }) });
  fs.rmSync(lintDir, { recursive: true, force: true });
  const said = (p) => `${p.ruleId}: ${p.message} at ${p.location?.[0]?.pointer}`;
  const lintErrors = problems.filter((p) => p.severity === 'error');
  assert.deepEqual(lintErrors.map(said), [], 'Redocly recommended rules');
  const lintWarnings = problems.filter((p) => p.severity !== 'error').length;

  const ajv = new Ajv2020({ strict: false, allErrors: true });
  addFormats(ajv);
  ajv.addSchema({ ...doc, $id: DOC_ID });
  const pointer = (...parts) => parts.map((p) => String(p).replace(/~/g, '~0').replace(/\//g, '~1')).join('/');
  // The schema of the 200 JSON answer of GET path.
  const answerSchema = (p) => {
    const ref = `${DOC_ID}#/${pointer('paths', p, 'get', 'responses', '200', 'content', 'application/json', 'schema')}`;
    return ajv.getSchema(ref) || assert.fail(`no JSON answer schema for GET ${p}`);
  };
  const check = (validate, value, what) => {
    assert.ok(validate(value), `${what} does not match its schema: ${ajv.errorsText(validate.errors)}\n${JSON.stringify(value)}`);
  };

  const p = info.prefix;
  const good = { dbId, step: 3600, startTime: '2022-10-13 00:00:00', endTime: '2022-10-20 00:00:00' };
  const query = (o) => `?${new URLSearchParams(Object.entries(o).map(([k, v]) => [k, String(v)]))}`;
  const live = [
    ['/.well-known/vorl', '/.well-known/vorl'],
    [`${p}/asset/info/types/{dbId}`, `${p}/asset/info/types/${dbId}`],
    [`${p}/asset/info/types/{dbId}`, `${p}/asset/info/types/62aaffffffffffffffffffff`],
    [`${p}/asset/info`, `${p}/asset/info${query(good)}`],
    [`${p}/asset/info`, `${p}/asset/info`, JSON.stringify(good)],
    [`${p}/asset/info`, `${p}/asset/info${query({ ...good, step: 'x' })}`],
    [`${p}/asset/info`, `${p}/asset/info${query({ ...good, startTime: 'bad' })}`],
    [`${p}/asset/info`, `${p}/asset/info`],
    [`${p}/openapi.json`, `${p}/openapi.json`],
  ];
  let points = 0;
  for (const [docPath, target, body] of live) {
    const answer = await getJson(target, body);
    check(answerSchema(docPath), answer, `GET ${target}${body ? ' with a body' : ''}`);
    if (answer.result && answer.result.types) points += answer.result.types.reduce((a, t) => a + t.times.length, 0);
  }
  assert.ok(points > 0, 'the seeded history answered no point');

  // A schema that would let a wrong answer through is no check: a success
  // without its result, and an error envelope claiming success, must fail.
  const counts = answerSchema(`${p}/asset/info/types/{dbId}`);
  assert.ok(!counts({ errorNo: 200, result: null, errorDesc: '' }), 'a success without result passed');
  assert.ok(!counts({ errorNo: 200, result: { mesh: [] }, errorDesc: '' }), 'a result without its lists passed');
  assert.ok(!answerSchema(`${p}/asset/info`)({ errorNo: 500, result: null }), 'an envelope without errorDesc passed');

  // The document's own examples match its schemas.
  let examples = 0;
  for (const [path, item] of Object.entries(doc.paths)) {
    const content = item.get?.responses?.['200']?.content?.['application/json'];
    if (!content) continue;
    const validate = answerSchema(path);
    if (content.example !== undefined) { check(validate, content.example, `example of ${path}`); examples++; }
    for (const [name, ex] of Object.entries(content.examples || {})) { check(validate, ex.value, `example ${name} of ${path}`); examples++; }
  }
  assert.ok(examples > 0, 'the document has no examples');

  // Every failure message the service answers is explained in the document:
  // each documented text is in the table of the description, and each live
  // failure is one of the documented texts or matches a documented pattern.
  const errorDesc = doc.components.schemas.ErrorAnswer.properties.errorDesc;
  const messages = errorDesc['x-messages'];
  assert.ok(Array.isArray(messages) && messages.length > 0, 'the document lists no messages');
  for (const m of messages) {
    assert.ok(m.meaning && (m.text || m.pattern), `message entry ${JSON.stringify(m)}`);
    if (m.text) assert.ok(errorDesc.description.includes(`\`${m.text}\``), `${m.text} is not in the description's table`);
  }
  const documented = (desc) => messages.some((m) => (m.text ? m.text === desc : new RegExp(m.pattern).test(desc)));
  const history = (o) => [`${p}/asset/info`, JSON.stringify(o)];
  const failures = [
    [`${p}/asset/info/types/62aaffffffffffffffffffff`],
    [`${p}/asset/info`, 'not json'],
    history({}),
    history({ step: 60 }),
    history({ step: 60, startTime: 'x' }),
    history({ step: 60, startTime: 'x', endTime: 'x' }),
    history({ ...good, startTime: '2022-10-1 00:00:00' }),
    history({ ...good, endTime: '2022-10-20 10:00:00Z' }),
    history({ ...good, startTime: '2022-13-01 00:00:00' }),
    history({ ...good, startTime: '2023-02-29 00:00:00' }),
    history({ ...good, dbId: '62aaffffffffffffffffffff' }),
    [`${p}/asset/info${query({ ...good, step: '1.5' })}`],
  ];
  const seen = new Set();
  for (const [target, body] of failures) {
    const answer = await getJson(target, body);
    assert.notEqual(answer.errorNo, 200, `GET ${target} ${body || ''} succeeded`);
    assert.ok(documented(answer.errorDesc), `GET ${target} ${body || ''}: "${answer.errorDesc}" is not explained in the document`);
    seen.add(answer.errorDesc);
  }
  assert.ok(!documented('parsing time "x" as "2006-01-02 15:04:05"'), 'a message nobody documented passed');

  // Static files and the diagnostic routes answer as described.
  assert.equal((await get('/public/index.html')).status, 200);
  assert.equal((await get('/public/no-such-file')).status, 404);
  const print = await get(`${p}/test/print`);
  assert.deepEqual([print.status, print.text], [200, '']);

  console.log(`openapi ok: ${Object.keys(doc.paths).length} paths valid, Redocly recommended 0 errors (${lintWarnings} warnings), ` +
    `${live.length} live answers and ${examples} examples match their schemas, ${seen.size} distinct failure messages documented`);
})().catch((e) => {
  console.error(`openapi check failed: ${e.stack || e}`);
  process.exit(1);
});

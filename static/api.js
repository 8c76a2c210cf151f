// The service's OpenAPI document, found through /.well-known/vorl, drawn as
// a plain page: each operation with its parameters, body and answers, then
// each schema with its properties and the table of the service's messages.
// Requests are left to the reader's own client: the API's GET with a body
// is not something a browser sends. Text from the document goes into the
// page as text, never as markup.
'use strict';

const $ = (id) => document.getElementById(id);

function el(tag, attrs = {}, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (k === 'class') e.className = v;
    else e.setAttribute(k, v);
  }
  for (const c of children) if (c != null) e.append(c);
  return e;
}

// The service's messages by their words: the English meaning's first
// clause, from the document's "x-messages".
const shortMeaning = new Map();
function learnMessages(doc) {
  const walk = (v) => {
    if (!v || typeof v !== 'object') return;
    for (const m of Array.isArray(v['x-messages']) ? v['x-messages'] : []) {
      if (m.text) shortMeaning.set(m.text, m.meaning.split(/[:(]/)[0].trim());
    }
    for (const k of Object.keys(v)) if (k !== 'x-messages') walk(v[k]);
  };
  walk(doc);
}

// A quoted message of the service: its English, then its own words smaller.
function message(text) {
  const words = el('small', { class: 'words', lang: /[\u3400-\u9fff]/.test(text) ? 'zh' : 'en' }, text);
  return el('span', { class: 'msg' }, `“${shortMeaning.get(text)}” `, words);
}

// `code` spans and quoted messages of a line of text.
function inline(text) {
  const out = [];
  text.split(/(`[^`]+`|"[^"]+")/).forEach((part, i) => {
    if (i % 2 && part.startsWith('`')) out.push(el('code', {}, part.slice(1, -1)));
    else if (i % 2 && shortMeaning.has(part.slice(1, -1))) out.push(message(part.slice(1, -1)));
    else if (part) out.push(part);
  });
  return out;
}

// The descriptions' markdown: paragraphs, `code` and pipe tables.
function prose(text) {
  const box = el('div', { class: 'prose' });
  for (const block of String(text || '').split(/\n\s*\n/)) {
    const lines = block.split('\n').filter((l) => l.trim());
    if (!lines.length) continue;
    if (lines.every((l) => l.trim().startsWith('|'))) {
      const cells = (l) => l.trim().replace(/^\||\|$/g, '').split(/(?<!\\)\|/).map((c) => c.trim().replace(/\\\|/g, '|'));
      const rows = lines.filter((l) => !/^\|\s*-/.test(l.trim())).map(cells);
      const table = el('table', {}, el('thead', {}, el('tr', {}, ...rows[0].map((c) => el('th', { scope: 'col' }, ...inline(c))))));
      const body = el('tbody');
      for (const r of rows.slice(1)) body.append(el('tr', {}, ...r.map((c) => el('td', {}, ...inline(c)))));
      table.append(body);
      box.append(el('div', { class: 'scroll', tabindex: '0' }, table));
    } else {
      box.append(el('p', {}, ...inline(lines.join(' '))));
    }
  }
  return box;
}

const refName = (ref) => ref.split('/').pop();
const anchor = (name) => `schema-${name}`;

// A schema in one line: its type, or links to the schemas it refers to.
function typeOf(schema) {
  if (!schema) return '';
  if (schema.$ref) return el('a', { href: `#${anchor(refName(schema.$ref))}` }, refName(schema.$ref));
  for (const k of ['oneOf', 'anyOf', 'allOf']) {
    if (schema[k]) {
      const span = el('span');
      schema[k].forEach((s, i) => { if (i) span.append(k === 'allOf' ? ' and ' : ' or '); span.append(typeOf(s)); });
      return span;
    }
  }
  if (schema.type === 'array') {
    const span = el('span', {}, 'array of ');
    span.append(typeOf(schema.items));
    return span;
  }
  let t = Array.isArray(schema.type) ? schema.type.join(' or ') : schema.type || 'any';
  if (schema.format) t += ` (${schema.format})`;
  if (schema.enum) t += `: ${schema.enum.map((v) => JSON.stringify(v)).join(', ')}`;
  if ('const' in schema) t += ` ${JSON.stringify(schema.const)}`;
  return t;
}

function json(value) {
  return el('pre', { tabindex: '0' }, el('code', {}, JSON.stringify(value, null, 2)));
}

function operation(path, method, op, level) {
  const id = `op-${op.operationId || `${method}-${path}`.replace(/[^A-Za-z0-9-]+/g, '-')}`;
  const box = el('section', { class: `opblock m-${method}`, id, 'aria-labelledby': `${id}-h` });
  box.append(el(`h${level}`, { id: `${id}-h` }, el('span', { class: 'method' }, method.toUpperCase()), ' ', el('code', { class: 'path' }, path)));
  if (op.summary) box.append(el('p', { class: 'summary' }, op.summary));
  if (op.description) box.append(prose(op.description));
  const params = op.parameters || [];
  if (params.length) {
    const body = el('tbody');
    for (const p of params) {
      body.append(el('tr', {}, el('td', {}, el('code', {}, p.name)), el('td', {}, p.in), el('td', {}, p.required ? 'yes' : 'no'),
        el('td', {}, typeOf(p.schema)), el('td', {}, ...inline(p.description || ''))));
    }
    box.append(el('h4', {}, 'Parameters'), el('div', { class: 'scroll', tabindex: '0' }, el('table', {},
      el('thead', {}, el('tr', {}, ...['Name', 'In', 'Required', 'Type', 'Meaning'].map((h) => el('th', { scope: 'col' }, h)))), body)));
  }
  if (op.requestBody) {
    box.append(el('h4', {}, 'Request body'), prose(op.requestBody.description));
    for (const [type, media] of Object.entries(op.requestBody.content || {})) {
      box.append(el('p', {}, el('code', {}, type), ': ', typeOf(media.schema)));
      if (media.example) box.append(el('details', {}, el('summary', {}, 'Example'), json(media.example)));
    }
  }
  box.append(el('h4', {}, 'Answers'));
  const list = el('dl', { class: 'answers' });
  for (const [status, r] of Object.entries(op.responses || {})) {
    const dd = el('dd', {}, prose(r.description));
    for (const [type, media] of Object.entries(r.content || {})) {
      dd.append(el('p', {}, el('code', {}, type), ': ', typeOf(media.schema)));
      for (const [name, ex] of Object.entries(media.examples || {})) {
        dd.append(el('details', {}, el('summary', {}, `Example: ${ex.summary || name}`), json(ex.value)));
      }
      if (media.example) dd.append(el('details', {}, el('summary', {}, 'Example'), json(media.example)));
    }
    list.append(el('dt', {}, status), dd);
  }
  box.append(list);
  return box;
}

// The service's messages with their meaning: a program compares the
// service's words exactly; a reader reads the meaning.
function messages(list) {
  const body = el('tbody');
  for (const m of list) {
    const words = m.text != null ? el('code', { lang: /[\u3400-\u9fff]/.test(m.text) ? 'zh' : 'en' }, m.text) : el('span', {}, 'matching ', el('code', {}, m.pattern));
    body.append(el('tr', {}, el('td', {}, m.meaning), el('td', { class: 'words' }, words)));
  }
  return el('div', { class: 'scroll', tabindex: '0' }, el('table', { class: 'messages' },
    el('caption', {}, 'The service\'s messages (errorDesc)'),
    el('thead', {}, el('tr', {}, el('th', { scope: 'col' }, 'Meaning'), el('th', { scope: 'col' }, 'The service\'s own words'))), body));
}

function schema(name, s) {
  const box = el('section', { class: 'schema', id: anchor(name), 'aria-labelledby': `${anchor(name)}-h` });
  box.append(el('h3', { id: `${anchor(name)}-h` }, name));
  if (s.description) box.append(prose(s.description));
  const props = Object.entries(s.properties || {});
  if (props.length) {
    const body = el('tbody');
    for (const [k, p] of props) {
      // A property with a table of messages: the table says it, below.
      const meaning = p['x-messages'] ? 'One of the messages below.' : p.description ? prose(p.description) : '';
      body.append(el('tr', {}, el('td', {}, el('code', {}, k)), el('td', {}, (s.required || []).includes(k) ? 'yes' : 'no'),
        el('td', {}, typeOf(p)), el('td', {}, meaning)));
    }
    box.append(el('div', { class: 'scroll', tabindex: '0' }, el('table', {},
      el('thead', {}, el('tr', {}, ...['Property', 'Required', 'Type', 'Meaning'].map((h) => el('th', { scope: 'col' }, h)))), body)));
    for (const [, p] of props) if (p['x-messages']) box.append(messages(p['x-messages']));
  }
  box.append(el('details', {}, el('summary', {}, `${name} as JSON Schema`), json(s)));
  return box;
}

function draw(doc) {
  learnMessages(doc);
  const root = $('doc');
  root.replaceChildren();
  root.append(el('h1', {}, `${doc.info.title} `, el('small', {}, `version ${doc.info.version}`)));
  if (doc.info.summary) root.append(el('p', { class: 'summary' }, doc.info.summary));
  root.append(prose(doc.info.description));
  const tags = (doc.tags || []).map((t) => t.name);
  const ops = [];
  for (const [path, item] of Object.entries(doc.paths || {})) {
    for (const [method, op] of Object.entries(item)) {
      if (method === 'parameters') continue;
      ops.push({ path, method, op: { ...op, parameters: [...(item.parameters || []), ...(op.parameters || [])] } });
    }
  }
  const toc = el('ul');
  for (const tag of [...tags, ...new Set(ops.flatMap((o) => o.op.tags || []).filter((t) => !tags.includes(t)))]) {
    const mine = ops.filter((o) => (o.op.tags || [])[0] === tag);
    if (!mine.length) continue;
    const t = (doc.tags || []).find((x) => x.name === tag);
    const sec = el('section', { class: 'tag', 'aria-labelledby': `tag-${tag}` }, el('h2', { id: `tag-${tag}` }, tag));
    if (t && t.description) sec.append(el('p', {}, t.description));
    for (const o of mine) {
      const block = operation(o.path, o.method, o.op, 3);
      sec.append(block);
      toc.append(el('li', {}, el('a', { href: `#${block.id}` }, `${o.method.toUpperCase()} ${o.path}`)));
    }
    root.append(sec);
  }
  const schemas = el('section', { class: 'models', 'aria-labelledby': 'schemas-h' }, el('h2', { id: 'schemas-h' }, 'Schemas'));
  for (const [name, s] of Object.entries((doc.components || {}).schemas || {})) schemas.append(schema(name, s));
  root.append(schemas);
  $('toc').replaceChildren(el('h2', { class: 'visually-hidden' }, 'Operations'), toc);
}

// The theme: the dashboard's choice, kept in the same place.
function applyTheme(choice) {
  vorlTheme.choose(choice);
}

(async () => {
  $('theme').value = document.documentElement.dataset.theme || 'system';
  $('theme').addEventListener('change', () => applyTheme($('theme').value));
  // Back to the dashboard of the library it came from.
  const dbId = new URLSearchParams(location.search).get('dbId');
  if (dbId && /^[0-9a-fA-F]{24}$/.test(dbId)) $('dashboard-link').href = `index.html?${new URLSearchParams({ dbId })}`;
  const error = $('error');
  try {
    const res = await fetch('/.well-known/vorl');
    if (!res.ok) throw new Error(`the service does not describe itself (HTTP ${res.status}): is this page served by vorl?`);
    const info = await res.json();
    $('raw').href = info.openapi;
    const docRes = await fetch(info.openapi, { headers: { Accept: 'application/json' } });
    if (!docRes.ok) throw new Error(`the document at ${info.openapi} answered HTTP ${docRes.status}`);
    draw(await docRes.json());
    if (location.hash) document.getElementById(location.hash.slice(1))?.scrollIntoView();
  } catch (e) {
    error.textContent = `The API description cannot be shown: ${e.message}. Reload the page, or read the document as JSON.`;
    error.hidden = false;
  }
})();

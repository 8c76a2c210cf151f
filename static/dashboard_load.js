// Reading the service: its API and messages, the libraries to pick from, and
// loading a view, with the messages and states the page shows meanwhile.
'use strict';

// ---- the API ---------------------------------------------------------------
class ApiError extends Error {
  constructor(message, original) {
    super(message);
    this.original = original || '';
  }
}

// The English meaning of the service's messages: the "x-messages" table of
// its OpenAPI document ({ text | pattern, meaning }), read once.
let messagesAsked = null;
function messageTable() {
  if (!messagesAsked) {
    messagesAsked = (async () => {
      const res = await fetch(state.openapi, { headers: { Accept: 'application/json' } });
      const doc = await res.json();
      const found = [];
      const walk = (v) => {
        if (!v || typeof v !== 'object') return;
        if (Array.isArray(v['x-messages'])) found.push(...v['x-messages']);
        for (const k of Object.keys(v)) if (k !== 'x-messages') walk(v[k]);
      };
      walk(doc);
      return found;
    })().catch(() => []);
  }
  return messagesAsked;
}
async function meaning(text) {
  for (const m of await messageTable()) {
    if (m.text === text || (m.pattern && new RegExp(m.pattern).test(text))) return m.meaning;
  }
  return null;
}

// The envelope's result, or an ApiError with its "errorDesc" in English.
async function api(path) {
  const res = await fetch(state.prefix + path, { headers: { Accept: 'application/json' } });
  if (!res.ok) throw new ApiError(`The service answered HTTP ${res.status} for ${path}.`);
  const env = await res.json();
  if (env.errorNo !== 200) {
    const text = env.errorDesc || '';
    throw new ApiError((await meaning(text)) || `The service reported error ${env.errorNo}.`, text);
  }
  return env.result;
}

async function discover() {
  const res = await fetch('/.well-known/vorl');
  if (!res.ok) throw new ApiError(`The service does not describe itself (HTTP ${res.status}).`);
  const info = await res.json();
  state.prefix = info.prefix;
  state.openapi = info.openapi;
  state.libraryList = info.libraries || null; // named only where the operator serves it
  document.title = `${info.name || 'vorl'} · asset statistics`;
}

// A count holds from its snapshot to the next one, so the line at the
// window's start needs the newest snapshot before it: "inForce" asks the
// answer to hold it for every definition.
const historyPath = (dbId, step, start, end) =>
  `/asset/info?${new URLSearchParams({ dbId, step: String(step), startTime: requestTime(start), endTime: requestTime(end), inForce: '1' })}`;

// ---- recent libraries ---------------------------------------------------------
function recentLibraries() {
  try {
    const list = JSON.parse(localStorage.getItem(RECENT_KEY) || '[]');
    return Array.isArray(list) ? list.filter((e) => e && ID_RE.test(e.id)) : [];
  } catch (e) {
    return [];
  }
}

function rememberLibrary(id, counts) {
  const size = ['mesh', 'image', 'material', 'env3d'].reduce((a, k) => a + (counts[k] || []).length, 0);
  const list = [{ id, defs: size, at: Date.now() }, ...recentLibraries().filter((e) => e.id !== id)].slice(0, RECENT_MAX);
  try {
    localStorage.setItem(RECENT_KEY, JSON.stringify(list));
  } catch (e) { /* storage refused: no list */ }
  showRecent();
}

// The libraries opened here first, then the others the service lists.
function showRecent() {
  const dl = $('recent-libraries');
  const labels = new Map((state.listed || []).map((l) => [l.dbId, l.label]));
  const recent = recentLibraries();
  const option = (id, text) => {
    const o = document.createElement('option');
    o.value = id;
    o.label = text;
    return o;
  };
  dl.replaceChildren(
    ...recent.map((e) => option(e.id, `${labels.get(e.id) ? labels.get(e.id) + ' · ' : ''}${e.defs} definitions · opened ${shownTime(new Date(e.at))}`)),
    ...(state.listed || []).filter((l) => !recent.some((e) => e.id === l.dbId)).map((l) => option(l.dbId, l.label || 'no label')));
}

// The service's list of libraries, where it serves one to this page; a
// refusal (it may want a token this page does not hold) leaves the list out.
async function loadLibraryList() {
  if (!state.libraryList) return;
  try {
    const res = await fetch(state.libraryList, { headers: { Accept: 'application/json' } });
    const env = res.ok ? await res.json() : null;
    if (env && env.errorNo === 200) state.listed = env.result.libraries;
  } catch (e) { /* no list: the recent libraries only */ }
  showRecent();
}

// ---- messages ---------------------------------------------------------------------
function showError(message, original = '') {
  const el = $('error');
  el.replaceChildren();
  if (message) {
    const main = document.createElement('span');
    main.className = 'explain';
    main.textContent = message;
    el.append(main);
    if (original) {
      const orig = document.createElement('span');
      orig.className = 'original';
      orig.append('The service\'s own words: ');
      const q = document.createElement('q');
      q.lang = /[\u3400-\u9fff]/.test(original) ? 'zh' : 'en';
      q.textContent = original;
      orig.append(q);
      el.append(orig);
    }
  }
  el.hidden = !message;
}

function markInvalid(field) {
  for (const id of ['db-id', 'start', 'end']) $(id).removeAttribute('aria-invalid');
  if (field) $(field).setAttribute('aria-invalid', 'true');
  if (field) $('controls-box').open = true;
}

// ---- loading -----------------------------------------------------------------
// What the controls ask for, or the reason it cannot be asked.
function request() {
  const dbId = $('db-id').value.trim();
  if (!dbId) return { empty: true };
  if (!ID_RE.test(dbId)) {
    return { problem: `"${dbId}" is not a library id: a library id is 24 hexadecimal digits (0-9, a-f), ` +
      `like 64d0a11ce0000000000de301.`, field: 'db-id' };
  }
  const win = currentWindow();
  return win.problem ? win : { dbId, win };
}

async function load() {
  showSummary();
  const ask = request();
  if (ask.empty || ask.problem) {
    ++state.loading; // an answer still on its way is stale now
    document.body.classList.remove('loading');
    $('view').removeAttribute('aria-busy');
    markInvalid(ask.field);
    showError(ask.problem || '');
    $('status').textContent = ask.empty ? 'Enter a library id to see its statistics.' : '';
    document.body.classList.toggle('stale', !!state.last);
    if (ask.empty) showState('no-library');
    else if (state.last) setViewActions(false);
    document.body.dataset.loaded = String(state.loading);
    return;
  }
  markInvalid(null);
  const { dbId, win } = ask;
  const token = ++state.loading;
  $('status').textContent = `Loading library ${dbId}…`;
  document.body.classList.add('loading');
  $('view').setAttribute('aria-busy', 'true');
  try {
    if (state.prefix === null) await discover();
    const historyAsked = api(historyPath(dbId, win.step, win.start, win.end));
    const offset = compareOffset();
    const earlierAsked = offset
      ? api(historyPath(dbId, win.step, new Date(win.start - offset * 1000), new Date(win.end - offset * 1000))).then((h) => ({ history: h, offset }))
      : Promise.resolve(null);
    const countsAsked = api(`/asset/info/types/${encodeURIComponent(dbId)}`);
    let fresh = false;
    // A count of a large collection can take long: until it comes, each
    // definition's newest snapshot stands in, marked with its time.
    historyAsked.then((h) => { if (token === state.loading && !fresh) showCountsAsOf(h); }, () => {});
    const [counts, history, earlier] = await Promise.all([countsAsked.then((c) => { fresh = true; return c; }), historyAsked, earlierAsked]);
    if (token !== state.loading) return;
    showError('');
    if (state.last && state.last.dbId !== dbId) state.keys = []; // another library: a new chart
    state.last = { dbId, counts, history, earlier, win, at: new Date() };
    // Another library: its own notes.
    if (state.notesFor !== undefined && state.notesFor !== dbId) {
      state.notes = storedNotes(dbId);
      writeUrl(false);
    }
    state.notesFor = dbId;
    showNotes();
    showCounts(counts);
    showHistory(history, win, earlier);
    document.body.classList.remove('stale');
    showUpdated();
    rememberLibrary(dbId, counts);
  } catch (e) {
    if (token !== state.loading) return;
    if (e instanceof ApiError) showError(e.message, e.original);
    else showError(`The service did not answer: ${e.message}`);
    document.body.classList.toggle('stale', !!state.last);
    $('status').textContent = state.last ? `The numbers below are those of library ${state.last.dbId}.` : '';
    showState(e instanceof ApiError && e.original === '资产数据为空' ? 'unknown' : 'failed');
  } finally {
    if (token === state.loading) {
      document.body.classList.remove('loading');
      $('view').removeAttribute('aria-busy');
      document.body.dataset.loaded = String(token);
    }
  }
}

// What to do next, where the chart would be, when there is nothing to
// draw; the actions on a shown window wait for one.
const NEXT = {
  'no-library': 'No library chosen. Enter its id under Library id (the field offers those opened before), ' +
    'or load a library of your own with scripts/load-library FILE and open the link it prints.',
  unknown: 'No library has this id. Check the id (24 hexadecimal digits) or pick one from the field\'s list; ' +
    'a new library is loaded with scripts/load-library FILE.',
  failed: 'The history could not be read (the message above says why). Try again with Apply, or look into the service\'s log.',
  empty: 'No snapshots in this window. Widen it (Window: Last 90 days) or move it back with ‹.',
};
function showState(kind) {
  setViewActions(kind === 'empty' ? 'back' : false);
  if (kind !== 'empty' && state.last) return; // the old numbers stay, framed as old
  if (kind !== 'empty') {
    if (state.chart) state.chart.destroy();
    state.chart = null;
    state.keys = [];
    state.series = [];
    state.dataBegins = null;
    placeNoData();
    $('series').tBodies[0].replaceChildren();
    $('counts').tBodies[0].replaceChildren();
    $('counts-total').textContent = '–';
    $('chart-desc').textContent = NEXT[kind];
  }
  const el = $('chart-message');
  el.className = 'chart-message state';
  el.textContent = NEXT[kind];
  el.hidden = false;
}

// Download CSV and ‹ › act on a shown window; "back": only ‹, which can
// find the data of an empty window.
function setViewActions(on) {
  $('csv').disabled = on !== true;
  $('shift-fwd').disabled = on !== true;
  $('shift-back').disabled = !on;
}

// A change the user made: a new history entry when it is a valid view. The
// same view asked twice at once (a field's change, then the form's submit of
// the same Enter) loads once.
function navigate() {
  const ask = request();
  if (!ask.problem && !ask.empty) writeUrl(true);
  const q = pageQuery();
  const now = Date.now();
  if (state.lastNav && state.lastNav.q === q && now - state.lastNav.at < 400) return;
  state.lastNav = { q, at: now };
  load();
}

// A refresh reloads the view of the URL: not while another id is being typed.
function refreshTick() {
  const shown = new URLSearchParams(location.search).get('dbId') || '';
  if ($('db-id').value.trim() !== shown) return;
  load();
}

function schedule() {
  clearInterval(state.timer);
  const seconds = Number($('refresh').value);
  if (seconds > 0) state.timer = setInterval(refreshTick, seconds * 1000);
}

// Redraw the shown answers in the other zone, theme or scale.
function redraw() {
  showTimeLabels();
  if (!state.last) return;
  state.keys = [];
  showHistory(state.last.history, state.last.win, state.last.earlier);
  if (!document.body.classList.contains('stale')) showUpdated();
}

function showUpdated() {
  $('status').textContent = `Library ${state.last.dbId} · updated ${shownTime(state.last.at)} ${zoneName()}.`;
}

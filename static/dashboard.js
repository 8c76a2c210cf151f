// The dashboard: current counts and count history of one library, read from
// the service's own API. Plain script, no build step; the chart is uPlot.
'use strict';

const TYPES = { 10: 'mesh', 20: 'image', 30: 'material', 40: 'env3d' };
const WINDOWS = { day: 86400, week: 7 * 86400, month: 30 * 86400 };
const STEPS = [60, 300, 900, 3600, 10800, 21600, 86400];
const MAX_POINTS = 300;
const COLORS = ['#4e79a7', '#f28e2b', '#e15759', '#76b7b2', '#59a14f', '#edc948', '#b07aa1', '#ff9da7', '#9c755f', '#bab0ac'];

const $ = (id) => document.getElementById(id);
const state = { prefix: null, chart: null, timer: 0, loading: 0 };

// ---- time notation ------------------------------------------------------
const pad = (n) => String(n).padStart(2, '0');
// "2022-10-20 09:35:10", UTC: the notation the history endpoint reads.
function requestTime(d) {
  return `${d.getUTCFullYear()}-${pad(d.getUTCMonth() + 1)}-${pad(d.getUTCDate())} ` +
    `${pad(d.getUTCHours())}:${pad(d.getUTCMinutes())}:${pad(d.getUTCSeconds())}`;
}
// The value of a datetime-local input, the time taken as UTC.
const inputValue = (d) => requestTime(d).replace(' ', 'T');
function fromInput(value) {
  if (!value) return null;
  const d = new Date(value.length === 16 ? value + ':00Z' : value + 'Z');
  return isNaN(d) ? null : d;
}

// ---- the view in the page URL ----------------------------------------------
function readUrl() {
  const q = new URLSearchParams(location.search);
  $('db-id').value = q.get('dbId') || '';
  const win = q.get('window') || (q.get('start') ? 'custom' : 'week');
  $('window').value = win in WINDOWS || win === 'custom' ? win : 'week';
  if ($('window').value === 'custom') {
    $('start').value = q.get('start') || '';
    $('end').value = q.get('end') || '';
  }
  const step = q.get('step');
  $('step').value = step && [...$('step').options].some((o) => o.value === step) ? step : 'auto';
  const refresh = q.get('refresh');
  if (refresh && [...$('refresh').options].some((o) => o.value === refresh)) $('refresh').value = refresh;
}

function writeUrl() {
  const q = new URLSearchParams();
  if ($('db-id').value.trim()) q.set('dbId', $('db-id').value.trim());
  q.set('window', $('window').value);
  if ($('window').value === 'custom') {
    for (const id of ['start', 'end']) {
      const d = fromInput($(id).value);
      q.set(id, d ? inputValue(d) : '');
    }
  }
  if ($('step').value !== 'auto') q.set('step', $('step').value);
  q.set('refresh', $('refresh').value);
  history.replaceState(null, '', `${location.pathname}?${q}`);
}

// The window and step asked for: a preset window ends now.
function currentWindow() {
  let start, end;
  const win = $('window').value;
  if (win in WINDOWS) {
    end = new Date(Math.floor(Date.now() / 1000) * 1000);
    start = new Date(end.getTime() - WINDOWS[win] * 1000);
    $('start').value = inputValue(start);
    $('end').value = inputValue(end);
  } else {
    start = fromInput($('start').value);
    end = fromInput($('end').value);
  }
  if (!start || !end) return null;
  let step = Number($('step').value);
  if (!step) {
    const span = Math.max(1, (end - start) / 1000);
    step = STEPS.find((s) => span / s <= MAX_POINTS) || Math.ceil(span / MAX_POINTS);
  }
  return { start, end, step };
}

// ---- the API ---------------------------------------------------------------
class ApiError extends Error {}

// The envelope's result, or an ApiError with its "errorDesc".
async function api(path) {
  const res = await fetch(state.prefix + path, { headers: { Accept: 'application/json' } });
  if (!res.ok) throw new ApiError(`HTTP ${res.status} for ${path}`);
  const env = await res.json();
  if (env.errorNo !== 200) throw new ApiError(env.errorDesc || `error ${env.errorNo}`);
  return env.result;
}

async function discover() {
  const res = await fetch('/.well-known/vorl');
  if (!res.ok) throw new ApiError(`the service does not describe itself (HTTP ${res.status})`);
  const info = await res.json();
  state.prefix = info.prefix;
  $('openapi-link').href = info.openapi;
  document.title = `${info.name || 'vorl'} · asset statistics`;
}

// ---- drawing ------------------------------------------------------------------
const fmt = new Intl.NumberFormat('en');

function showCounts(info) {
  const body = $('counts').tBodies[0];
  body.replaceChildren();
  const rows = [];
  for (const key of ['mesh', 'image', 'material', 'env3d']) {
    for (const item of info[key] || []) rows.push({ type: key, ...item });
  }
  const max = Math.max(1, ...rows.map((r) => r.defItemNum));
  let total = 0;
  for (const key of ['mesh', 'image', 'material', 'env3d']) {
    const items = rows.filter((r) => r.type === key);
    const sum = items.reduce((a, r) => a + r.defItemNum, 0);
    total += sum;
    items.forEach((r, i) => {
      const tr = body.insertRow();
      tr.dataset.defKey = r.defKey;
      if (i === 0) {
        const th = document.createElement('th');
        th.rowSpan = items.length;
        th.className = 'type';
        th.innerHTML = `<span class="type-name"></span><span class="type-sum"></span>`;
        th.firstChild.textContent = key;
        th.lastChild.textContent = fmt.format(sum);
        tr.appendChild(th);
      }
      tr.insertCell().textContent = r.defName;
      tr.insertCell().textContent = r.defKey;
      const n = tr.insertCell();
      n.className = 'num count';
      n.textContent = r.defItemNum;
      const bar = tr.insertCell();
      bar.className = 'bar-col';
      bar.innerHTML = '<div class="bar"></div>';
      bar.firstChild.style.width = `${(100 * r.defItemNum) / max}%`;
      bar.firstChild.classList.add(`t-${key}`);
    });
  }
  if (!rows.length) body.insertRow().insertCell().textContent = 'This library has no definitions.';
  $('counts-total').textContent = fmt.format(total);
}

function seriesLabel(t) {
  return t.defName || (t.defId ? t.defId : `removed definition ${t.times[0]?.defId ?? ''}`);
}

const AXIS = { stroke: '#9aa4b2', grid: { stroke: '#2a313c' }, ticks: { stroke: '#2a313c' } };
// Counts are whole numbers: no tick between two of them.
const COUNT_STEPS = [1, 2, 5, 10, 20, 50, 100, 200, 500, 1e3, 2e3, 5e3, 1e4, 2e4, 5e4, 1e5, 2e5, 5e5, 1e6];
// 24-hour UTC tick labels: [tick step in s, format, rollover formats (year,
// month, day, hour, minute, second), mode 1: the rollover is appended].
const TIME_TICKS = [
  [86400 * 28, '{YYYY}-{MM}', '\n{YYYY}', null, null, null, null, null, 1],
  [86400, '{MM}-{DD}', '\n{YYYY}', null, null, null, null, null, 1],
  [3600, '{HH}:{mm}', '\n{YYYY}-{MM}-{DD}', null, '\n{MM}-{DD}', null, null, null, 1],
  [60, '{HH}:{mm}', '\n{YYYY}-{MM}-{DD}', null, '\n{MM}-{DD}', null, null, null, 1],
  [1, '{HH}:{mm}:{ss}', '\n{YYYY}-{MM}-{DD}', null, '\n{MM}-{DD}', null, null, null, 1],
];

function showHistory(history, win) {
  const types = [...history.types].sort((a, b) => seriesLabel(a).localeCompare(seriesLabel(b)));
  // One table per series (ascending time), joined on the union of times.
  const tables = types.map((t) => {
    const pts = [...t.times].sort((a, b) => Date.parse(a.createTime) - Date.parse(b.createTime));
    return [pts.map((p) => Date.parse(p.createTime) / 1000), pts.map((p) => p.count)];
  });
  const data = tables.length ? uPlot.join(tables) : [[]];
  const series = [{ label: 'Time (UTC)', value: (u, v) => (v == null ? '–' : requestTime(new Date(v * 1000))) }];
  types.forEach((t, i) => series.push({
    label: seriesLabel(t),
    stroke: COLORS[i % COLORS.length],
    width: 2,
    spanGaps: true,
    points: { show: true, size: 4 },
    value: (u, v) => (v == null ? '–' : fmt.format(v)),
  }));

  const el = $('chart');
  const width = Math.max(320, el.clientWidth);
  if (state.chart) state.chart.destroy();
  state.chart = new uPlot({
    width,
    height: 340,
    series,
    scales: { x: { time: true, range: () => [win.start / 1000, win.end / 1000] } },
    axes: [{ ...AXIS, values: TIME_TICKS },
      { ...AXIS, size: 60, incrs: COUNT_STEPS, values: (u, splits) => splits.map((v) => fmt.format(v)) }],
    tzDate: (ts) => uPlot.tzDate(new Date(ts * 1e3), 'Etc/UTC'),
    legend: { live: true },
  }, data, el);

  const body = $('series').tBodies[0];
  body.replaceChildren();
  types.forEach((t, i) => {
    const tr = body.insertRow();
    tr.dataset.defId = t.defId;
    tr.dataset.points = t.times.length;
    const name = tr.insertCell();
    name.innerHTML = '<span class="swatch"></span>';
    name.firstChild.style.background = COLORS[i % COLORS.length];
    name.append(seriesLabel(t));
    tr.insertCell().textContent = TYPES[t.defType] || String(t.defType);
    const n = tr.insertCell();
    n.className = 'num points';
    n.textContent = t.times.length;
    const last = tables[i][1];
    tr.insertCell().className = 'num';
    tr.cells[3].textContent = last.length ? fmt.format(last[last.length - 1]) : '–';
  });
  if (!types.length) body.insertRow().insertCell().textContent = 'No snapshots in this window.';
  $('history-note').textContent = `step ${win.step} s · ${requestTime(win.start)} – ${requestTime(win.end)} UTC`;
}

function showError(message) {
  $('error').textContent = message;
  $('error').hidden = !message;
}

// ---- loading -----------------------------------------------------------------
async function load() {
  const dbId = $('db-id').value.trim();
  writeUrl();
  const win = currentWindow();
  if (!dbId) {
    showError('');
    $('status').textContent = 'Enter a library id to see its statistics.';
    return;
  }
  if (!win) {
    showError('Choose a start and an end of the window.');
    return;
  }
  const token = ++state.loading;
  $('status').textContent = 'Loading…';
  document.body.classList.add('loading');
  try {
    if (state.prefix === null) await discover();
    const q = new URLSearchParams({ dbId, step: String(win.step), startTime: requestTime(win.start), endTime: requestTime(win.end) });
    const [counts, history] = await Promise.all([
      api(`/asset/info/types/${encodeURIComponent(dbId)}`),
      api(`/asset/info?${q}`),
    ]);
    if (token !== state.loading) return;
    showError('');
    showCounts(counts);
    showHistory(history, win);
    $('status').textContent = `Updated ${new Date().toLocaleTimeString()}.`;
  } catch (e) {
    if (token !== state.loading) return;
    showError(e instanceof ApiError ? e.message : `The service did not answer: ${e.message}`);
    $('status').textContent = '';
  } finally {
    if (token === state.loading) {
      document.body.classList.remove('loading');
      document.body.dataset.loaded = String(token);
    }
  }
}

function schedule() {
  clearInterval(state.timer);
  const seconds = Number($('refresh').value);
  if (seconds > 0) state.timer = setInterval(load, seconds * 1000);
}

// ---- wiring ----------------------------------------------------------------
$('controls').addEventListener('submit', (e) => { e.preventDefault(); load(); });
for (const id of ['window', 'step']) $(id).addEventListener('change', load);
for (const id of ['start', 'end']) {
  $(id).addEventListener('change', () => { $('window').value = 'custom'; load(); });
}
$('refresh').addEventListener('change', () => { writeUrl(); schedule(); });
window.addEventListener('resize', () => {
  if (state.chart) state.chart.setSize({ width: Math.max(320, $('chart').clientWidth), height: 340 });
});

readUrl();
schedule();
discover().catch((e) => showError(e.message)).finally(load);

// For a look from the browser's console (and the browser test).
window.vorlDashboard = state;

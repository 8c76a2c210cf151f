// The dashboard: current counts and count history of one library, read from
// the service's own API. Plain script, no build step; the chart is uPlot.
'use strict';

const TYPES = { 10: 'mesh', 20: 'image', 30: 'material', 40: 'env3d' };
const HOUR = 3600;
const DAY = 86400;
const WINDOWS = { '1h': HOUR, '3h': 3 * HOUR, '6h': 6 * HOUR, '12h': 12 * HOUR, '24h': DAY, '2d': 2 * DAY, '7d': 7 * DAY, '30d': 30 * DAY, '90d': 90 * DAY };
// Older shared links name the window by word.
const WINDOW_ALIASES = { day: '24h', week: '7d', month: '30d' };
const STEPS = [60, 300, 900, 3600, 10800, 21600, 86400];
const MAX_POINTS = 300;
// Line colours per theme: the light one darkens those that fade on white.
const COLORS = {
  dark: ['#4e79a7', '#f28e2b', '#e15759', '#76b7b2', '#59a14f', '#edc948', '#b07aa1', '#ff9da7', '#9c755f', '#bab0ac'],
  light: ['#4e79a7', '#e07b16', '#d6383b', '#3f908a', '#4a8c41', '#b38f00', '#9a5f8b', '#d9607a', '#8a6448', '#7a7370'],
};
const color = (i) => {
  const palette = COLORS[cssVar('color-scheme') === 'dark' ? 'dark' : 'light'];
  return palette[i % palette.length];
};
const CHART_HEIGHT = 340;
const ID_RE = /^[0-9a-fA-F]{24}$/;

const $ = (id) => document.getElementById(id);
const state = {
  prefix: null, chart: null, timer: 0, loading: 0,
  hidden: new Set(), // keys of the series switched off
  keys: [], // the chart's series keys, in order
  last: null, // the last answers shown: { counts, history, win }
  beforeZoom: null, // the page query before the first zoom of a run of zooms
  utc: true,
};

// ---- time notation ------------------------------------------------------
const pad = (n) => String(n).padStart(2, '0');
// The zone the page shows, and its inputs hold, times in.
const utc = () => state.utc;
const zoneName = () => (utc() ? 'UTC' : Intl.DateTimeFormat().resolvedOptions().timeZone || 'local time');

// "2022-10-20 09:35:10" in UTC: the notation the history endpoint reads.
function requestTime(d) {
  return `${d.getUTCFullYear()}-${pad(d.getUTCMonth() + 1)}-${pad(d.getUTCDate())} ` +
    `${pad(d.getUTCHours())}:${pad(d.getUTCMinutes())}:${pad(d.getUTCSeconds())}`;
}
function localTime(d) {
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ` +
    `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
}
// A time as shown: in the chosen zone, without the zone's name.
const shownTime = (d) => (utc() ? requestTime(d) : localTime(d));
// The URL keeps times in UTC, whatever the page shows.
const urlTime = (d) => requestTime(d).replace(' ', 'T');
function fromUrl(value) {
  if (!value) return null;
  const d = new Date(value.length === 16 ? value + ':00Z' : value + 'Z');
  return isNaN(d) ? null : d;
}
// datetime-local inputs hold times of the chosen zone.
const inputValue = (d) => shownTime(d).replace(' ', 'T');
function fromInput(value) {
  if (!value) return null;
  const full = value.length === 16 ? value + ':00' : value;
  const d = new Date(utc() ? full + 'Z' : full);
  return isNaN(d) ? null : d;
}

// ---- the view in the page URL ----------------------------------------------
const hasOption = (sel, v) => [...sel.options].some((o) => o.value === v);

function readUrl() {
  const q = new URLSearchParams(location.search);
  $('db-id').value = q.get('dbId') || '';
  $('tz').value = q.get('tz') === 'local' ? 'local' : 'utc';
  state.utc = $('tz').value === 'utc';
  let win = q.get('window') || (q.get('start') ? 'custom' : '7d');
  win = WINDOW_ALIASES[win] || win;
  $('window').value = win in WINDOWS || win === 'custom' ? win : '7d';
  if ($('window').value === 'custom') {
    for (const id of ['start', 'end']) {
      const d = fromUrl(q.get(id));
      $(id).value = d ? inputValue(d) : '';
    }
  }
  const step = q.get('step');
  $('step').value = step && hasOption($('step'), step) ? step : 'auto';
  const refresh = q.get('refresh');
  if (refresh && hasOption($('refresh'), refresh)) $('refresh').value = refresh;
  state.hidden = new Set((q.get('hide') || '').split(',').filter(Boolean));
  showTimeLabels();
}

function pageQuery() {
  const q = new URLSearchParams();
  if ($('db-id').value.trim()) q.set('dbId', $('db-id').value.trim());
  q.set('window', $('window').value);
  if ($('window').value === 'custom') {
    for (const id of ['start', 'end']) {
      const d = fromInput($(id).value);
      q.set(id, d ? urlTime(d) : '');
    }
  }
  if ($('step').value !== 'auto') q.set('step', $('step').value);
  q.set('refresh', $('refresh').value);
  if (!utc()) q.set('tz', 'local');
  if (state.hidden.size) q.set('hide', [...state.hidden].join(','));
  return q.toString();
}

// A change of library, window or step is a new history entry; the rest
// (refresh, zone, hidden series) only rewrites the current one.
function writeUrl(push) {
  const url = `${location.pathname}?${pageQuery()}`;
  if (url === location.pathname + location.search) return;
  if (push) history.pushState(null, '', url);
  else history.replaceState(null, '', url);
}

// The window and step asked for: a relative window ends now.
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
  if (!start || !end) return { problem: 'Choose both a start and an end of the window.' };
  if (start >= end) {
    return { problem: `The window's start (${shownTime(start)}) is not before its end (${shownTime(end)}): ` +
      `swap them or pick a preset window. Times are ${zoneName()}.`, field: 'start' };
  }
  let step = Number($('step').value);
  if (!step) {
    const span = Math.max(1, (end - start) / 1000);
    step = STEPS.find((s) => span / s <= MAX_POINTS) || Math.ceil(span / MAX_POINTS);
  }
  return { start, end, step };
}

function showTimeLabels() {
  for (const el of document.querySelectorAll('.tz-label')) el.textContent = `(${zoneName()})`;
}

// ---- the API ---------------------------------------------------------------
class ApiError extends Error {
  constructor(message, original) {
    super(message);
    this.original = original || '';
  }
}

// English for the service's own messages (it answers in Chinese).
const EXPLAINED = {
  '资产数据为空': 'There is no library with this id.',
  '参数错误': 'The service did not accept the request\'s parameters.',
  'dbId不能为空': 'The library id is missing.',
  '数据库id不为空': 'The library id is missing.',
  '开始时间不能为空': 'The window\'s start is missing.',
  '结束时间不能为空': 'The window\'s end is missing.',
  '时间步距不能为空': 'The step is missing.',
  '系统异常': 'The service failed on this request; its log says why.',
  '用户名/密码 不正确': 'The user name or the password is wrong.',
  '账号密码不对': 'The user name or the password is wrong.',
};

// The envelope's result, or an ApiError with its "errorDesc" explained.
async function api(path) {
  const res = await fetch(state.prefix + path, { headers: { Accept: 'application/json' } });
  if (!res.ok) throw new ApiError(`The service answered HTTP ${res.status} for ${path}.`);
  const env = await res.json();
  if (env.errorNo !== 200) {
    const text = env.errorDesc || '';
    throw new ApiError(EXPLAINED[text] || `The service reported error ${env.errorNo}.`, text);
  }
  return env.result;
}

async function discover() {
  const res = await fetch('/.well-known/vorl');
  if (!res.ok) throw new ApiError(`The service does not describe itself (HTTP ${res.status}).`);
  const info = await res.json();
  state.prefix = info.prefix;
  $('openapi-link').href = '/public/api.html';
  document.title = `${info.name || 'vorl'} · asset statistics`;
}

// ---- drawing ------------------------------------------------------------------
const fmt = new Intl.NumberFormat('en');
const fmtMean = new Intl.NumberFormat('en', { maximumFractionDigits: 1 });
const cssVar = (name) => getComputedStyle(document.documentElement).getPropertyValue(name).trim();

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
        th.innerHTML = '<span class="type-name"></span><span class="type-sum"></span>';
        th.firstChild.textContent = key;
        th.lastChild.textContent = fmt.format(sum);
        tr.appendChild(th);
      }
      tr.insertCell().textContent = r.defName;
      const coll = tr.insertCell();
      coll.className = 'coll';
      coll.textContent = r.defKey;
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
  if (!rows.length) {
    const td = body.insertRow().insertCell();
    td.colSpan = 5;
    td.textContent = 'This library has no definitions.';
  }
  $('counts-total').textContent = fmt.format(total);
}

function seriesLabel(t) {
  return t.defName || (t.defId ? t.defId : `removed definition ${t.times[0]?.defId ?? ''}`);
}
// What identifies a series in the page URL's "hide".
const seriesKey = (t) => t.defId || t.times[0]?.defId || seriesLabel(t);

// Axis colours come from the theme at each draw.
const AXIS = {
  stroke: () => cssVar('--muted'),
  grid: { stroke: () => cssVar('--line') },
  ticks: { stroke: () => cssVar('--line') },
  font: '12px system-ui, sans-serif',
  labelFont: '600 12px system-ui, sans-serif',
};
// Counts are whole numbers: no tick between two of them.
const COUNT_STEPS = [1, 2, 5, 10, 20, 50, 100, 200, 500, 1e3, 2e3, 5e3, 1e4, 2e4, 5e4, 1e5, 2e5, 5e5, 1e6, 2e6, 5e6, 1e7];
// 24-hour tick labels: [tick step in s, format, rollover formats (year,
// month, day, hour, minute, second), mode 1: the rollover is appended].
const TIME_TICKS = [
  [86400 * 28, '{YYYY}-{MM}', '\n{YYYY}', null, null, null, null, null, 1],
  [86400, '{MM}-{DD}', '\n{YYYY}', null, null, null, null, null, 1],
  [3600, '{HH}:{mm}', '\n{YYYY}-{MM}-{DD}', null, '\n{MM}-{DD}', null, null, null, 1],
  [60, '{HH}:{mm}', '\n{YYYY}-{MM}-{DD}', null, '\n{MM}-{DD}', null, null, null, 1],
  [1, '{HH}:{mm}:{ss}', '\n{YYYY}-{MM}-{DD}', null, '\n{MM}-{DD}', null, null, null, 1],
];

// The y axis is as wide as its widest tick label.
const measure = document.createElement('canvas').getContext('2d');
function yAxisSize(u, values) {
  if (!values) return 40;
  measure.font = AXIS.font;
  const widest = Math.max(0, ...values.map((v) => measure.measureText(v).width));
  return Math.ceil(widest) + 10 + 5 + 6; // ticks, gap, margin
}

function chartWidth() {
  return Math.max(240, $('chart').clientWidth);
}

function makeChart(series, data) {
  if (state.chart) state.chart.destroy();
  state.chart = new uPlot({
    width: chartWidth(),
    height: CHART_HEIGHT,
    series,
    scales: { x: { time: true, range: () => [state.last.win.start / 1000, state.last.win.end / 1000] } },
    axes: [
      { ...AXIS, values: TIME_TICKS, label: `Time (${zoneName()})`, labelSize: 22 },
      { ...AXIS, label: 'Assets', labelSize: 20, size: yAxisSize, incrs: COUNT_STEPS,
        values: (u, splits) => splits.map((v) => fmt.format(v)) },
    ],
    tzDate: (ts) => (utc() ? uPlot.tzDate(new Date(ts * 1e3), 'Etc/UTC') : new Date(ts * 1e3)),
    legend: { live: true },
    cursor: { drag: { x: true, y: false, setScale: false } },
    hooks: {
      setSelect: [onSelect],
      setSeries: [(u, i, opts) => { if (i != null && opts && 'show' in opts) onSeriesShown(i, opts.show); }],
      ready: [(u) => u.over.addEventListener('dblclick', zoomOut)],
    },
  }, data, $('chart'));
}

function showHistory(history, win) {
  const types = [...history.types].sort((a, b) => seriesLabel(a).localeCompare(seriesLabel(b)));
  // One table per series (ascending time), joined on the union of times.
  const tables = types.map((t) => {
    const pts = [...t.times].sort((a, b) => Date.parse(a.createTime) - Date.parse(b.createTime));
    return [pts.map((p) => Date.parse(p.createTime) / 1000), pts.map((p) => p.count)];
  });
  const data = tables.length ? uPlot.join(tables) : [[]];
  const keys = types.map(seriesKey);

  // The same series as shown: new data in place, the hidden ones stay hidden.
  if (state.chart && keys.length === state.keys.length && keys.every((k, i) => k === state.keys[i])) {
    state.chart.setData(data, true);
  } else {
    const series = [{ label: `Time (${zoneName()})`, value: (u, v) => (v == null ? '–' : shownTime(new Date(v * 1000))) }];
    types.forEach((t, i) => series.push({
      label: seriesLabel(t),
      stroke: color(i),
      width: 2,
      spanGaps: true,
      show: !state.hidden.has(keys[i]),
      points: { show: true, size: 4 },
      value: (u, v) => (v == null ? '–' : fmt.format(v)),
    }));
    makeChart(series, data);
    state.keys = keys;
  }

  const body = $('series').tBodies[0];
  body.replaceChildren();
  types.forEach((t, i) => {
    const tr = body.insertRow();
    tr.dataset.defId = t.defId;
    tr.dataset.key = keys[i];
    tr.dataset.points = t.times.length;
    const hidden = state.hidden.has(keys[i]);
    tr.classList.toggle('off', hidden);
    const toggle = document.createElement('button');
    toggle.type = 'button';
    toggle.className = 'toggle';
    toggle.setAttribute('aria-pressed', String(!hidden));
    toggle.title = 'Show or hide this line';
    toggle.innerHTML = '<span class="swatch"></span>';
    toggle.firstChild.style.background = color(i);
    toggle.append(seriesLabel(t));
    toggle.addEventListener('click', () => setShown(keys[i], state.hidden.has(keys[i])));
    tr.insertCell().append(toggle);
    tr.addEventListener('click', (e) => { if (e.target === tr || e.target.tagName === 'TD') toggle.click(); });
    const type = tr.insertCell();
    type.className = 'opt';
    type.textContent = TYPES[t.defType] || String(t.defType);
    const values = tables[i][1];
    const stats = values.length
      ? [values.length, Math.min(...values), Math.max(...values), values.reduce((a, v) => a + v, 0) / values.length, values[values.length - 1]]
      : [0, null, null, null, null];
    ['num points opt', 'num min', 'num max', 'num mean', 'num latest'].forEach((cls, j) => {
      const td = tr.insertCell();
      td.className = cls;
      const v = stats[j];
      td.textContent = v == null ? '–' : j === 3 ? fmtMean.format(v) : fmt.format(v);
    });
  });
  if (!types.length) {
    const td = body.insertRow().insertCell();
    td.colSpan = 7;
    td.textContent = 'No snapshots in this window.';
  }
  $('history-note').textContent = `step ${win.step} s · ${shownTime(win.start)} – ${shownTime(win.end)} ${zoneName()}`;
}

// ---- hiding series -------------------------------------------------------------
function setShown(key, show) {
  const i = state.keys.indexOf(key);
  if (i >= 0 && state.chart) state.chart.setSeries(i + 1, { show }); // calls onSeriesShown
  else onSeriesShown(-1, show, key);
}

function onSeriesShown(seriesIdx, show, key = state.keys[seriesIdx - 1]) {
  if (key == null) return;
  if (show) state.hidden.delete(key);
  else state.hidden.add(key);
  const tr = $('series').querySelector(`tr[data-key="${CSS.escape(key)}"]`);
  if (tr) {
    tr.classList.toggle('off', !show);
    tr.querySelector('.toggle').setAttribute('aria-pressed', String(show));
  }
  writeUrl(false);
}

// ---- zoom ------------------------------------------------------------------------
// The zoom-out button shows while a zoom can be undone.
function setBeforeZoom(q) {
  state.beforeZoom = q;
  $('zoom-out').hidden = !q;
}

function onSelect(u) {
  const { left, width } = u.select;
  if (width < 4) return;
  const from = Math.floor(u.posToVal(left, 'x'));
  const to = Math.ceil(u.posToVal(left + width, 'x'));
  u.setSelect({ left: 0, top: 0, width: 0, height: 0 }, false);
  if (to - from < 1) return;
  if (!state.beforeZoom) setBeforeZoom(pageQuery());
  setCustomWindow(new Date(from * 1000), new Date(to * 1000));
}

function setCustomWindow(start, end) {
  $('window').value = 'custom';
  $('start').value = inputValue(start);
  $('end').value = inputValue(end);
  navigate();
}

// Back to the view before the zooms, or twice the window around its middle.
function zoomOut() {
  if (state.beforeZoom) {
    const q = state.beforeZoom;
    setBeforeZoom(null);
    history.pushState(null, '', `${location.pathname}?${q}`);
    readUrl();
    load();
    return;
  }
  const win = state.last && state.last.win;
  if (!win) return;
  const span = win.end - win.start;
  const mid = win.start.getTime() + span / 2;
  setCustomWindow(new Date(Math.floor((mid - span) / 1000) * 1000), new Date(Math.ceil((mid + span) / 1000) * 1000));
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
      orig.append('The service said: ');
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
  const ask = request();
  if (ask.empty || ask.problem) {
    ++state.loading; // an answer still on its way is stale now
    document.body.classList.remove('loading');
    $('view').removeAttribute('aria-busy');
    markInvalid(ask.field);
    showError(ask.problem || '');
    $('status').textContent = ask.empty ? 'Enter a library id to see its statistics.' : '';
    document.body.classList.toggle('stale', !!state.last);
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
    const q = new URLSearchParams({ dbId, step: String(win.step), startTime: requestTime(win.start), endTime: requestTime(win.end) });
    const [counts, history] = await Promise.all([
      api(`/asset/info/types/${encodeURIComponent(dbId)}`),
      api(`/asset/info?${q}`),
    ]);
    if (token !== state.loading) return;
    showError('');
    if (state.last && state.last.dbId !== dbId) state.keys = []; // another library: a new chart
    state.last = { dbId, counts, history, win, at: new Date() };
    showCounts(counts);
    showHistory(history, win);
    document.body.classList.remove('stale');
    showUpdated();
  } catch (e) {
    if (token !== state.loading) return;
    if (e instanceof ApiError) showError(e.message, e.original);
    else showError(`The service did not answer: ${e.message}`);
    document.body.classList.toggle('stale', !!state.last);
    $('status').textContent = state.last ? `The numbers below are those of library ${state.last.dbId}.` : '';
  } finally {
    if (token === state.loading) {
      document.body.classList.remove('loading');
      $('view').removeAttribute('aria-busy');
      document.body.dataset.loaded = String(token);
    }
  }
}

// A change the user made: a new history entry when it is a valid view.
function navigate() {
  const ask = request();
  if (!ask.problem && !ask.empty) writeUrl(true);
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

// Redraw the shown answers in the other zone or theme.
function redraw() {
  showTimeLabels();
  if (!state.last) return;
  state.keys = [];
  showHistory(state.last.history, state.last.win);
  if (!document.body.classList.contains('stale')) showUpdated();
}

function showUpdated() {
  $('status').textContent = `Library ${state.last.dbId} · updated ${shownTime(state.last.at)} ${zoneName()}.`;
}

// ---- theme ------------------------------------------------------------------------
function applyTheme(choice) {
  if (choice === 'light' || choice === 'dark') document.documentElement.dataset.theme = choice;
  else delete document.documentElement.dataset.theme;
  try {
    if (choice === 'system') localStorage.removeItem('vorl-theme');
    else localStorage.setItem('vorl-theme', choice);
  } catch (e) { /* storage refused: the choice lasts for this page */ }
  redraw();
}

// ---- wiring ----------------------------------------------------------------
$('controls').addEventListener('submit', (e) => { e.preventDefault(); setBeforeZoom(null); navigate(); });
for (const id of ['window', 'step']) $(id).addEventListener('change', () => { setBeforeZoom(null); navigate(); });
for (const id of ['start', 'end']) {
  $(id).addEventListener('change', () => { $('window').value = 'custom'; setBeforeZoom(null); navigate(); });
}
$('refresh').addEventListener('change', () => { writeUrl(false); schedule(); });
$('tz').addEventListener('change', () => {
  const [start, end] = [fromInput($('start').value), fromInput($('end').value)]; // in the zone before
  state.utc = $('tz').value === 'utc';
  if (start) $('start').value = inputValue(start);
  if (end) $('end').value = inputValue(end);
  writeUrl(false);
  redraw();
});
$('zoom-out').addEventListener('click', zoomOut);
$('theme').value = document.documentElement.dataset.theme || 'system';
$('theme').addEventListener('change', () => applyTheme($('theme').value));
matchMedia('(prefers-color-scheme: dark)').addEventListener('change', () => redraw());
window.addEventListener('popstate', () => { setBeforeZoom(null); readUrl(); schedule(); load(); });
window.addEventListener('resize', () => {
  if (state.chart) state.chart.setSize({ width: chartWidth(), height: CHART_HEIGHT });
});

readUrl();
schedule();
discover().catch((e) => showError(e.message)).finally(load);

// For a look from the browser's console (and the browser test).
window.vorlDashboard = state;

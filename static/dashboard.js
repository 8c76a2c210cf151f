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
// Eight hues apart for the common kinds of colour blindness, each at least
// 3:1 against its theme's card; past eight, the same hues come back dashed.
const COLORS = {
  light: ['#0072b2', '#c2410c', '#00795c', '#a3347e', '#6d4fc7', '#8a6d00', '#5f6b7a', '#7a5230'],
  dark: ['#56b4e9', '#f08a4b', '#34c89a', '#e38dc1', '#a898f0', '#e0c040', '#c8d0db', '#c9a27e'],
};
const DASHES = [[], [7, 4], [2, 3], [10, 3, 2, 3], [14, 6]];
const SLOTS = COLORS.light.length * DASHES.length;
const theme = () => (cssVar('color-scheme') === 'dark' ? 'dark' : 'light');
const HEX_RE = /^[0-9a-f]{6}$/i;
// A series' line style: the user's colour where one was chosen, else the
// slot its definition id picks.
// A series of the earlier period has its definition's key, "~", the offset.
const baseKey = (key) => key.split('~')[0];
const slotOf = (key) => state.slots.get(baseKey(key)) ?? 0;
const color = (key) => (state.colors.has(baseKey(key)) ? `#${state.colors.get(baseKey(key))}` : COLORS[theme()][slotOf(key) % COLORS.light.length]);
const dash = (key) => Math.floor(slotOf(key) / COLORS.light.length) % DASHES.length;
const EARLIER_DASH = [2, 4];
// "1d", "7d", "6h", "2w": the earlier period's offset in seconds, or 0.
const COMPARE_RE = /^(\d{1,4})([hdw])$/;
function compareOffset() {
  const m = COMPARE_RE.exec($('compare').value.trim());
  return m ? Number(m[1]) * UNIT[m[2]] : 0;
}
// Each key's slot of the 40 line styles: the one its id hashes to, or the
// next free one when an earlier id (in id order) took it; so a definition
// keeps its style in every window, filter and zoom of its library.
function assignSlots(keys) {
  const used = new Set();
  const slots = new Map();
  for (const key of [...new Set(keys)].sort()) {
    let h = 2166136261;
    for (const ch of key) h = Math.imul(h ^ ch.charCodeAt(0), 16777619) >>> 0;
    let slot = h % SLOTS;
    for (let n = 0; used.has(slot) && n < SLOTS; n++) slot = (slot + 1) % SLOTS;
    used.add(slot);
    slots.set(key, slot);
  }
  return slots;
}
const PHONE = '(max-width: 600px)';
const chartHeight = () => (matchMedia(PHONE).matches ? 280 : 340);
const ID_RE = /^[0-9a-fA-F]{24}$/;
const RECENT_KEY = 'vorl-libraries';
const RECENT_MAX = 12;

const $ = (id) => document.getElementById(id);
const state = {
  prefix: null, chart: null, timer: 0, loading: 0,
  hidden: new Set(), // keys of the series switched off
  notes: [], // the user's notes: [{ at (Unix seconds), text }]
  slots: new Map(), // series key -> line style slot
  colors: new Map(), // series key -> "rrggbb" the user chose
  keys: [], // the chart's series keys, in order
  series: [], // per chart series: { key, label, type, times, counts, stats }
  last: null, // the last answers shown: { dbId, counts, history, win, at }
  beforeZoom: null, // the page query before the first zoom of a run of zooms
  utc: true,
  sort: { key: 'type', dir: 1 },
  focus: -1, // the series under the cursor, or -1
  dataBegins: null, // the first snapshot's time when the window starts before it
  lastNav: null,
  libraryList: null, // the path of the service's library list, when served
  listed: null, // its libraries: [{ dbId, label }]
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
// A time as shown: in the chosen zone, without the zone's name, 24-hour.
const shownTime = (d) => (utc() ? requestTime(d) : localTime(d));
// The URL keeps times in UTC, whatever the page shows.
const urlTime = (d) => requestTime(d).replace(' ', 'T');

// "now", "now-6h", "now-30m", "now-2d", "now-1w": a time relative to now.
const RELATIVE_RE = /^now\s*(?:([+-])\s*(\d+)\s*([smhdw]))?$/i;
const UNIT = { s: 1, m: 60, h: HOUR, d: DAY, w: 7 * DAY };
const ABSOLUTE_RE = /^(\d{4})-(\d\d)-(\d\d)(?:[ T](\d\d):(\d\d)(?::(\d\d))?)?$/;
const isRelative = (text) => RELATIVE_RE.test(text.trim());
const nowSecond = () => new Date(Math.floor(Date.now() / 1000) * 1000);

// A typed or linked time: relative, or absolute in UTC (inUtc) or local time.
function parseTime(text, inUtc, now = nowSecond()) {
  const t = (text || '').trim();
  const rel = RELATIVE_RE.exec(t);
  if (rel) {
    const offset = rel[1] ? (rel[1] === '-' ? -1 : 1) * Number(rel[2]) * UNIT[rel[3].toLowerCase()] : 0;
    return new Date(now.getTime() + offset * 1000);
  }
  const m = ABSOLUTE_RE.exec(t);
  if (!m) return null;
  const [y, mo, d, h, mi, s] = m.slice(1).map((v) => Number(v || 0));
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 59) return null;
  const date = inUtc ? new Date(Date.UTC(y, mo - 1, d, h, mi, s)) : new Date(y, mo - 1, d, h, mi, s);
  return (inUtc ? date.getUTCDate() : date.getDate()) === d ? date : null; // no 31 April
}
// A time field's text: relative as typed, absolute in the shown zone.
const fieldText = (d) => shownTime(d);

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
      const v = q.get(id) || '';
      const d = isRelative(v) ? null : parseTime(v, true);
      $(id).value = isRelative(v) ? v.trim() : d ? fieldText(d) : v;
    }
  } else {
    showPreset();
  }
  const step = q.get('step');
  $('step').value = step && hasOption($('step'), step) ? step : 'auto';
  const refresh = q.get('refresh');
  if (refresh && hasOption($('refresh'), refresh)) $('refresh').value = refresh;
  state.hidden = new Set((q.get('hide') || '').split(',').filter(Boolean));
  $('type-filter').value = hasOption($('type-filter'), q.get('type') || '') ? q.get('type') || '' : '';
  $('search').value = q.get('find') || '';
  $('top').value = hasOption($('top'), q.get('top') || '') ? q.get('top') : '0';
  $('scale').value = q.get('scale') === 'log' ? 'log' : 'linear';
  $('thresholds').value = q.get('thr') || '';
  $('stack').value = q.get('stack') === 'type' ? 'type' : '';
  // note=<UTC time> <text>, repeated; none in the URL: those kept for the library.
  const noted = q.getAll('note').map(parseNote).filter(Boolean);
  state.notes = noted.length ? noted : storedNotes(q.get('dbId') || '');
  $('compare').value = COMPARE_RE.test(q.get('compare') || '') ? q.get('compare') : '';
  // colors=<key>:<rrggbb>,...: the colours the user chose.
  state.colors = new Map((q.get('colors') || '').split(',').map((e) => e.split(':')).filter(([k, v]) => k && HEX_RE.test(v || ''))
    .map(([k, v]) => [k, v.toLowerCase()]));
  $('default-colors').hidden = !state.colors.size;
  showTimeLabels();
  showSummary();
}

function pageQuery() {
  const q = new URLSearchParams();
  if ($('db-id').value.trim()) q.set('dbId', $('db-id').value.trim());
  q.set('window', $('window').value);
  if ($('window').value === 'custom') {
    for (const id of ['start', 'end']) {
      const text = $(id).value.trim();
      const d = isRelative(text) ? null : parseTime(text, utc());
      q.set(id, isRelative(text) ? text.replace(/\s+/g, '') : d ? urlTime(d) : text);
    }
  }
  if ($('step').value !== 'auto') q.set('step', $('step').value);
  q.set('refresh', $('refresh').value);
  if (!utc()) q.set('tz', 'local');
  if (state.hidden.size) q.set('hide', [...state.hidden].join(','));
  if ($('type-filter').value) q.set('type', $('type-filter').value);
  if ($('search').value.trim()) q.set('find', $('search').value.trim());
  if ($('top').value !== '0') q.set('top', $('top').value);
  if ($('scale').value === 'log') q.set('scale', 'log');
  if ($('thresholds').value.trim()) q.set('thr', $('thresholds').value.trim());
  if (compareOffset()) q.set('compare', $('compare').value.trim());
  if ($('stack').value) q.set('stack', $('stack').value);
  for (const n of state.notes) q.append('note', `${urlTime(new Date(n.at * 1000))} ${n.text}`);
  if (state.colors.size) q.set('colors', [...state.colors].map(([k, v]) => `${k}:${v}`).join(','));
  return q.toString();
}

// A change of library, window or step is a new history entry; the rest
// (refresh, zone, hidden series, filters) only rewrites the current one. The
// entry keeps the view before a zoom, so that Back and Forward keep the way
// out of it.
function writeUrl(push) {
  const url = `${location.pathname}?${pageQuery()}`;
  const entry = { beforeZoom: state.beforeZoom };
  if (url === location.pathname + location.search) {
    history.replaceState(entry, '', url);
    return false;
  }
  if (push) history.pushState(entry, '', url);
  else history.replaceState(entry, '', url);
  return true;
}

// A preset window in the fields: Grafana's notation of it.
function showPreset() {
  $('start').value = `now-${$('window').value}`;
  $('end').value = 'now';
}

// The window and step asked for: a relative time counts from now.
function currentWindow() {
  let start, end;
  const win = $('window').value;
  const now = nowSecond();
  if (win in WINDOWS) {
    end = now;
    start = new Date(end.getTime() - WINDOWS[win] * 1000);
  } else {
    start = parseTime($('start').value, utc(), now);
    end = parseTime($('end').value, utc(), now);
    for (const [id, d] of [['start', start], ['end', end]]) {
      if (!d && $(id).value.trim()) {
        return { problem: `"${$(id).value.trim()}" is not a time: type it as 2022-10-20 09:35:10 (24-hour, ${zoneName()}), ` +
          'as 2022-10-20, or relative to now as now-6h, now-30m or now-2d.', field: id };
      }
    }
  }
  if (!start || !end) return { problem: 'Choose both a start and an end of the window.', field: start ? 'end' : 'start' };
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

function showSummary() {
  const id = $('db-id').value.trim();
  const win = $('window');
  const range = win.value === 'custom' ? `${$('start').value} – ${$('end').value}` : win.options[win.selectedIndex].text.toLowerCase();
  $('summary').textContent = id ? `· library ${id} · ${range}` : '· choose a library';
  // The API page links back to this library's dashboard.
  $('openapi-link').href = `api.html${ID_RE.test(id) ? `?${new URLSearchParams({ dbId: id })}` : ''}`;
}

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

// ---- drawing ------------------------------------------------------------------
const fmt = new Intl.NumberFormat('en');
const fmtMean = new Intl.NumberFormat('en', { minimumFractionDigits: 1, maximumFractionDigits: 1 });
const cssVar = (name) => getComputedStyle(document.documentElement).getPropertyValue(name).trim();

// rows: [{ type (a key of TYPES' names), defName, defKey, defItemNum, asOf }]
function countRows(rows) {
  const body = $('counts').tBodies[0];
  body.replaceChildren();
  const max = Math.max(1, ...rows.map((r) => r.defItemNum));
  let total = 0;
  for (const key of ['mesh', 'image', 'material', 'env3d']) {
    const items = rows.filter((r) => r.type === key);
    const sum = items.reduce((a, r) => a + r.defItemNum, 0);
    total += sum;
    items.forEach((r, i) => {
      const tr = body.insertRow();
      if (r.defKey) tr.dataset.defKey = r.defKey;
      if (i === 0) {
        const th = document.createElement('th');
        th.className = 'type';
        th.scope = 'rowgroup';
        th.rowSpan = items.length;
        th.innerHTML = '<span class="type-name"></span><span class="type-sum"></span>';
        th.firstChild.textContent = key;
        th.lastChild.textContent = fmt.format(sum);
        tr.appendChild(th);
      }
      const name = tr.insertCell();
      name.className = 'def';
      name.textContent = r.defName;
      const coll = document.createElement('span');
      coll.className = 'coll';
      coll.textContent = r.defKey || '';
      if (r.defKey) name.append(coll);
      if (r.asOf) {
        const as = document.createElement('span');
        as.className = 'as-of';
        as.textContent = `as of ${shownTime(r.asOf)}`;
        name.append(as);
      }
      const n = tr.insertCell();
      n.className = 'num count';
      n.textContent = fmt.format(r.defItemNum);
      const bar = tr.insertCell();
      bar.className = 'bar-col';
      bar.innerHTML = '<div class="bar"></div>';
      bar.firstChild.style.width = `${(100 * r.defItemNum) / max}%`;
    });
  }
  if (!rows.length) {
    const td = body.insertRow().insertCell();
    td.colSpan = 4;
    td.textContent = 'This library has no definitions.';
  }
  $('counts-total').textContent = fmt.format(total);
}

function showCounts(info) {
  const rows = [];
  for (const key of ['mesh', 'image', 'material', 'env3d']) {
    for (const item of info[key] || []) rows.push({ type: key, ...item });
  }
  $('counts-title').textContent = 'Current counts';
  countRows(rows);
}

// Before the counts come: each definition's newest snapshot in the history
// answer (in the window, else the one in force at its start), with its time.
function showCountsAsOf(history) {
  const newest = new Map();
  const take = (defId, defName, defType, count, at) => {
    const old = newest.get(defId);
    if (TYPES[defType] && (!old || at > old.asOf)) newest.set(defId, { type: TYPES[defType], defName, defItemNum: count, asOf: at });
  };
  for (const p of history.inForce || []) take(p.defId, p.defName, p.defType, p.count, new Date(p.createTime));
  for (const t of history.types) {
    for (const p of t.times) take(t.defId, t.defName, t.defType, p.count, new Date(p.createTime));
  }
  $('counts-title').textContent = 'Current counts (last snapshots until the counts come)';
  countRows([...newest.values()]);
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
const COUNT_STEPS = [1, 2, 5, 10, 20, 50, 100, 200, 500, 1e3, 2e3, 5e3, 1e4, 2e4, 5e4, 1e5, 2e5, 5e5, 1e6, 2e6, 5e6, 1e7, 2e7, 5e7, 1e8, 1e9];
// 24-hour tick labels: [tick step in s, format, rollover formats (year,
// month, day, hour, minute, second), mode 1: the rollover is appended].
const TIME_TICKS = [
  [86400 * 28, '{YYYY}-{MM}', '\n{YYYY}', null, null, null, null, null, 1],
  [86400, '{MM}-{DD}', '\n{YYYY}', null, null, null, null, null, 1],
  [3600, '{HH}:{mm}', '\n{YYYY}-{MM}-{DD}', null, '\n{MM}-{DD}', null, null, null, 1],
  [60, '{HH}:{mm}', '\n{YYYY}-{MM}-{DD}', null, '\n{MM}-{DD}', null, null, null, 1],
  [1, '{HH}:{mm}:{ss}', '\n{YYYY}-{MM}-{DD}', null, '\n{MM}-{DD}', null, null, null, 1],
];
// 0, 10, 100, ... up to max: the log scale's ticks.
function powersOfTen(max) {
  const out = [0];
  for (let v = 10; v <= max; v *= 10) out.push(v); // 1 would sit on 0
  return out;
}
const compact = new Intl.NumberFormat('en', { notation: 'compact', maximumFractionDigits: 1 });

// One notation for every tick of the axis: compact (100K, 1M) once the
// largest reaches 100,000, else the full number.
function countTicks(u, splits) {
  const big = Math.max(0, ...splits.filter((v) => v != null).map(Math.abs)) >= 1e5;
  const short = splits.map((v) => (v == null ? '' : compact.format(v)));
  // Compact labels that round alike (2.1M, 2.1M) give way to the full numbers.
  if (big && new Set(short.filter(Boolean)).size === short.filter(Boolean).length) return short;
  return splits.map((v) => (v == null ? '' : fmt.format(v)));
}

// The y axis is as wide as its widest tick label, and at least half the
// first time label, which is centred on the plot's left edge.
const measure = document.createElement('canvas').getContext('2d');
function yAxisSize(u, values) {
  measure.font = AXIS.font;
  const widest = Math.max(0, ...(values || []).map((v) => measure.measureText(v).width));
  return Math.max(Math.ceil(widest) + 10 + 5 + 6, Math.ceil(measure.measureText('0000-00-00').width / 2) + 16); // ticks, gap, margin
}

function chartWidth() {
  return Math.max(240, $('chart').clientWidth);
}

const steppedPath = uPlot.paths.stepped({ align: 1 });

function makeChart(series, data) {
  if (state.chart) state.chart.destroy();
  const log = $('scale').value === 'log';
  state.chart = new uPlot({
    width: chartWidth(),
    height: chartHeight(),
    // Without a series there is no count axis: room for half the first time label.
    padding: [null, null, null, series.length > 1 ? null : 48],
    series,
    scales: {
      x: { time: true, range: () => [state.last.win.start / 1000, state.last.win.end / 1000] },
      // asinh: logarithmic for large counts, and zero stays drawable; from 0
      // to the next power of ten.
      y: log ? { distr: 4, asinh: 1, range: (u, min, max) => [0, 10 ** Math.ceil(Math.log10(Math.max(10, max)))] }
        // Stacked areas stand on zero.
        : state.stacked ? { range: (u, min, max) => uPlot.rangeNum(0, Math.max(1, max), 0.1, true) } : {},
    },
    axes: [
      { ...AXIS, values: TIME_TICKS, label: `Time (${zoneName()})`, labelSize: 22 },
      { ...AXIS, label: log ? 'Assets (log)' : 'Assets', labelSize: 20, size: yAxisSize, incrs: log ? undefined : COUNT_STEPS,
        splits: log ? (u) => powersOfTen(u.scales.y.max) : undefined,
        filter: log ? (u, splits) => splits : undefined,
        values: countTicks },
    ],
    tzDate: (ts) => (utc() ? uPlot.tzDate(new Date(ts * 1e3), 'Etc/UTC') : new Date(ts * 1e3)),
    legend: { show: false },
    focus: { alpha: 0.25 },
    cursor: {
      drag: { x: true, y: false, setScale: false }, focus: { prox: 24 }, points: { size: 7 },
      // A series at the cursor is the count in force there: its last point at
      // or before the cursor's time.
      dataIdx: (u, si, idx) => {
        let j = idx;
        while (si > 0 && j > 0 && u.data[si][j] == null) --j;
        return j;
      },
    },
    hooks: {
      setSelect: [onSelect],
      setCursor: [showTooltip],
      // The band follows the plot wherever a draw puts it.
      draw: [() => placeNoData(), drawThresholds, drawNotes],
      setSeries: [(u, i, opts) => {
        if (opts && 'focus' in opts) setFocus(opts.focus && i != null ? i : -1);
      }],
      ready: [(u) => {
        u.over.addEventListener('dblclick', zoomOut);
        u.over.addEventListener('wheel', scrollTooltip, { passive: false });
        u.over.addEventListener('mouseleave', () => { $('tooltip').hidden = true; setFocus(-1); });
      }],
    },
  }, data, $('chart'));
}

// Per series: its points sorted by time, and the count in force at the
// window's start (the answer's "inForce": every definition's newest snapshot
// before the window, however old), so that every definition with a snapshot
// is in every window.
function seriesOf(history, win) {
  const before = new Map();
  for (const p of history.inForce || []) {
    if (Date.parse(p.createTime) < win.start.getTime()) before.set(p.defId, p);
  }
  const list = history.types.map((t) => {
    const pts = [...t.times].sort((a, b) => Date.parse(a.createTime) - Date.parse(b.createTime));
    const key = seriesKey(t);
    return {
      key, label: seriesLabel(t), type: t.defType,
      times: pts.map((p) => Date.parse(p.createTime) / 1000), counts: pts.map((p) => p.count),
      prior: before.get(key)?.count ?? null,
    };
  });
  // A definition without a snapshot in the window still has the count in force.
  for (const [key, p] of before) {
    if (!list.some((s) => s.key === key)) {
      list.push({ key, label: p.defName || key, type: p.defType, times: [], counts: [], prior: p.count });
    }
  }
  for (const s of list) {
    const v = s.counts;
    s.stats = {
      points: v.length,
      min: v.length ? Math.min(...v) : null,
      max: v.length ? Math.max(...v) : null,
      mean: v.length ? v.reduce((a, x) => a + x, 0) / v.length : null,
      latest: v.length ? v[v.length - 1] : s.prior,
    };
  }
  // Grouped by type, then by name: the colours stay with their series.
  return list.sort((a, b) => a.type - b.type || a.label.localeCompare(b.label));
}

// The series the filters let through: type, name, then the top N by latest.
function passing() {
  const type = Number($('type-filter').value);
  const find = $('search').value.trim().toLowerCase();
  let keys = state.series.filter((s) => (!type || s.type === type) && (!find || s.label.toLowerCase().includes(find)));
  const top = Number($('top').value);
  if (top) keys = [...keys].sort((a, b) => (b.stats.latest ?? -Infinity) - (a.stats.latest ?? -Infinity)).slice(0, top);
  return new Set(keys.map((s) => s.key));
}

function showHistory(history, win, earlier) {
  const own = seriesOf(history, win);
  state.slots = assignSlots(own.map((s) => s.key));
  // The earlier period's series, moved onto this window, after this one's.
  const list = [...own];
  if (earlier) {
    const off = earlier.offset;
    const back = { ...win, start: new Date(win.start - off * 1000), end: new Date(win.end - off * 1000) };
    const text = $('compare').value.trim();
    for (const s of seriesOf(earlier.history, back)) {
      list.push({ ...s, key: `${s.key}~${text}`, label: `${s.label} (${text} earlier)`, earlier: true, times: s.times.map((t) => t + off) });
    }
  }
  state.series = list;
  const startS = win.start / 1000;
  const endS = Math.min(win.end, Date.now()) / 1000;
  // One table per series: the count in force at the start, its points, and
  // its last count carried to the window's end; joined on the union of times.
  const tables = list.map((s) => {
    const xs = [...s.times];
    const ys = [...s.counts];
    if (s.prior != null && (!xs.length || xs[0] > startS)) { xs.unshift(startS); ys.unshift(s.prior); }
    if (ys.length && xs[xs.length - 1] < endS) { xs.push(endS); ys.push(ys[ys.length - 1]); }
    return [xs, ys];
  });
  const data = tables.length ? uPlot.join(tables) : [[]];
  state.rawData = data;
  state.stacked = $('stack').value === 'type' && list.length > 0;
  const keys = state.stacked ? ['stacked by type'] : list.map((s) => s.key);
  const shown = passing();

  // The same series as shown: new data in place, the hidden ones stay hidden.
  if (state.chart && keys.length === state.keys.length && keys.every((k, i) => k === state.keys[i])) {
    state.chart.setData(state.stacked ? stackData(data) : data, true);
  } else if (state.stacked) {
    makeChart(stackSeries(), stackData(data));
    state.keys = keys;
  } else {
    const series = [{ label: `Time (${zoneName()})` }];
    list.forEach((s) => series.push({
      label: s.label,
      stroke: color(s.key),
      dash: s.earlier ? EARLIER_DASH : DASHES[dash(s.key)],
      width: s.earlier ? 1.5 : 2,
      spanGaps: true,
      paths: steppedPath,
      show: shown.has(s.key) && !state.hidden.has(s.key),
      points: { show: (u, si) => u.data[0].length < 120, size: 4 },
    }));
    makeChart(series, data);
    state.keys = keys;
  }
  showChartMessage(own, win);
  showSeriesTable();
  applyShown();
  $('history-note').textContent = `step ${win.step} s · ${shownTime(win.start)} – ${shownTime(win.end)} ${zoneName()}`;
}

// What the chart cannot show by itself: no data at all, or where it begins
// (said below the plot, never over it).
function showChartMessage(list, win) {
  const el = $('chart-message');
  const begins = $('data-begins');
  const firsts = list.filter((s) => s.times.length).map((s) => s.times[0]);
  el.hidden = true;
  begins.hidden = true;
  state.dataBegins = null;
  if (!list.length) {
    showState('empty');
  } else {
    setViewActions(true);
    if (list.every((s) => s.prior == null) && firsts.length && Math.min(...firsts) > win.start / 1000 + win.step) {
      state.dataBegins = Math.min(...firsts);
      const at = document.createElement('span');
      at.className = 'nowrap';
      at.textContent = shownTime(new Date(state.dataBegins * 1000));
      begins.replaceChildren('Data begins ', at, ` ${zoneName()}: no snapshot before it (the hatched part of the chart).`);
      begins.hidden = false;
    }
  }
  placeNoData();
  const shownList = list.filter((s) => !state.hidden.has(s.key));
  const top = [...shownList].sort((a, b) => (b.stats.latest ?? -1) - (a.stats.latest ?? -1))[0];
  $('chart-desc').textContent = list.length
    ? `Step lines of ${list.length} series from ${shownTime(win.start)} to ${shownTime(win.end)} ${zoneName()}` +
      (top ? `; the largest latest count is ${top.label}, ${fmt.format(top.stats.latest)}.` : '.') + ' The table below holds the numbers.'
    : 'No snapshots in this window.';
}

// The part of the plot before the first snapshot is shaded, the message in it.
function placeNoData() {
  const band = $('chart-nodata');
  const u = state.chart;
  band.hidden = state.dataBegins == null || !u;
  if (band.hidden) return;
  const wrap = $('chart-wrap').getBoundingClientRect();
  const over = u.over.getBoundingClientRect();
  const width = Math.max(0, u.valToPos(state.dataBegins, 'x'));
  Object.assign(band.style, { left: `${over.left - wrap.left}px`, top: `${over.top - wrap.top}px`, width: `${width}px`, height: `${over.height}px` });
}

const SORTS = {
  name: (a, b) => a.label.localeCompare(b.label),
  type: (a, b) => a.type - b.type || a.label.localeCompare(b.label),
  points: (a, b) => a.stats.points - b.stats.points,
};
for (const k of ['min', 'max', 'mean', 'latest']) SORTS[k] = (a, b) => (a.stats[k] ?? -Infinity) - (b.stats[k] ?? -Infinity);

function showSeriesTable() {
  const body = $('series').tBodies[0];
  body.replaceChildren();
  const shown = passing();
  const { key: sortKey, dir } = state.sort;
  const rows = state.series.map((s, i) => ({ s, i })).filter(({ s }) => shown.has(s.key))
    .sort((a, b) => dir * SORTS[sortKey](a.s, b.s) || a.i - b.i);
  for (const th of $('series').tHead.rows[0].cells) {
    if (th.dataset.sort === sortKey) th.setAttribute('aria-sort', dir > 0 ? 'ascending' : 'descending');
    else th.removeAttribute('aria-sort');
  }
  for (const { s, i } of rows) {
    const tr = body.insertRow();
    tr.dataset.key = s.key;
    tr.dataset.index = String(i + 1);
    tr.dataset.points = s.stats.points;
    const toggle = document.createElement('button');
    toggle.type = 'button';
    toggle.className = 'toggle';
    toggle.title = 'Click: show only this series (again: all). Ctrl+click or ⌘+click: show or hide it.';
    toggle.innerHTML = '<span class="swatch" aria-hidden="true"></span>';
    toggle.firstChild.style.borderColor = color(s.key);
    toggle.firstChild.classList.add(s.earlier ? 'earlier' : `d${dash(s.key)}`);
    toggle.append(s.label);
    toggle.addEventListener('click', (e) => onRowClick(s.key, e));
    tr.insertCell().append(toggle);
    tr.addEventListener('click', (e) => { if (e.target === tr || e.target.tagName === 'TD') onRowClick(s.key, e); });
    const type = tr.insertCell();
    type.className = 'opt';
    type.textContent = TYPES[s.type] || String(s.type);
    const pick = document.createElement('input');
    pick.type = 'color';
    pick.className = 'pick';
    pick.value = hexColor(color(s.key));
    pick.setAttribute('aria-label', `Colour of ${s.label}`);
    pick.title = 'Choose this series\' colour (kept in the URL)';
    pick.addEventListener('change', () => setColor(s.key, pick.value.slice(1)));
    const pickCell = tr.insertCell();
    pickCell.className = 'colour';
    pickCell.append(pick);
    const st = s.stats;
    [['num points opt', st.points], ['num min wide', st.min], ['num max', st.max], ['num mean', st.mean], ['num latest', st.latest]]
      .forEach(([cls, v]) => {
        const td = tr.insertCell();
        td.className = cls;
        td.textContent = v == null ? '–' : cls === 'num mean' ? fmtMean.format(v) : fmt.format(v);
      });
  }
  if (!rows.length) {
    const td = body.insertRow().insertCell();
    td.colSpan = 8;
    td.textContent = state.series.length ? 'No series matches the filters.' : 'No snapshots in this window.';
  }
}

// "#rgb" or "#rrggbb" as "#rrggbb", for a colour field.
const hexColor = (c) => (c.length === 4 ? `#${[...c.slice(1)].map((x) => x + x).join('')}` : c).toLowerCase();

// A colour the user chose for a series (null: its own again), kept in the URL.
function setColor(key, hex) {
  if (hex) state.colors.set(key, hex.toLowerCase());
  else if (key) state.colors.delete(key);
  else state.colors.clear();
  $('default-colors').hidden = !state.colors.size;
  writeUrl(false);
  redraw();
}

// ---- showing and hiding series ---------------------------------------------------
// The chart and the rows as the filters and the hidden set say.
function applyShown() {
  const shown = passing();
  const u = state.chart;
  if (u && state.stacked) u.setData(stackData(state.rawData), true);
  else state.series.forEach((s, i) => {
    const show = shown.has(s.key) && !state.hidden.has(s.key);
    if (u && u.series[i + 1] && u.series[i + 1].show !== show) u.setSeries(i + 1, { show }, false);
  });
  for (const tr of $('series').tBodies[0].rows) {
    if (!tr.dataset.key) continue;
    const hidden = state.hidden.has(tr.dataset.key);
    tr.classList.toggle('off', hidden);
    tr.querySelector('.toggle').setAttribute('aria-pressed', String(!hidden));
  }
  showInspect();
}

// Click shows only this series (or all again when it is the only one);
// Ctrl or Cmd+click toggles it.
function onRowClick(key, e) {
  const visible = [...passing()];
  if (e.ctrlKey || e.metaKey) {
    if (state.hidden.has(key)) state.hidden.delete(key);
    else state.hidden.add(key);
  } else {
    const alone = !state.hidden.has(key) && visible.every((k) => k === key || state.hidden.has(k));
    state.hidden = alone ? new Set() : new Set(visible.filter((k) => k !== key));
  }
  applyShown();
  writeUrl(false);
}

function onFiltersChanged() {
  showSeriesTable();
  applyShown();
  writeUrl(false);
}

function setFocus(i) {
  if (state.stacked) i = -1; // the chart's series are types, not the table's rows
  if (state.focus === i) return;
  state.focus = i;
  for (const tr of $('series').tBodies[0].rows) tr.classList.toggle('focus', i > 0 && tr.dataset.index === String(i));
}

// ---- the tooltip -------------------------------------------------------------------

// Each shown series' count in force at the cursor's time, largest first.
function valuesAt(u, idx) {
  if (state.stacked) {
    // Each type's own sum, and the total.
    return [...STACK_TYPES.map((t, k) => ({ i: null, label: TYPES[t], value: state.stackRaw[k][idx], fill: withAlpha(cssVar('--bar'), FILLS[k]) })),
      { i: null, label: 'Total', value: state.stackRaw[4][idx] }];
  }
  const out = [];
  u.series.forEach((s, i) => {
    if (i === 0 || !s.show) return;
    let j = idx;
    while (j >= 0 && u.data[i][j] == null) --j;
    if (j >= 0) out.push({ i, label: s.label, value: u.data[i][j] });
  });
  return out.sort((a, b) => b.value - a.value || a.i - b.i);
}

function showTooltip(u) {
  const tip = $('tooltip');
  const idx = u.cursor.idx;
  if (idx == null || u.cursor.left == null || u.cursor.left < 0) {
    tip.hidden = true;
    return;
  }
  const values = valuesAt(u, idx);
  const time = document.createElement('div');
  time.className = 'tip-time';
  time.textContent = `${shownTime(new Date(u.data[0][idx] * 1000))} ${zoneName()}`;
  const ol = document.createElement('ol');
  // Every shown series, largest first; the one under the pointer first of all.
  const focusAt = values.findIndex((v) => v.i === state.focus);
  const ordered = focusAt > 0 ? [values[focusAt], ...values.slice(0, focusAt), ...values.slice(focusAt + 1)] : values;
  for (const v of ordered) {
    const li = document.createElement('li');
    li.classList.toggle('focus', v.i === state.focus);
    li.innerHTML = '<span class="name"><span class="swatch" aria-hidden="true"></span><span></span></span><span class="num"></span>';
    if (v.i == null) {
      li.querySelector('.swatch').style.borderColor = v.fill || cssVar('--text');
      li.querySelector('.swatch').style.borderTopWidth = v.fill ? '8px' : '3px';
    } else {
      const key = state.series[v.i - 1].key;
      li.querySelector('.swatch').style.borderColor = color(key);
      li.querySelector('.swatch').classList.add(state.series[v.i - 1].earlier ? 'earlier' : `d${dash(key)}`);
    }
    li.querySelector('.name span:last-child').textContent = v.label;
    li.lastChild.textContent = fmt.format(v.value);
    ol.append(li);
  }
  const keep = tip.querySelector('ol')?.scrollTop || 0;
  tip.replaceChildren(time, ol);
  ol.scrollTop = focusAt > 0 ? 0 : keep;
  tip.hidden = false;
  // Beside the cursor, on the side with room, and inside the viewport: the
  // list scrolls (the mouse wheel over the chart scrolls it).
  const wrap = $('chart-wrap').getBoundingClientRect();
  const over = u.over.getBoundingClientRect();
  ol.style.maxHeight = `${Math.max(120, Math.min(window.innerHeight - 60, 420))}px`;
  const x = over.left - wrap.left + u.cursor.left;
  const w = tip.offsetWidth;
  const h = tip.offsetHeight;
  const left = x + 16 + w > wrap.width ? Math.max(0, x - 16 - w) : x + 16;
  let top = over.top - wrap.top + Math.min(u.cursor.top ?? 0, Math.max(0, over.height - h));
  // Not below the viewport's bottom, nor above its top.
  top = Math.min(top, window.innerHeight - wrap.top - h - 4);
  top = Math.max(top, -wrap.top + 4);
  tip.style.left = `${left}px`;
  tip.style.top = `${top}px`;
}

function scrollTooltip(e) {
  const list = $('tooltip').hidden ? null : $('tooltip').querySelector('ol');
  if (!list || list.scrollHeight <= list.clientHeight) return;
  list.scrollTop += e.deltaY;
  e.preventDefault();
}

// ---- the chart from the keyboard -------------------------------------------------
function onChartKey(e) {
  const u = state.chart;
  if (!u || !u.data[0].length) return;
  const n = u.data[0].length;
  let idx = u.cursor.idx ?? (e.key === 'ArrowLeft' ? n : -1);
  const move = { ArrowLeft: -1, ArrowRight: 1, Home: -n, End: n }[e.key];
  if (move != null) {
    idx = Math.max(0, Math.min(n - 1, idx + move));
    u.setCursor({ left: u.valToPos(u.data[0][idx], 'x'), top: u.over.clientHeight / 3 });
  } else if (e.key === '+' || e.key === '=') {
    const mid = u.cursor.idx != null ? u.data[0][u.cursor.idx] : (u.scales.x.min + u.scales.x.max) / 2;
    const half = (u.scales.x.max - u.scales.x.min) / 4;
    if (!state.beforeZoom) setBeforeZoom(pageQuery());
    const [s, end] = notPastNow(Math.floor(mid - half) * 1000, Math.ceil(mid + half) * 1000);
    setCustomWindow(new Date(s), new Date(end));
  } else if (e.key === '-' || e.key === '_') {
    zoomOut();
  } else if (e.key === 'Escape' && state.beforeZoom) {
    zoomOut();
  } else {
    return;
  }
  e.preventDefault();
}

// ---- keys of the whole page ---------------------------------------------------------
// Two-key shortcuts: the first key waits a moment for the second.
const CHORDS = {
  t: { ArrowLeft: () => shift(-1), ArrowRight: () => shift(1), z: () => zoomOut() },
  d: { r: () => load() },
  g: { c: () => $('chart').focus() },
};
function onPageKey(e) {
  const t = e.target;
  if (e.ctrlKey || e.metaKey || e.altKey || e.defaultPrevented) return;
  if (t.closest && t.closest('input, select, textarea, [contenteditable]')) return;
  if (e.key === '?') {
    const help = $('help');
    if (help.open) help.close();
    else help.showModal();
    e.preventDefault();
    return;
  }
  if ($('help').open) return;
  const pending = state.chord;
  state.chord = null;
  if (pending && Date.now() - pending.at < 1500 && CHORDS[pending.key][e.key]) {
    e.preventDefault();
    if (pending.key === 't' && !state.last) return;
    CHORDS[pending.key][e.key]();
    return;
  }
  if (CHORDS[e.key] && t.id !== 'chart') state.chord = { key: e.key, at: Date.now() };
}

// ---- stacking by type --------------------------------------------------------------
const STACK_TYPES = [10, 20, 30, 40];
const FILLS = [0.85, 0.6, 0.4, 0.22]; // mesh at the bottom, darkest

function withAlpha(c, a) {
  const [r, g, b] = [1, 3, 5].map((i) => parseInt(hexColor(c).slice(i, i + 2), 16));
  return `rgba(${r}, ${g}, ${b}, ${a})`;
}

// Per type, the sum of the shown series' counts in force at each time. The
// chart draws the running sums, the largest (the total) first, so that each
// fills down onto the one below; the total is also the top line.
function stackData(data) {
  const shown = passing();
  const xs = data[0];
  const sums = STACK_TYPES.map(() => xs.map(() => 0));
  state.series.forEach((s, i) => {
    const t = STACK_TYPES.indexOf(s.type);
    if (t < 0 || s.earlier || !shown.has(s.key) || state.hidden.has(s.key)) return;
    let last = null;
    xs.forEach((x, j) => {
      if (data[i + 1][j] != null) last = data[i + 1][j];
      if (last != null) sums[t][j] += last;
    });
  });
  const running = [];
  let run = xs.map(() => 0);
  for (const t of sums) {
    run = run.map((v, j) => v + t[j]);
    running.push(run);
  }
  state.stackRaw = [...sums, running[3]];
  return [xs, running[3], running[2], running[1], running[0], running[3]];
}

function stackSeries() {
  const bar = cssVar('--bar');
  return [{ label: `Time (${zoneName()})` },
    ...[3, 2, 1, 0].map((t) => ({ label: `${TYPES[STACK_TYPES[t]]} (stacked)`, stroke: bar, fill: withAlpha(bar, FILLS[t]), width: 1,
      paths: steppedPath, points: { show: false } })),
    { label: 'Total', stroke: cssVar('--text'), width: 2, paths: steppedPath, points: { show: false } }];
}

// ---- notes -------------------------------------------------------------------------
// "2022-10-20T09:35:00 release 2.1" (the URL's) or "2022-10-20 09:35 release"
// (typed, in the shown zone): a note, or null.
const NOTE_RE = /^\s*(now|\d{4}-\d\d-\d\d(?:[ T]\d\d:\d\d(?::\d\d)?)?)\s+(\S.*)$/;
function parseNote(text, inUtc = true) {
  const m = NOTE_RE.exec(text || '');
  const d = m && parseTime(m[1].replace(' ', 'T').replace('T', ' '), inUtc);
  return d ? { at: d.getTime() / 1000, text: m[2].trim().slice(0, 200) } : null;
}
const NOTES_KEY = 'vorl-notes';
function storedNotes(dbId) {
  try {
    const all = JSON.parse(localStorage.getItem(NOTES_KEY) || '{}');
    return Array.isArray(all[dbId]) ? all[dbId].filter((n) => Number.isFinite(n.at) && typeof n.text === 'string') : [];
  } catch (e) {
    return [];
  }
}
function storeNotes() {
  const dbId = $('db-id').value.trim();
  if (!ID_RE.test(dbId)) return;
  try {
    const all = JSON.parse(localStorage.getItem(NOTES_KEY) || '{}');
    if (state.notes.length) all[dbId] = state.notes;
    else delete all[dbId];
    localStorage.setItem(NOTES_KEY, JSON.stringify(all));
  } catch (e) { /* storage refused: the URL keeps them */ }
}
function setNotes(notes) {
  state.notes = notes.sort((a, b) => a.at - b.at);
  storeNotes();
  writeUrl(false);
  showNotes();
  if (state.chart) state.chart.redraw(false);
}

// The moments the definition set changed: where definitions without an
// earlier count first show, after the window's start.
function definitionChanges() {
  if (!state.last || state.stacked) return [];
  const start = state.last.win.start / 1000 + state.last.win.step;
  const firsts = new Map();
  for (const s of state.series) {
    if (s.earlier || s.prior != null || !s.times.length || s.times[0] <= start) continue;
    const at = s.times[0];
    const near = [...firsts.keys()].find((t) => Math.abs(t - at) <= state.last.win.step);
    firsts.set(near ?? at, [...(firsts.get(near ?? at) || []), s.label]);
  }
  // All beginning together is where the data begins, said below the chart.
  if (firsts.size === 1 && [...firsts.values()][0].length === state.series.filter((s) => !s.earlier).length) return [];
  return [...firsts].map(([at, names]) => ({ at, text: `First snapshot of ${names.join(', ')}`, auto: true }));
}

// The notes as lines on the chart, with a marker that names them.
function drawNotes(u) {
  const layer = $('note-marks');
  layer.replaceChildren();
  const ctx = u.ctx;
  const { left, top, width, height } = u.bbox;
  const [x0, x1] = [u.scales.x.min, u.scales.x.max];
  const wrap = $('chart-wrap').getBoundingClientRect();
  const over = u.over.getBoundingClientRect();
  ctx.save();
  ctx.lineWidth = 1.5 * devicePixelRatio;
  for (const n of [...state.notes, ...definitionChanges()]) {
    if (n.at < x0 || n.at > x1) continue;
    const x = Math.round(u.valToPos(n.at, 'x', true)) + 0.5;
    ctx.strokeStyle = n.auto ? cssVar('--muted') : cssVar('--link');
    ctx.setLineDash(n.auto ? [2 * devicePixelRatio, 3 * devicePixelRatio] : []);
    ctx.beginPath();
    ctx.moveTo(x, top);
    ctx.lineTo(x, top + height);
    ctx.stroke();
    const mark = document.createElement('span');
    mark.className = `note-mark${n.auto ? ' auto' : ''}`;
    mark.tabIndex = 0;
    mark.setAttribute('role', 'img');
    const label = `${shownTime(new Date(n.at * 1000))} ${zoneName()}: ${n.text}`;
    mark.setAttribute('aria-label', label);
    mark.dataset.tip = label;
    mark.style.left = `${over.left - wrap.left + u.valToPos(n.at, 'x')}px`;
    mark.style.top = `${over.top - wrap.top}px`;
    layer.append(mark);
  }
  ctx.restore();
}

function showNotes() {
  $('notes').replaceChildren(...state.notes.map((n, i) => {
    const li = document.createElement('li');
    const time = document.createElement('span');
    time.className = 'nowrap';
    time.textContent = `${shownTime(new Date(n.at * 1000))} ${zoneName()}`;
    const remove = document.createElement('button');
    remove.type = 'button';
    remove.className = 'secondary';
    remove.textContent = 'Remove';
    remove.setAttribute('aria-label', `Remove the note ${n.text}`);
    remove.addEventListener('click', () => setNotes(state.notes.filter((x, k) => k !== i)));
    li.append(time, ` ${n.text} `, remove);
    return li;
  }));
}

// ---- thresholds --------------------------------------------------------------------
// "500; Chairs 2000": a count alone is a line across every series; a name
// and a count, a line of that definition's (in its colour, while shown).
function thresholds() {
  const out = [];
  for (const part of $('thresholds').value.split(';')) {
    const m = /^\s*(.*?)\s*(\d[\d,]*)\s*$/.exec(part);
    if (!m) continue;
    const value = Number(m[2].replace(/,/g, ''));
    if (!m[1]) { out.push({ value }); continue; }
    const s = state.series.find((x) => x.label.toLowerCase() === m[1].toLowerCase());
    if (s) out.push({ value, key: s.key });
  }
  return out;
}

function drawThresholds(u) {
  const ctx = u.ctx;
  const { left, top, width, height } = u.bbox;
  ctx.save();
  ctx.beginPath();
  ctx.rect(left, top, width, height);
  ctx.clip();
  ctx.lineWidth = 1.5 * devicePixelRatio;
  ctx.setLineDash([6 * devicePixelRatio, 4 * devicePixelRatio]);
  for (const t of thresholds()) {
    const i = t.key ? state.series.findIndex((s) => s.key === t.key) : -1;
    if (t.key && !(u.series[i + 1] && u.series[i + 1].show)) continue;
    const y = Math.round(u.valToPos(t.value, 'y', true)) + 0.5;
    if (y < top || y > top + height) continue;
    ctx.strokeStyle = t.key ? color(t.key) : cssVar('--error');
    ctx.beginPath();
    ctx.moveTo(left, y);
    ctx.lineTo(left + width, y);
    ctx.stroke();
  }
  ctx.restore();
}

// ---- the shown data as CSV --------------------------------------------------------
const csvField = (v) => (/[",\n\r]/.test(v) ? `"${v.replace(/"/g, '""')}"` : v);

// Time (UTC) and each shown series' count in force at each snapshot time.
// The header, then per time of the chart the UTC time and each column's
// count in force (null: none yet).
function csvRows() {
  const u = state.chart;
  if (!u) return [];
  if (state.stacked) {
    return [['time_utc', ...STACK_TYPES.map((t) => TYPES[t]), 'total'],
      ...u.data[0].map((t, j) => [requestTime(new Date(t * 1000)), ...state.stackRaw.map((col) => col[j])])];
  }
  const cols = u.series.map((s, i) => ({ s, i })).filter(({ s, i }) => i > 0 && s.show);
  const rows = [['time_utc', ...cols.map(({ s }) => s.label)]];
  const last = cols.map(() => null);
  u.data[0].forEach((t, j) => {
    cols.forEach(({ i }, c) => { if (u.data[i][j] != null) last[c] = u.data[i][j]; });
    rows.push([requestTime(new Date(t * 1000)), ...last]);
  });
  return rows;
}

function csvText() {
  const rows = csvRows();
  if (!rows.length) return '';
  return rows.map((r, k) => (k ? r.map((v) => (v == null ? '' : String(v))) : r.map(csvField)).join(',')).join('\r\n') + '\r\n';
}

// The chart's numbers as a table, while "Inspect data" is open: the CSV's
// lines, the newest first.
const INSPECT_ROWS = 2000;
function showInspect() {
  const table = $('inspect-table');
  if (!$('inspect').open) { table.replaceChildren(); return; }
  const [header, ...lines] = csvRows();
  if (!header) { table.replaceChildren(); return; }
  const head = document.createElement('thead');
  const hr = head.insertRow();
  for (const h of header) {
    const th = document.createElement('th');
    th.scope = 'col';
    th.textContent = h === 'time_utc' ? 'Time (UTC)' : h;
    hr.append(th);
  }
  const body = document.createElement('tbody');
  const rows = lines.reverse();
  for (const r of rows.slice(0, INSPECT_ROWS)) {
    const tr = body.insertRow();
    r.forEach((v, i) => {
      const td = tr.insertCell();
      td.className = i ? 'num' : 'nowrap';
      td.textContent = i ? (v == null ? '–' : fmt.format(v)) : v;
    });
  }
  const caption = document.createElement('caption');
  caption.textContent = rows.length > INSPECT_ROWS ? `The newest ${fmt.format(INSPECT_ROWS)} of ${fmt.format(rows.length)} times; the CSV holds all.` : `${fmt.format(rows.length)} times, the newest first.`;
  table.replaceChildren(caption, head, body);
}

function downloadCsv() {
  if (!state.last) return;
  const a = document.createElement('a');
  a.href = URL.createObjectURL(new Blob([csvText()], { type: 'text/csv' }));
  a.download = `vorl-${state.last.dbId}-${urlTime(state.last.win.start).replace(/:/g, '')}.csv`;
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(a.href), 1000);
}

// ---- zoom and time shift -----------------------------------------------------------
// The zoom-out button shows while a zoom can be undone.
function setBeforeZoom(q) {
  state.beforeZoom = q;
  $('zoom-out').hidden = !q;
}

function onSelect(u) {
  const { left, width } = u.select;
  if (width < 4) return;
  const from = Math.floor(u.posToVal(left, 'x'));
  const to = Math.min(Math.ceil(u.posToVal(left + width, 'x')), nowSecond().getTime() / 1000);
  u.setSelect({ left: 0, top: 0, width: 0, height: 0 }, false);
  if (to - from < 1) return;
  if (!state.beforeZoom) setBeforeZoom(pageQuery());
  setCustomWindow(new Date(from * 1000), new Date(to * 1000));
}

function setCustomWindow(start, end) {
  $('window').value = 'custom';
  $('start').value = fieldText(start);
  $('end').value = fieldText(end);
  navigate();
}

// [start, end] of span ms ending at most now.
function notPastNow(start, end) {
  const now = nowSecond().getTime();
  return end > now ? [new Date(Math.max(0, start - (end - now))), new Date(now)] : [start, end];
}

// Back to the view before the zooms, or twice the window around its middle,
// moved back so that it does not reach past now.
function zoomOut() {
  if (state.beforeZoom) {
    const q = state.beforeZoom;
    setBeforeZoom(null);
    history.pushState({ beforeZoom: null }, '', `${location.pathname}?${q}`);
    readUrl();
    load();
    return;
  }
  const win = state.last && state.last.win;
  if (!win) return;
  const span = win.end - win.start;
  const mid = win.start.getTime() + span / 2;
  const [s, e] = notPastNow(Math.floor((mid - span) / 1000) * 1000, Math.ceil((mid + span) / 1000) * 1000);
  setCustomWindow(new Date(s), new Date(e));
}

// Half a window back or forward, never past now.
function shift(direction) {
  const win = state.last && state.last.win;
  if (!win) return;
  const by = Math.round((win.end - win.start) / 2000) * 1000 * direction;
  const [s, e] = notPastNow(win.start.getTime() + by, win.end.getTime() + by);
  setBeforeZoom(null);
  setCustomWindow(new Date(s), new Date(e));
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

// ---- theme ------------------------------------------------------------------------
function applyTheme(choice) {
  vorlTheme.choose(choice);
  redraw();
}

// ---- wiring ----------------------------------------------------------------
// Typed times apply on Enter, on leaving the field, or with Apply; never
// while typing.
$('controls').addEventListener('submit', (e) => { e.preventDefault(); setBeforeZoom(null); navigate(); });
$('window').addEventListener('change', () => {
  if ($('window').value !== 'custom') showPreset();
  setBeforeZoom(null);
  navigate();
});
$('step').addEventListener('change', () => { setBeforeZoom(null); navigate(); });
for (const id of ['start', 'end']) {
  $(id).addEventListener('change', () => {
    const [s, e] = [$('start').value.trim().replace(/\s+/g, ''), $('end').value.trim().replace(/\s+/g, '')];
    const preset = e === 'now' && /^now-\d+[hd]$/.test(s) && s.slice(4);
    $('window').value = preset && preset in WINDOWS ? preset : 'custom';
    setBeforeZoom(null);
    navigate();
  });
}
$('refresh').addEventListener('change', () => { writeUrl(false); schedule(); });
$('tz').addEventListener('change', () => {
  const old = utc();
  const texts = ['start', 'end'].map((id) => $(id).value);
  state.utc = $('tz').value === 'utc';
  ['start', 'end'].forEach((id, i) => {
    const d = isRelative(texts[i]) ? null : parseTime(texts[i], old);
    if (d) $(id).value = fieldText(d);
  });
  writeUrl(false);
  redraw();
  showRecent();
});
for (const id of ['type-filter', 'top']) $(id).addEventListener('change', onFiltersChanged);
$('search').addEventListener('input', onFiltersChanged);
$('scale').addEventListener('change', () => { writeUrl(false); redraw(); });
$('note-form').addEventListener('submit', (e) => {
  e.preventDefault();
  const n = parseNote($('note').value, utc());
  $('note').setAttribute('aria-invalid', String(!n));
  if (!n) return;
  $('note').value = '';
  setNotes([...state.notes, n]);
});
$('stack').addEventListener('change', () => { writeUrl(false); redraw(); });
$('compare').addEventListener('change', () => { writeUrl(false); load(); });
$('thresholds').addEventListener('change', () => { writeUrl(false); if (state.chart) state.chart.redraw(false); });
for (const th of $('series').tHead.querySelectorAll('th[data-sort]')) {
  th.querySelector('.sort').addEventListener('click', () => {
    const key = th.dataset.sort;
    // Numbers sort largest first at the first click, names A to Z.
    const first = ['name', 'type'].includes(key) ? 1 : -1;
    state.sort = { key, dir: state.sort.key === key ? -state.sort.dir : first };
    showSeriesTable();
    applyShown();
  });
}
$('zoom-out').addEventListener('click', zoomOut);
$('default-colors').addEventListener('click', () => setColor(null, null));
$('shift-back').addEventListener('click', () => shift(-1));
$('shift-fwd').addEventListener('click', () => shift(1));
$('csv').addEventListener('click', downloadCsv);
$('inspect').addEventListener('toggle', showInspect);
$('chart').addEventListener('keydown', onChartKey);
document.addEventListener('keydown', onPageKey);
$('chart').addEventListener('blur', () => { $('tooltip').hidden = true; });
$('theme').value = document.documentElement.dataset.theme || 'system';
$('theme').addEventListener('change', () => applyTheme($('theme').value));
matchMedia('(prefers-color-scheme: dark)').addEventListener('change', () => redraw());
window.addEventListener('popstate', () => {
  setBeforeZoom((history.state && history.state.beforeZoom) || null);
  readUrl();
  state.notesFor = $('db-id').value.trim();
  schedule();
  load();
});
window.addEventListener('resize', () => {
  if (state.chart) state.chart.setSize({ width: chartWidth(), height: chartHeight() });
  placeNoData();
});

readUrl();
showNotes();
setBeforeZoom((history.state && history.state.beforeZoom) || null);
// On a phone the controls fold away once a library is chosen: the chart first.
if (matchMedia(PHONE).matches && $('db-id').value.trim()) $('controls-box').open = false;
showRecent();
schedule();
discover().then(loadLibraryList).catch((e) => showError(e.message)).finally(load);

// For a look from the browser's console (and the browser test).
window.vorlDashboard = state;
window.vorlDashboard.csv = csvText;

// The dashboard's shared part: its constants, the page state every other
// script of it reads and writes, the time notation, and number formats.
// The dashboard's scripts are plain scripts, loaded in order by index.html.
'use strict';

const TYPES = { 10: 'mesh', 20: 'image', 30: 'material', 40: 'env3d' };
const HOUR = 3600;
const DAY = 86400;
const WINDOWS = { '1h': HOUR, '3h': 3 * HOUR, '6h': 6 * HOUR, '12h': 12 * HOUR, '24h': DAY, '2d': 2 * DAY, '7d': 7 * DAY, '30d': 30 * DAY, '90d': 90 * DAY };
// Older shared links name the window by word.
const WINDOW_ALIASES = { day: '24h', week: '7d', month: '30d' };
const STEPS = [60, 300, 900, 3600, 10800, 21600, 86400];
const MAX_POINTS = 300;
const PHONE = '(max-width: 600px)';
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

// ---- numbers and the theme's colours ----------------------------------------
const fmt = new Intl.NumberFormat('en');
const fmtMean = new Intl.NumberFormat('en', { minimumFractionDigits: 1, maximumFractionDigits: 1 });
const cssVar = (name) => getComputedStyle(document.documentElement).getPropertyValue(name).trim();

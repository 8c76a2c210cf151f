// The history chart (uPlot): the series' line styles, the axes, the series
// drawn from a history answer, the note where data begins, and stacking.
'use strict';

// ---- line styles ------------------------------------------------------------
// Eight hues apart for the common kinds of colour blindness, each at least
// 3:1 against its theme's card; past eight, the same hues come back dashed.
const COLORS = {
  light: ['#0072b2', '#c2410c', '#00795c', '#a3347e', '#6d4fc7', '#8a6d00', '#5f6b7a', '#7a5230'],
  dark: ['#56b4e9', '#f08a4b', '#34c89a', '#e38dc1', '#a898f0', '#e0c040', '#c8d0db', '#c9a27e'],
};
const DASHES = [[], [7, 4], [2, 3], [10, 3, 2, 3], [14, 6]];
const SLOTS = COLORS.light.length * DASHES.length;
const theme = () => (cssVar('color-scheme') === 'dark' ? 'dark' : 'light');
// A series' line style: the user's colour where one was chosen, else the
// slot its definition id picks.
// A series of the earlier period has its definition's key, "~", the offset.
const baseKey = (key) => key.split('~')[0];
const slotOf = (key) => state.slots.get(baseKey(key)) ?? 0;
const color = (key) => (state.colors.has(baseKey(key)) ? `#${state.colors.get(baseKey(key))}` : COLORS[theme()][slotOf(key) % COLORS.light.length]);
const dash = (key) => Math.floor(slotOf(key) / COLORS.light.length) % DASHES.length;
const EARLIER_DASH = [2, 4];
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
// "#rgb" or "#rrggbb" as "#rrggbb", for a colour field.
const hexColor = (c) => (c.length === 4 ? `#${[...c.slice(1)].map((x) => x + x).join('')}` : c).toLowerCase();

const chartHeight = () => (matchMedia(PHONE).matches ? 280 : 340);

function seriesLabel(t) {
  return t.defName || (t.defId ? t.defId : `removed definition ${t.times[0]?.defId ?? ''}`);
}
// What identifies a series in the page URL's "hide".
const seriesKey = (t) => t.defId || t.times[0]?.defId || seriesLabel(t);

// ---- the chart ----------------------------------------------------------------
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

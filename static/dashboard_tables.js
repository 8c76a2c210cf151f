// The tables: the current counts, the series table (sorting, colours, showing
// and hiding series), and the chart's numbers as CSV and as a table.
'use strict';

// ---- the current counts --------------------------------------------------------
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

// ---- the series table -----------------------------------------------------------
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

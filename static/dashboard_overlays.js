// What is drawn over the chart: the tooltip, the notes, the thresholds.
'use strict';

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

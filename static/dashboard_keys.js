// The keys of the chart and of the whole page, and the zooms and shifts of
// the window they and the buttons ask for.
'use strict';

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

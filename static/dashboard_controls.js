// The controls wired to the rest, and the page's start; the last of the
// dashboard's scripts.
'use strict';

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

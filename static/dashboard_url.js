// The view in the page URL: the controls read from it and written back, the
// window they ask for, and the summary of the view.
'use strict';

// ---- the view in the page URL ----------------------------------------------
const hasOption = (sel, v) => [...sel.options].some((o) => o.value === v);
const HEX_RE = /^[0-9a-f]{6}$/i;
// "1d", "7d", "6h", "2w": the earlier period's offset in seconds, or 0.
const COMPARE_RE = /^(\d{1,4})([hdw])$/;
function compareOffset() {
  const m = COMPARE_RE.exec($('compare').value.trim());
  return m ? Number(m[1]) * UNIT[m[2]] : 0;
}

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

/*
 * Holds the whole status page as one string constant, whose script does the work in the browser.
 * makeCharts runs once and must come first, since it creates the elements and canvases that
 * drawChart fills. After that, refresh fetches the metrics, hands them to render and sets the
 * timer for its next run only when it is done, so two refreshes never overlap. render appends the
 * sample and drops expired ones before drawing, because the charts derive their rates from
 * neighbouring samples. A failed refresh adds no sample: counts of 1000 and 3000 taken 4 s apart
 * then give 500/s.
 */
#include "vallow/status_page.h"

namespace vallow::cmd {

namespace {

// Kept free of any outside URL: the page must work on a host without
// network access, and the tests check that it names none.
constexpr char kPage[] = R"page(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<link rel="icon" href="data:,">
<title>vallow status</title>
<style>
:root { --fg: #1d2330; --dim: #5d6677; --line: #d9dde5; --bg: #f5f6f8; --card: #fff;
        --accent: #2f6fd6; --warn: #c8552d; }
* { box-sizing: border-box; }
body { margin: 0; font: 14px/1.4 system-ui, -apple-system, "Segoe UI", sans-serif;
       color: var(--fg); background: var(--bg); }
header { display: flex; align-items: baseline; gap: 16px; padding: 12px 20px;
         background: var(--card); border-bottom: 1px solid var(--line); }
h1 { font-size: 18px; margin: 0; }
h2 { font-size: 13px; margin: 0 0 8px; text-transform: uppercase; letter-spacing: .05em;
     color: var(--dim); }
h2.gap { margin-top: 14px; }
#state { color: var(--dim); }
#state.err { color: var(--warn); font-weight: 600; }
.sizes { margin-left: auto; color: var(--dim); }
.sizes span[data-metric] { color: var(--fg); font-weight: 600; }
main { display: grid; grid-template-columns: repeat(auto-fit, minmax(520px, 1fr)); gap: 16px;
       padding: 16px 20px; }
section { background: var(--card); border: 1px solid var(--line); border-radius: 6px;
          padding: 12px 14px; min-width: 0; }
section.wide { grid-column: 1 / -1; }
table { width: 100%; border-collapse: collapse; font-variant-numeric: tabular-nums; }
th, td { padding: 3px 6px; border-bottom: 1px solid var(--line); text-align: right;
         white-space: nowrap; }
th { color: var(--dim); font-weight: 500; }
th:first-child, td:first-child { text-align: left; }
td.path { max-width: 420px; overflow: hidden; text-overflow: ellipsis; }
td.empty { text-align: left; color: var(--dim); }
.bar { display: inline-block; width: 80px; height: 8px; margin-left: 6px; background: var(--line);
       border-radius: 4px; vertical-align: middle; overflow: hidden; }
.bar > i { display: block; height: 100%; background: var(--accent); }
.bar.hot > i { background: var(--warn); }
.charts { display: grid; grid-template-columns: repeat(auto-fit, minmax(260px, 1fr)); gap: 12px; }
.chart { border: 1px solid var(--line); border-radius: 4px; padding: 6px 8px; }
.chart .head { display: flex; justify-content: space-between; }
.chart .head span[data-metric] { font-weight: 600; }
.chart canvas { display: block; width: 100%; height: 70px; }
.chart .foot { display: flex; justify-content: space-between; color: var(--dim); font-size: 11px; }
dl { display: grid; grid-template-columns: auto auto; gap: 2px 16px; margin: 0; }
dt { color: var(--dim); }
dd { margin: 0; text-align: right; font-variant-numeric: tabular-nums; }
</style>
</head>
<body data-refreshes="0">
<header>
  <h1>vallow</h1>
  <span id="state">waiting for the first refresh</span>
  <span class="sizes">tables <span id="lsm-bytes">-</span> &middot;
    value log <span id="vlog-bytes">-</span></span>
</header>
<main>
  <section class="wide">
    <h2>Rates (up to the last 5 minutes)</h2>
    <div class="charts" id="charts"></div>
  </section>
  <section>
    <h2>Levels</h2>
    <table>
      <thead><tr><th>Level</th><th>Tables</th><th>Size</th></tr></thead>
      <tbody id="levels"></tbody>
    </table>
  </section>
  <section>
    <h2>Caches</h2>
    <table>
      <thead><tr><th>Cache</th><th>Hits</th><th>Misses</th><th>Hit ratio</th></tr></thead>
      <tbody id="caches"></tbody>
    </table>
    <h2 class="gap">Totals</h2>
    <dl id="totals"></dl>
  </section>
  <section class="wide">
    <h2>Value-log files</h2>
    <table>
      <thead><tr><th>File</th><th>Size</th><th>Garbage</th><th>Garbage ratio</th></tr></thead>
      <tbody id="vlog"></tbody>
    </table>
  </section>
</main>
<script>
'use strict';
const REFRESH_MS = 2000;
const WINDOW_MS = 5 * 60 * 1000;
// One line per chart: the counter it differentiates.
const RATES = [
  {id: 'write_bytes', title: 'Bytes written', metric: 'vallow_write_bytes_user', bytes: true},
  {id: 'puts', title: 'Entries written', metric: 'vallow_put_num_user'},
  {id: 'gets', title: 'Point reads', metric: 'vallow_get_num_user'},
  {id: 'iterators', title: 'Iterators', metric: 'vallow_iterator_num_user'},
];
const TOTALS = [
  ['vallow_put_num_user', 'Entries written'],
  ['vallow_write_bytes_user', 'Bytes written', true],
  ['vallow_get_num_user', 'Point reads'],
  ['vallow_get_with_result_num_user', 'Point reads with a value'],
  ['vallow_read_num_vlog', 'Value-log reads'],
  ['vallow_iterator_num_user', 'Iterators'],
  ['vallow_compaction_current_num_lsm', 'Tables in running compactions'],
];
// The ring of samples: {t: ms, v: {metric: value}}, oldest first.
const samples = [];
let refreshes = 0;

// Sizes as the tool prints them (z::IBytes): binary units, rounded to one
// decimal, shown with one below 10 and with none (ties to even, as printf
// rounds) from 10 on.
const UNITS = ['B', 'KiB', 'MiB', 'GiB', 'TiB', 'PiB', 'EiB'];
function ibytes(n) {
  if (n < 1024) return n + ' B';
  let v = n, u = 0;
  while (v >= 1024 && u < UNITS.length - 1) { v /= 1024; u++; }
  v = Math.floor(v * 10 + 0.5) / 10;
  if (v < 10) return v.toFixed(1) + ' ' + UNITS[u];
  const f = Math.floor(v), d = v - f;
  return String(d > 0.5 || (d === 0.5 && f % 2 === 1) ? f + 1 : f) + ' ' + UNITS[u];
}
function count(n) { return Math.round(n).toLocaleString('en-US'); }
function percent(r) { return (r * 100).toFixed(1) + '%'; }
function rate(n, bytes) { return bytes ? ibytes(Math.round(n)) + '/s' : count(n) + '/s'; }

function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}
// A shown number: its stable name, the raw value and the text.
function num(name, raw, text) {
  const e = el('span', '', text);
  e.dataset.metric = name;
  e.dataset.value = raw === null ? '' : String(raw);
  return e;
}
function cell(child, cls) {
  const td = el('td', cls);
  if (child instanceof Node) td.appendChild(child); else td.textContent = child;
  return td;
}
function row(cells) {
  const tr = el('tr');
  for (const c of cells) tr.appendChild(c);
  return tr;
}
function bar(ratio, hot) {
  const b = el('span', hot ? 'bar hot' : 'bar');
  const i = el('i');
  i.style.width = Math.max(0, Math.min(1, ratio)) * 100 + '%';
  b.appendChild(i);
  return b;
}
function map(m, name) { return (m[name] && typeof m[name] === 'object') ? m[name] : {}; }
function sum(o) { return Object.values(o).reduce((a, b) => a + b, 0); }
function emptyRow(cols, text) {
  const td = el('td', 'empty', text);
  td.colSpan = cols;
  return row([td]);
}

function renderLevels(m) {
  const bytes = map(m, 'vallow_size_bytes_level'), tables = map(m, 'vallow_num_tables_level');
  const names = Object.keys(tables).sort((a, b) => Number(a.slice(1)) - Number(b.slice(1)));
  const rows = names.map(l => row([
    cell(l),
    cell(num('level.' + l + '.tables', tables[l], count(tables[l]))),
    cell(num('level.' + l + '.bytes', bytes[l] || 0, ibytes(bytes[l] || 0))),
  ]));
  document.getElementById('levels').replaceChildren(
      ...(rows.length ? rows : [emptyRow(3, 'no database open')]));
}

function renderVlog(m) {
  const bytes = map(m, 'vallow_size_bytes_vlog_file');
  const discard = map(m, 'vallow_discard_bytes_vlog_file');
  const rows = Object.keys(bytes).sort().map(f => {
    const size = bytes[f], garbage = discard[f] || 0;
    const ratio = size > 0 ? garbage / size : 0;
    const r = ratio > 1 ? 1 : ratio;
    const ratioCell = cell(num('vlogfile.' + f + '.ratio', r, percent(r)));
    ratioCell.appendChild(bar(r, r >= 0.5));
    // The file's name, with its full path on hover.
    const path = cell(f.slice(f.lastIndexOf('/') + 1), 'path');
    path.title = f;
    return row([
      path,
      cell(num('vlogfile.' + f + '.bytes', size, ibytes(size))),
      cell(num('vlogfile.' + f + '.discard', garbage, ibytes(garbage))),
      ratioCell,
    ]);
  });
  document.getElementById('vlog').replaceChildren(
      ...(rows.length ? rows : [emptyRow(4, 'no value-log file')]));
}

function renderCaches(m) {
  const hits = map(m, 'vallow_hit_num_cache'), misses = map(m, 'vallow_miss_num_cache');
  const rows = Object.keys(hits).sort().map(c => {
    const h = hits[c], mi = misses[c] || 0, lookups = h + mi;
    const ratio = lookups > 0 ? h / lookups : null;
    const ratioCell = cell(num('cache.' + c + '.ratio', ratio, ratio === null ? '-' : percent(ratio)));
    if (ratio !== null) ratioCell.appendChild(bar(ratio, false));
    return row([
      cell(c),
      cell(num('cache.' + c + '.hits', h, count(h))),
      cell(num('cache.' + c + '.misses', mi, count(mi))),
      ratioCell,
    ]);
  });
  document.getElementById('caches').replaceChildren(
      ...(rows.length ? rows : [emptyRow(4, 'no cache with metrics')]));
}

function renderTotals(m) {
  const items = [];
  for (const [name, title, bytes] of TOTALS) {
    if (typeof m[name] !== 'number') continue;
    items.push(el('dt', '', title));
    const dd = el('dd');
    dd.appendChild(num('total.' + name, m[name], bytes ? ibytes(m[name]) : count(m[name])));
    items.push(dd);
  }
  document.getElementById('totals').replaceChildren(...items);
}

// Per-second rates of `metric` between neighbouring samples, as {t, r}. A
// counter that went down (another process) counts as no change.
function series(metric) {
  const out = [];
  for (let i = 1; i < samples.length; i++) {
    const a = samples[i - 1], b = samples[i], dt = (b.t - a.t) / 1000;
    if (dt <= 0 || !(metric in a.v) || !(metric in b.v)) continue;
    out.push({t: b.t, r: Math.max(0, (b.v[metric] - a.v[metric]) / dt)});
  }
  return out;
}

function makeCharts() {
  const box = document.getElementById('charts');
  for (const c of RATES) {
    const d = el('div', 'chart');
    const head = el('div', 'head');
    head.appendChild(el('span', '', c.title));
    c.value = el('span');
    head.appendChild(c.value);
    d.appendChild(head);
    c.canvas = el('canvas');
    d.appendChild(c.canvas);
    const foot = el('div', 'foot');
    c.since = el('span', '', '');
    foot.appendChild(c.since);
    c.max = el('span', '', '');
    foot.appendChild(c.max);
    foot.appendChild(el('span', '', 'now'));
    d.appendChild(foot);
    box.appendChild(d);
  }
}

function drawChart(c, now) {
  const s = series(c.metric);
  const last = s.length ? s[s.length - 1].r : null;
  c.value.replaceChildren(num('rate.' + c.id, last, last === null ? '-' : rate(last, c.bytes)));
  const cv = c.canvas, dpr = window.devicePixelRatio || 1;
  const w = cv.clientWidth || 260, h = cv.clientHeight || 70;
  cv.width = Math.round(w * dpr);
  cv.height = Math.round(h * dpr);
  const g = cv.getContext('2d');
  g.scale(dpr, dpr);
  g.clearRect(0, 0, w, h);
  g.strokeStyle = '#d9dde5';
  g.lineWidth = 1;
  g.beginPath();
  g.moveTo(0, h - 0.5);
  g.lineTo(w, h - 0.5);
  g.stroke();
  const max = Math.max(1, ...s.map(p => p.r));
  c.max.textContent = 'max ' + rate(max, c.bytes);
  // The time axis spans the samples kept, at least a minute, at most the
  // window.
  const span = Math.min(WINDOW_MS, Math.max(60 * 1000, samples.length ? now - samples[0].t : 0));
  c.since.textContent = span >= 120 * 1000 ? '-' + Math.round(span / 60000) + ' min'
                                           : '-' + Math.round(span / 1000) + ' s';
  if (!s.length) return;
  const x = t => (t - (now - span)) / span * w;
  const y = r => h - 2 - r / max * (h - 6);
  g.beginPath();
  g.moveTo(x(s[0].t), h);
  for (const p of s) g.lineTo(x(p.t), y(p.r));
  g.lineTo(x(s[s.length - 1].t), h);
  g.closePath();
  g.fillStyle = 'rgba(47, 111, 214, 0.15)';
  g.fill();
  g.beginPath();
  s.forEach((p, i) => i ? g.lineTo(x(p.t), y(p.r)) : g.moveTo(x(p.t), y(p.r)));
  g.strokeStyle = '#2f6fd6';
  g.lineWidth = 1.5;
  g.stroke();
}

function render(m) {
  const now = Date.now();
  const v = {};
  for (const c of RATES) if (typeof m[c.metric] === 'number') v[c.metric] = m[c.metric];
  samples.push({t: now, v: v});
  while (samples.length && samples[0].t < now - WINDOW_MS) samples.shift();

  const lsm = sum(map(m, 'vallow_size_bytes_lsm')), vlog = sum(map(m, 'vallow_size_bytes_vlog'));
  document.getElementById('lsm-bytes').replaceChildren(num('lsm.bytes', lsm, ibytes(lsm)));
  document.getElementById('vlog-bytes').replaceChildren(num('vlog.bytes', vlog, ibytes(vlog)));
  renderLevels(m);
  renderVlog(m);
  renderCaches(m);
  renderTotals(m);
  for (const c of RATES) drawChart(c, now);
  refreshes++;
  document.body.dataset.refreshes = String(refreshes);
  const state = document.getElementById('state');
  state.className = '';
  state.textContent = 'updated ' + new Date(now).toLocaleTimeString('en-GB') +
      ', every ' + REFRESH_MS / 1000 + ' s';
}

async function refresh() {
  try {
    const r = await fetch('/debug/vars', {cache: 'no-store'});
    if (!r.ok) throw new Error('HTTP ' + r.status);
    render(await r.json());
  } catch (e) {
    const state = document.getElementById('state');
    state.className = 'err';
    state.textContent = 'refresh failed: ' + e.message;
  }
  setTimeout(refresh, REFRESH_MS);
}

makeCharts();
refresh();
</script>
</body>
</html>
)page";

}  // namespace

// The view points into static storage, so it stays valid for the whole run and callers need not
// copy it. The length comes from the array size less the terminating NUL, as "ab" has size 3 and
// gives a view of 2. The tests read this text literally, which limits edits: strings such as
// "src=" or "url(" may not occur anywhere, even in a script comment, and a shown number must
// remain a span with data-metric, then data-value, and no other attribute. That is why num()
// passes an empty class and sets the two in that order.
std::string_view StatusPageHtml() { return {kPage, sizeof(kPage) - 1}; }

}  // namespace vallow::cmd

// The page of vexa web: its HTML, style and script, served by the program
// itself (Chart.js comes from the system's libjs-chart.js).  The script
// takes the server's events (a snapshot, then updates) and draws with
// textContent only, so nothing the bus carries becomes markup.
#include "web_page.hpp"

namespace vexa::tool::web_page {

// The ids here are a contract with kAppJs, which looks the elements up by id, and each thead must
// keep the order in which the script appends cells to a row. Script and style stay in their own
// files because the Content-Security-Policy sent with the page admits them from 'self' only, so
// inline ones would be blocked. app.js is deferred so that the form exists when it attaches its
// submit handler, and chart.js has had its chance to define window.Chart by then. The gauges rely
// on the canvas size: width 220 centres an arc of radius 90 at 110, spanning 20 to 200.
const char kIndexHtml[] = R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>vexa web</title>
<link rel="icon" href="data:,">
<link rel="stylesheet" href="/style.css">
<script src="/chart.js"></script>
<script src="/app.js" defer></script>
</head>
<body>
<header>
  <h1>vexa web</h1>
  <span id="connection" data-state="connecting">connecting</span>
  <span id="identity"></span>
</header>
<main>
  <section id="gauges-section">
    <div class="gauges">
      <canvas class="gauge" id="gauge-rpm" width="220" height="130"></canvas>
      <canvas class="gauge" id="gauge-speed" width="220" height="130"></canvas>
      <canvas class="gauge" id="gauge-coolant" width="220" height="130"></canvas>
    </div>
  </section>
  <section>
    <h2>Parameters</h2>
    <table id="values"><thead><tr><th>parameter</th><th>value</th><th>from</th></tr></thead><tbody></tbody></table>
  </section>
  <section>
    <h2>Active faults (J1939 DM1)</h2>
    <div id="lamps"></div>
    <table id="faults"><thead><tr><th>sender</th><th>SPN</th><th>FMI</th><th>OC</th><th>parameter</th></tr></thead><tbody></tbody></table>
    <p id="faults-note" class="note"></p>
    <h2>OBD-II trouble codes</h2>
    <div id="obd-ecus"></div>
    <table id="obd-codes"><thead><tr><th>ECU</th><th>code</th><th>kind</th></tr></thead><tbody></tbody></table>
    <div id="obd-faults" class="note"></div>
  </section>
  <section>
    <h2>Last minutes</h2>
    <div id="plots"></div>
    <p id="plots-note" class="note"></p>
  </section>
  <section>
    <h2>Traffic</h2>
    <table id="traffic"><thead><tr><th>channel</th><th>id/pgn</th><th>sa</th><th>group</th><th>count</th><th>rate/s</th><th>data</th></tr></thead><tbody></tbody></table>
    <p id="traffic-note" class="note"></p>
  </section>
  <section id="send-section" hidden>
    <h2>Send a CAN frame</h2>
    <form id="send">
      <input id="frame" placeholder="123#DEADBEEF" size="30" autocomplete="off">
      <input id="token" type="password" placeholder="token" size="16" hidden>
      <button type="submit">send</button>
      <span id="send-result"></span>
    </form>
  </section>
</main>
</body>
</html>
)HTML";

const char kStyleCss[] = R"CSS(
body { font-family: sans-serif; margin: 0; background: #f4f5f7; color: #222; }
header { display: flex; gap: 1.5em; align-items: baseline; padding: .6em 1em; background: #263238; color: #eee; }
header h1 { font-size: 1.2em; margin: 0; }
main { padding: .5em 1em; display: grid; grid-template-columns: repeat(auto-fit, minmax(560px, 1fr)); gap: 1em; }
section { background: #fff; border-radius: 6px; padding: .5em 1em; box-shadow: 0 1px 2px #0002; }
h2 { font-size: 1em; margin: .4em 0; }
table { border-collapse: collapse; width: 100%; font-size: .85em; }
th, td { text-align: left; padding: .15em .5em; border-bottom: 1px solid #eee; }
td.num, th.num { text-align: right; font-variant-numeric: tabular-nums; }
td.data { font-family: monospace; }
.na { color: #888; font-style: italic; }
.note { color: #666; font-size: .85em; }
#connection { padding: .1em .6em; border-radius: 1em; background: #777; }
#connection[data-state=connected] { background: #2e7d32; }
#connection[data-state=gone], #connection[data-state=unreachable] { background: #c62828; }
#plots { display: grid; grid-template-columns: repeat(auto-fill, minmax(250px, 1fr)); gap: .5em; }
.plot { height: 120px; }
.plot h3 { font-size: .75em; margin: 0; font-weight: normal; }
.plot canvas { height: 100px !important; }
#gauges-section { grid-column: 1 / -1; }
.gauges { display: flex; gap: 2em; flex-wrap: wrap; justify-content: space-around; }
.lamp { display: inline-block; margin-right: .8em; font-size: .85em; }
.lamp i { display: inline-block; width: .8em; height: .8em; border-radius: 50%; background: #ccc; margin-right: .3em; }
.lamp[data-state=on] i { background: #f9a825; }
.lamp.red[data-state=on] i { background: #d32f2f; }
tr.silent { color: #999; }
)CSS";

// Each event lists the full set of series, so show() deletes any key it lacks, and showPlots()
// then destroys the orphaned chart. show() must set now first: take() trims by it and the plots
// are drawn relative to it. At now = 1000, points before 700 go and one at 940 is drawn at -60. A
// snapshot replaces the points, so a reconnecting EventSource starts afresh; an update adds its
// point only if newer than the last, so a repeated one is not doubled. A chart drawn at 10.0 skips
// 10.5 and redraws at 11.0. A gauge at 1500 of 3000 fills half its arc.
const char kAppJs[] = R"JS('use strict';
// vexa web: the server sends a snapshot (with the histories), then updates
// a few times a second; the page keeps the last minutes of each series.
const WINDOW_S = 300;
const series = new Map();   // key -> {info, points: [[t, v]...]}
const charts = new Map();   // key -> Chart
let now = 0;

function cell(text, cls) {
  const td = document.createElement('td');
  td.textContent = text;
  if (cls) td.className = cls;
  return td;
}

function hex2(n) { return n.toString(16).toUpperCase().padStart(2, '0'); }

function take(s, history) {
  let e = series.get(s.key);
  if (!e) { e = { points: [] }; series.set(s.key, e); }
  e.info = s;
  if (history) e.points = history.slice();
  else if (s.point && (!e.points.length || s.point[0] > e.points[e.points.length - 1][0])) e.points.push(s.point);
  while (e.points.length && e.points[0][0] < now - WINDOW_S) e.points.shift();
}

function showConnection(d) {
  const c = document.getElementById('connection');
  const st = d.connection.state;
  c.dataset.state = st;
  c.textContent = st === 'gone' ? 'board gone: ' + d.connection.why : st;
  const id = d.identity;
  const parts = [];
  if (id.port) parts.push('port ' + id.port);
  if (id.firmware) parts.push('firmware ' + id.firmware);
  if (id.sku) parts.push('SKU ' + id.sku);
  if (id.uart_speed) parts.push('UART ' + id.uart_speed + ' bit/s');
  if (id.can_speed) parts.push('CAN ' + id.can_speed + ' bit/s');
  document.getElementById('identity').textContent = parts.join('  ·  ');
}

function showValues() {
  const rows = [];
  for (const [key, e] of series) {
    const s = e.info;
    const tr = document.createElement('tr');
    tr.dataset.key = key;
    tr.dataset.status = s.status;
    if (s.value !== null && s.numeric) tr.dataset.value = String(s.value);
    tr.append(cell(s.name), cell(s.text, 'value num' + (s.status === 'valid' ? '' : ' na')), cell(s.origin, 'note'));
    rows.push(tr);
  }
  document.querySelector('#values tbody').replaceChildren(...rows);
}

function showPlots() {
  const note = document.getElementById('plots-note');
  if (!window.Chart) { note.textContent = 'Chart.js is not installed (Debian: libjs-chart.js): no plots.'; return; }
  const box = document.getElementById('plots');
  for (const [key, e] of series) {
    if (!e.info.numeric) continue;
    let chart = charts.get(key);
    // Seconds before now, so that the axis reads -300 s ... 0 s.
    const data = e.points.filter(p => p[1] !== null).map(p => ({ x: p[0] - now, y: p[1] }));
    if (!chart) {
      const div = document.createElement('div');
      div.className = 'plot';
      div.dataset.key = key;
      const h = document.createElement('h3');
      h.textContent = e.info.name + (e.info.unit ? ' (' + e.info.unit + ')' : '') + ' · ' + e.info.origin;
      const canvas = document.createElement('canvas');
      div.append(h, canvas);
      box.append(div);
      chart = new Chart(canvas, {
        type: 'line',
        data: { datasets: [{ data, borderColor: '#1565c0', borderWidth: 1.5, pointRadius: 0 }] },
        options: {
          animation: false, parsing: false, normalized: true, maintainAspectRatio: false,
          plugins: { legend: { display: false }, tooltip: { enabled: false } },
          scales: { x: { type: 'linear', min: -WINDOW_S, max: 0, ticks: { stepSize: 60, callback: v => v + ' s' } } },
        },
      });
      charts.set(key, chart);
    }
    // Drawn again once a second: a new point, or the old ones moving left.
    if (chart.$drawn !== undefined && now - chart.$drawn < 1) continue;
    chart.$drawn = now;
    chart.data.datasets[0].data = data;
    chart.update('none');
  }
  for (const [key, chart] of charts) {
    if (series.has(key)) continue;
    chart.canvas.parentNode.remove();
    chart.destroy();
    charts.delete(key);
  }
}

function gauge(id, label, key, max) {
  const canvas = document.getElementById(id);
  const g = canvas.getContext('2d');
  const e = series.get(key);
  const v = e && e.info.status === 'valid' ? e.info.value : null;
  const w = canvas.width, h = canvas.height, r = 90, cx = w / 2, cy = h - 20;
  g.clearRect(0, 0, w, h);
  g.lineWidth = 14;
  g.strokeStyle = '#e0e0e0';
  g.beginPath(); g.arc(cx, cy, r, Math.PI, 2 * Math.PI); g.stroke();
  if (v !== null) {
    g.strokeStyle = '#1565c0';
    g.beginPath(); g.arc(cx, cy, r, Math.PI, Math.PI * (1 + Math.min(Math.max(v / max, 0), 1))); g.stroke();
  }
  g.fillStyle = '#222';
  g.textAlign = 'center';
  g.font = 'bold 20px sans-serif';
  g.fillText(e ? e.info.text : 'no data', cx, cy - 10);
  g.font = '12px sans-serif';
  g.fillText(label, cx, cy + 14);
}

function showGauges() {
  const first = spn => { for (const k of series.keys()) if (k.startsWith('j1939/') && k.endsWith('/' + spn)) return k; return ''; };
  gauge('gauge-rpm', 'engine speed', first(190), 3000);
  gauge('gauge-speed', 'vehicle speed', first(84), 120);
  gauge('gauge-coolant', 'coolant', first(110), 130);
}

function showFaults(d) {
  const lampNames = [['malfunction', 'MIL', 'red'], ['red_stop', 'red stop', 'red'], ['amber_warning', 'amber warning', ''], ['protect', 'protect', '']];
  const lamps = [], rows = [];
  for (const f of d.faults) {
    const sender = 'j1939/' + f.port + ' sa ' + hex2(f.source);
    const line = document.createElement('div');
    line.className = 'sender';
    line.dataset.sender = f.port + '/' + f.source;
    const title = document.createElement('span');
    title.textContent = sender + ': ';
    line.append(title);
    for (const [name, label, cls] of lampNames) {
      const s = document.createElement('span');
      s.className = 'lamp ' + cls;
      s.dataset.lamp = name;
      s.dataset.state = f.lamps[name];
      s.append(document.createElement('i'), label + ' ' + f.lamps[name]);
      line.append(s);
    }
    lamps.push(line);
    for (const c of f.codes) {
      const tr = document.createElement('tr');
      tr.className = 'fault';
      tr.dataset.source = c.source;
      tr.dataset.port = c.port;
      tr.dataset.spn = c.spn;
      tr.dataset.fmi = c.fmi;
      tr.dataset.oc = c.oc === null ? 'n/a' : c.oc;
      tr.append(cell(sender), cell(c.spn, 'num'), cell(c.fmi, 'num'), cell(c.oc === null ? 'n/a' : c.oc, 'num'), cell(c.name || ''));
      rows.push(tr);
    }
  }
  document.getElementById('lamps').replaceChildren(...lamps);
  document.querySelector('#faults tbody').replaceChildren(...rows);
  document.getElementById('faults-note').textContent = d.faults.length ? (rows.length ? '' : 'no active faults') : 'no DM1 heard';
  showObdFaults(d.obd_faults);
}

// Per ECU (its response identifier) its MIL and codes; one that missed the
// last read is shown as not answering, with what it said last.
function showObdFaults(ecus) {
  const lines = [], rows = [];
  for (const e of ecus || []) {
    const line = document.createElement('div');
    line.className = 'sender';
    line.dataset.ecu = e.ecu;
    line.dataset.answering = e.answering;
    const title = document.createElement('span');
    title.textContent = 'ECU ' + e.ecu + ': ';
    const mil = document.createElement('span');
    mil.className = 'lamp red';
    mil.dataset.lamp = 'mil';
    mil.dataset.state = e.mil === null ? 'unknown' : e.mil ? 'on' : 'off';
    mil.append(document.createElement('i'), 'MIL ' + mil.dataset.state);
    const count = document.createElement('span');
    count.textContent = (e.dtc_count === null ? '' : e.dtc_count + ' confirmed code' + (e.dtc_count === 1 ? '' : 's')) +
      (e.answering ? '' : ' (not answering for ' + Math.round(now - e.answered) + ' s)') +
      (e.codes_dropped ? ' (' + e.codes_dropped + ' more codes)' : '');
    line.append(title, mil, count);
    lines.push(line);
    for (const c of e.codes) {
      const tr = document.createElement('tr');
      tr.className = 'obd-code' + (e.answering ? '' : ' silent');
      tr.dataset.ecu = e.ecu;
      tr.dataset.code = c.code;
      tr.dataset.kind = c.kind;
      tr.append(cell(e.ecu), cell(c.code), cell(c.kind));
      rows.push(tr);
    }
  }
  document.getElementById('obd-ecus').replaceChildren(...lines);
  document.querySelector('#obd-codes tbody').replaceChildren(...rows);
  document.getElementById('obd-faults').textContent =
    ecus === null ? 'not read' : !ecus.length ? 'no ECU answered' : rows.length ? '' : 'none';
}

function showTraffic(d) {
  const rows = d.rows.map(r => {
    const tr = document.createElement('tr');
    tr.dataset.row = r.channel + ' ' + r.id + (r.sa === null ? '' : ' ' + r.sa);
    tr.append(cell(r.channel), cell(r.id), cell(r.sa === null ? '' : r.sa), cell(r.group), cell(r.count, 'count num'),
              cell(r.rate.toFixed(1), 'rate num'), cell(r.data, 'data'));
    return tr;
  });
  document.querySelector('#traffic tbody').replaceChildren(...rows);
  document.getElementById('traffic-note').textContent =
    (d.rows_dropped ? d.rows_dropped + ' least recently seen rows dropped. ' : '') +
    (d.series_dropped ? d.series_dropped + ' parameters beyond the most shown. ' : '');
}

function showAccess(d) {
  document.getElementById('send-section').hidden = !d.access.writable;
  document.getElementById('token').hidden = !d.access.token;
}

function show(d) {
  now = d.now;
  for (const s of d.series) take(s, d.type === 'snapshot' ? s.history : null);
  const keys = new Set(d.series.map(s => s.key));
  for (const key of [...series.keys()]) if (!keys.has(key)) series.delete(key);
  showConnection(d);
  showValues();
  showGauges();
  showPlots();
  showFaults(d);
  showTraffic(d);
  showAccess(d);
  document.body.dataset.updates = String(Number(document.body.dataset.updates || 0) + 1);
}

document.getElementById('send').addEventListener('submit', async ev => {
  ev.preventDefault();
  const result = document.getElementById('send-result');
  const headers = { 'X-Vexa-Send': '1' };
  const token = document.getElementById('token').value;
  if (token) headers['X-Vexa-Token'] = token;
  try {
    const r = await fetch('/api/send', { method: 'POST', headers, body: document.getElementById('frame').value });
    result.textContent = await r.text();
  } catch (e) {
    result.textContent = String(e);
  }
});

const events = new EventSource('/events');
events.addEventListener('snapshot', ev => show(JSON.parse(ev.data)));
events.addEventListener('update', ev => show(JSON.parse(ev.data)));
events.onerror = () => {
  const c = document.getElementById('connection');
  c.dataset.state = 'unreachable';
  c.textContent = 'vexa web unreachable';
};
)JS";

}  // namespace vexa::tool::web_page

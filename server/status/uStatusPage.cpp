/*
 * Holds the status page and its script as text compiled into the program, and hands them out
 * together with the content policy the page is served under. The two texts depend on each other:
 * the script finds tables, chart parts and text lines by the ids in the markup, and takes its
 * field names from the JSON that StatusJson builds. A browser loads the markup, the markup pulls
 * in the script, and the script then fetches status.json again and again. Renaming an id or a JSON
 * field therefore needs the same change on the other side.
 */
#include "server/status/uStatusPage.h"

namespace kastrel::server {

namespace {

// Each tbody starts empty and fill() in SCRIPT replaces its rows at every reading, so a table's id
// and the number and order of its headings must match the cell list render() builds for it;
// connections, for one, has seven of both. The viewBox of 600 by 160 is the coordinate space
// chart() computes in, and preserveAspectRatio stretches it to the page width. The script element
// stands last in the body, so the elements it looks up are parsed before it runs. Its relative
// address resolves to /status.js when the page is opened at /status.
const char* const PAGE = R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Receptra status</title>
<style>
body { font: 14px/1.4 sans-serif; margin: 1em 2em; color: #222; background: #fafafa; }
h1 { font-size: 1.4em; margin: 0 0 .2em; }
h2 { font-size: 1.1em; margin: 1.4em 0 .4em; border-bottom: 1px solid #ccc; }
table { border-collapse: collapse; width: 100%; }
th, td { text-align: left; padding: 2px 8px; border-bottom: 1px solid #e4e4e4; vertical-align: middle; }
th { background: #eee; font-weight: 600; }
td.num { text-align: right; font-variant-numeric: tabular-nums; white-space: nowrap; }
td.path { word-break: break-all; }
.bar { position: relative; width: 12em; height: 1em; background: #ddd; border-radius: 3px; overflow: hidden; }
.bar > span { position: absolute; left: 0; top: 0; bottom: 0; background: #3a7bd5; }
.bar.busy > span { width: 100%; background: repeating-linear-gradient(45deg, #3a7bd5 0 8px, #6fa0e8 8px 16px); }
.bar.full > span { background: #d9534f; }
.empty { color: #888; font-style: italic; }
#meta { color: #555; }
#chart { background: #fff; border: 1px solid #ccc; width: 100%; height: 160px; }
#chart polyline { fill: none; stroke: #3a7bd5; stroke-width: 2; }
#chart text { font-size: 10px; fill: #666; }
#stale { color: #b00; font-weight: bold; }
</style>
</head>
<body>
<h1>Receptra</h1>
<div id="meta">loading…</div> <span id="stale"></span>

<h2>Uploads now</h2>
<table id="connections"><thead><tr><th>Sender</th><th>Course folder</th><th>Current file</th>
<th>Bytes of the file</th><th>File</th><th>Rate</th><th>Files</th></tr></thead><tbody></tbody></table>

<h2>Received, last hour (bytes per minute)</h2>
<svg id="chart" viewBox="0 0 600 160" preserveAspectRatio="none" role="img" aria-label="bytes per minute">
<polyline id="chartline" points=""></polyline>
<text id="chartmax" x="4" y="12"></text>
<text x="4" y="156">-60 min</text><text x="560" y="156">now</text>
</svg>

<h2>Storage</h2>
<table id="storage"><thead><tr><th>Root</th><th>Free</th><th>Total</th><th>Used</th></tr></thead><tbody></tbody></table>

<h2>Transcoding</h2>
<table id="transcodes"><thead><tr><th>Source</th><th>State</th><th>Progress</th></tr></thead><tbody></tbody></table>

<h2>Packagings, last hour</h2>
<table id="packagings"><thead><tr><th>Time</th><th>Kind</th><th>Subject</th><th>Outcome</th><th>Took</th></tr></thead><tbody></tbody></table>

<h2>Publisher transfers</h2>
<table id="served"><thead><tr><th>Time</th><th>Peer</th><th>Path</th><th>Status</th><th>Bytes</th></tr></thead><tbody></tbody></table>

<h2>Refused, last hour</h2>
<div id="refusalcounts"></div>
<table id="refusals"><thead><tr><th>Time</th><th>Reason</th><th>Sender</th><th>What</th></tr></thead><tbody></tbody></table>

<h2>Delivered course folders (last 50)</h2>
<table id="folders"><thead><tr><th>Time</th><th>Sender</th><th>Folder</th><th>Files</th><th>Size</th></tr></thead><tbody></tbody></table>

<h2>Delivered files (last 100)</h2>
<table id="files"><thead><tr><th>Time</th><th>Sender</th><th>File</th><th>Size</th></tr></thead><tbody></tbody></table>

<h2>Settings</h2>
<table id="settings"><tbody></tbody></table>
<script src="status.js"></script>
</body>
</html>
)HTML";

// refresh() sets its next timer only after the previous fetch has ended, well or badly, so the
// requests of one page don't overlap. A failed fetch, an error status or an exception in render()
// puts a message in the stale element, and rows already drawn stay. bytes(1536) divides once and
// gives 1.5 KiB. bar() clamps to 0..1 and turns full above 0.9: 5 free of 100 gives 0.95, a width
// of 95.0%. chart() starts max at 1, so a series of zeros causes no division by zero and lies flat
// at y 144, while a peak reaches 16.
const char* const SCRIPT = R"JS('use strict';
(function () {
  var REFRESH_MS = 3000;
  function el(tag, text, cls) {
    var e = document.createElement(tag);
    if (text !== undefined && text !== null) e.textContent = String(text);
    if (cls) e.className = cls;
    return e;
  }
  function bytes(n) {
    var u = ['B', 'KiB', 'MiB', 'GiB', 'TiB'], i = 0;
    n = Number(n) || 0;
    while (n >= 1024 && i < u.length - 1) { n /= 1024; i++; }
    return (i ? n.toFixed(1) : String(n)) + ' ' + u[i];
  }
  function time(s) { return s ? new Date(s * 1000).toLocaleTimeString() : ''; }
  function bar(fraction, busy) {
    var b = el('div', null, 'bar'), s = el('span');
    if (busy) b.className += ' busy';
    else {
      var f = Math.max(0, Math.min(1, fraction));
      s.style.width = (f * 100).toFixed(1) + '%';
      if (f > 0.9) b.className += ' full';
    }
    b.appendChild(s);
    return b;
  }
  function fill(id, items, cells, emptyText) {
    var body = document.querySelector('#' + id + ' tbody');
    var rows = [];
    items.forEach(function (item) {
      var tr = el('tr');
      cells(item).forEach(function (c) {
        var td = el('td');
        if (c && c.nodeType) td.appendChild(c);
        else if (c && typeof c === 'object') { td.textContent = c.text; td.className = c.cls; }
        else td.textContent = c === undefined ? '' : String(c);
        tr.appendChild(td);
      });
      rows.push(tr);
    });
    if (!rows.length) {
      var tr = el('tr'), td = el('td', emptyText || 'none', 'empty');
      td.colSpan = document.querySelectorAll('#' + id + ' th').length || 1;
      tr.appendChild(td);
      rows.push(tr);
    }
    body.replaceChildren.apply(body, rows);
  }
  function num(v) { return { text: v, cls: 'num' }; }
  function path(v) { return { text: v, cls: 'path' }; }
  function chart(t) {
    var pts = t.bytesPerMinute || [], max = 1;
    pts.forEach(function (v) { if (v > max) max = v; });
    var w = 600, h = 160, top = 16, bottom = 144, out = [];
    pts.forEach(function (v, i) {
      var x = pts.length > 1 ? i * w / (pts.length - 1) : 0;
      var y = bottom - (v / max) * (bottom - top);
      out.push(x.toFixed(1) + ',' + y.toFixed(1));
    });
    document.getElementById('chartline').setAttribute('points', out.join(' '));
    document.getElementById('chartmax').textContent = 'max ' + bytes(max) + '/min';
  }
  function render(d) {
    var s = d.settings || {};
    document.getElementById('meta').textContent = 'version ' + d.version + ' · up ' +
      Math.floor(d.uptimeSeconds / 3600) + ' h ' + Math.floor(d.uptimeSeconds % 3600 / 60) + ' min · workers ' +
      d.workers.busy + ' busy of ' + d.workers.total + ' · received ' + bytes(d.totals.receivedBytes) + ' in ' +
      d.totals.receivedFiles + ' files';
    fill('connections', d.connections, function (c) {
      return [c.sender, path(c.folder), path(c.file || '(between files)'), num(bytes(c.fileBytes)),
              bar(0, !!c.file), num(bytes(c.bytesPerSecond) + '/s'), num(c.files)];
    }, 'no upload now');
    chart(d.throughput || {});
    fill('storage', d.storage, function (r) {
      if (!r.ok) return [path(r.path), r.error, '', ''];
      return [path(r.path), num(bytes(r.freeBytes)), num(bytes(r.totalBytes)),
              bar(r.totalBytes ? 1 - r.freeBytes / r.totalBytes : 0, false)];
    });
    fill('transcodes', d.transcodes, function (t) {
      return [path(t.source), t.state, bar(Math.max(0, t.progress) / 100, false)];
    });
    fill('packagings', d.packagings, function (p) {
      return [time(p.at), p.kind, path(p.subject), p.outcome + (p.reply ? ' (' + p.reply + ')' : ''),
              num(p.tookMs + ' ms')];
    });
    fill('served', d.publisherTransfers, function (p) {
      return [time(p.at), p.peer, path(p.path), num(p.status), num(bytes(p.bytes))];
    });
    var rc = document.getElementById('refusalcounts'), parts = [];
    Object.keys(d.refusals.byReason).forEach(function (k) { parts.push(k + ': ' + d.refusals.byReason[k]); });
    rc.textContent = parts.length ? parts.join(' · ') : '';
    fill('refusals', d.refusals.recent, function (r) { return [time(r.at), r.reason, r.sender, path(r.detail)]; });
    fill('folders', d.deliveredFolders, function (f) {
      return [time(f.at), f.sender, path(f.folder), num(f.files), num(bytes(f.size))];
    });
    fill('files', d.deliveredFiles, function (f) { return [time(f.at), f.sender, path(f.path), num(bytes(f.size))]; });
    var settings = [['Storage root', s.storageRoot], ['Upload port', s.uploadPort], ['HTTP port', s.httpPort],
      ['Publisher port', s.publishPort || 'off'], ['Publisher folders', s.publishFolders], ['Workers', s.workers],
      ['Receive limit', s.limitKbps ? s.limitKbps + ' kbit/s (LimitKbps)' : 'none (LimitKbps)'],
      ['Kbps (128 KB/s units)', s.kbps || 'none'], ['AllowFrom', s.allowFrom], ['HttpAllowFrom', s.httpAllowFrom],
      ['StatusAllowFrom', s.statusAllowFrom]];
    fill('settings', settings, function (kv) { return [kv[0], path(kv[1])]; });
    document.body.setAttribute('data-updated', String(d.now));
  }
  function refresh() {
    fetch('status.json', { cache: 'no-store' }).then(function (r) {
      if (!r.ok) throw new Error('HTTP ' + r.status);
      return r.json();
    }).then(function (d) {
      document.getElementById('stale').textContent = '';
      render(d);
    }).catch(function (e) {
      document.getElementById('stale').textContent = 'not updated: ' + e.message;
    }).then(function () { setTimeout(refresh, REFRESH_MS); });
  }
  refresh();
})();
)JS";

} // namespace

// The string is built on the first call and lives until the program exits, so the reference can be
// kept. C++ runs that construction once even when several threads arrive together.
const std::string& StatusPageHtml() {
    static const std::string page = PAGE;
    return page;
}

// Builds its string once, the way StatusPageHtml does. The strict mode directive has to stay the
// first statement of the text, since it has no effect after another one.
const std::string& StatusPageScript() {
    static const std::string script = SCRIPT;
    return script;
}

// Returns a string literal: the pointer is valid for the whole run and nobody frees it. The policy
// sent with the page is the one that governs what the page may load, so a new kind of resource in
// PAGE or SCRIPT has to be allowed here first.
const char* StatusPagePolicy() {
    // default-src refuses each kind of load not named after it. script-src 'self' admits status.js
    // but not script written into the markup, so script blocks and handler attributes would not
    // run in PAGE. connect-src permits the fetch of status.json, and 'unsafe-inline' the style
    // block in the head. base-uri, form-action and frame-ancestors don't fall back to default-src,
    // so each is closed by name. The pieces join into one line, so the semicolons and spaces
    // between directives must be kept.
    return "default-src 'none'; script-src 'self'; connect-src 'self'; style-src 'unsafe-inline'; img-src "
           "'self'; "
           "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
}

} // namespace kastrel::server

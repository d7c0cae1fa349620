// Draws a run embedded in the page as JSON (element #run-data): a simulator
// trace as a space-time diagram on a canvas, or an explorer walk as rows of
// steps beside the cluster's state. Only the rows in view are drawn, so runs
// of many thousands of events scroll smoothly. After every drawing the page
// leaves a summary of what it drew in #runview-summary (data- attributes),
// which the browser tests read; people read the same facts on screen.
(function () {
  'use strict';

  var data = JSON.parse(document.getElementById('run-data').textContent);

  function el(tag, attrs, text) {
    var e = document.createElement(tag);
    if (attrs) Object.keys(attrs).forEach(function (k) { e.setAttribute(k, attrs[k]); });
    if (text !== undefined) e.textContent = text;
    return e;
  }

  // The header shared by both views: title, facts, verdict, legend.
  function header(facts, verdictOk, verdictLabel, verdictText, onGo) {
    var h = el('header');
    h.appendChild(el('h1', null, data.title || 'run'));
    h.appendChild(el('p', { class: 'facts' }, facts.join(' \u00b7 ')));
    var v = el('div', { class: 'verdict ' + (verdictOk ? 'ok' : 'bad'), id: 'verdict', role: 'status' });
    v.appendChild(el('b', null, verdictLabel));
    if (verdictText) v.appendChild(el('pre', null, verdictText));
    if (onGo) {
      var go = el('button', { type: 'button', id: 'go-violation' }, 'show');
      go.addEventListener('click', onGo);
      v.appendChild(go);
    }
    h.appendChild(v);
    document.body.appendChild(h);
    return h;
  }

  // What broke and why, under the verdict: the property and its facts, the
  // events that caused it (each a link to its row when it has one), and each
  // node's log with its holes.
  function why(h, onCause) {
    if (!data.why && !(data.logs && data.logs.length)) return;
    var box = el('div', { class: 'why', id: 'why' });
    if (data.why) box.appendChild(el('p', { id: 'why-line' }, data.why));
    var causes = data.causes || [];
    if (causes.length) {
      var ol = el('ol', { id: 'causes' });
      causes.forEach(function (c) {
        var text = typeof c === 'string' ? c : c.text, row = typeof c === 'string' ? -1 : c.r;
        var li = el('li', row >= 0 ? { 'data-row': row } : null);
        if (row >= 0 && onCause) {
          var a = el('a', { href: '#event=' + row }, '#' + row);
          a.addEventListener('click', function (ev) { ev.preventDefault(); onCause(row); });
          li.appendChild(a);
          li.appendChild(document.createTextNode(' '));
        }
        li.appendChild(document.createTextNode(text));
        ol.appendChild(li);
      });
      box.appendChild(ol);
    }
    if (data.logs && data.logs.length) {
      var ul = el('ul', { id: 'logs' });
      data.logs.forEach(function (l) { ul.appendChild(el('li', /: a hole$/.test(l) ? { class: 'hole' } : null, l)); });
      box.appendChild(ul);
    }
    h.appendChild(box);
  }

  // The cluster at the end against the reference history: what the
  // committed prefix should hold, and per node what its log holds, what it
  // lacks and what it shows for that prefix. Open when the run failed.
  function finalPanel(h) {
    var f = data.final;
    if (!f) return;
    var box = el('details', { id: 'final' });
    if (data.violation) box.setAttribute('open', '');
    box.appendChild(el('summary', null, 'final state against the reference history: committed LSN ' + f.committed +
      ' of ' + f.writes + ' writes, primary ' + (f.primary || 'none') + ', epoch ' + f.epoch));
    var t = el('table');
    var head = el('tr');
    ['', 'role', 'running', 'received', 'flushed', 'holds', 'lacks', 'blocks at LSN ' + f.committed, 'against the reference']
      .forEach(function (c) { head.appendChild(el('th', null, c)); });
    t.appendChild(head);
    var ref = el('tr', { class: 'ref' });
    ['reference', '', '', '', '', f.writes + ' writes', '', f.reference || 'none', ''].forEach(function (c) {
      ref.appendChild(el('td', null, c));
    });
    t.appendChild(ref);
    var differ = [];
    f.nodes.forEach(function (n) {
      var tr = el('tr', { 'data-node': n.id });
      var bad = n.differs.length > 0;
      if (bad) differ.push(n.id);
      tr.appendChild(el('th', null, n.id));
      [n.role, n.running ? 'yes' : 'no', n.received, n.flushed, n.held].forEach(function (c) {
        tr.appendChild(el('td', null, String(c)));
      });
      tr.appendChild(el('td', n.lacks.length ? { class: 'hole' } : null, n.lacks.length ? n.lacks.join(', ') + ': a hole' : ''));
      tr.appendChild(el('td', null, n.data || 'none'));
      tr.appendChild(el('td', { class: bad ? 'hole' : 'same' }, bad ? n.differs.join('; ') : 'matches'));
      t.appendChild(tr);
    });
    box.appendChild(t);
    h.appendChild(box);
    setData(summary(), { 'final-differs': differ.join(' '),
      'final-lacks': f.nodes.filter(function (n) { return n.lacks.length; }).map(function (n) { return n.id; }).join(' ') });
  }

  // A fragment that names nothing on this page says so, instead of being
  // ignored: a link that went stale should not look like a working one.
  function unknownFragment(detail, asked, what) {
    var p = el('p', { class: 'verdict bad', id: 'bad-fragment' },
      'The address names ' + asked + ', which is not ' + what + ' of this page.');
    detail.insertBefore(p, detail.firstChild);
  }

  function summary() {
    var s = document.getElementById('runview-summary');
    if (!s) {
      s = el('div', { id: 'runview-summary', class: 'sr', 'aria-hidden': 'true' });
      document.body.appendChild(s);
    }
    return s;
  }

  function setData(node, values) {
    Object.keys(values).forEach(function (k) { node.setAttribute('data-' + k, String(values[k])); });
  }

  // The last element of sorted list a whose key(x) <= v, as an index; -1 if none.
  function floorIndex(a, v, key) {
    var lo = 0, hi = a.length - 1, found = -1;
    while (lo <= hi) {
      var mid = (lo + hi) >> 1;
      if (key(a[mid]) <= v) { found = mid; lo = mid + 1; } else { hi = mid - 1; }
    }
    return found;
  }

  if (data.view === 'simulator') simulator(); else explorer();

  // ---------------------------------------------------------------------
  // Simulator: one lane per node and per lock, one row per trace entry.
  // ---------------------------------------------------------------------
  function simulator() {
    var ROW = 20, HEAD = 30, GUTTER = 108, COMMIT_W = 64, LANE_W = 104, NOTE_PAD = 14;
    var BUCKET = 32;
    var COLORS = { ship: '#2f6fdb', barrier: '#8a4fd0', ack: '#1f9d55' };
    var BAD = '#c62828', LOST = '#8a8f98', CUT = '#f08c2e', COMMIT = '#168a6e', HOLE = '#d32f6f';
    var KIND_COLORS = {
      WriteStart: '#1d2330', ShipEntry: COLORS.ship, ShipDeliver: COLORS.ship, BarrierSend: COLORS.barrier,
      BarrierDeliver: COLORS.barrier, BarrierFsync: COLORS.barrier, BarrierAck: COLORS.ack,
      NodeCrash: '#1d2330', NodeRestart: '#1d2330', LinkDown: CUT, LinkUp: CUT, FlusherTick: '#6b7280',
      Promote: '#b45309', LockAcquire: '#0e7490', LockRelease: '#0e7490'
    };
    var events = data.events, lanes = data.lanes, messages = data.messages;
    var total = events.length;
    // Rows are the events the filters show (all of them unfiltered): row d
    // draws event shown[d]. Event numbers (#N, #event=N) stay the trace's.
    var rows = total;
    var kinds = [], lsnLo = 0, lsnHi = 0;
    events.forEach(function (e) {
      if (kinds.indexOf(e.k) < 0) kinds.push(e.k);
      if (e.lsn && (!lsnLo || e.lsn < lsnLo)) lsnLo = e.lsn;
      if (e.lsn > lsnHi) lsnHi = e.lsn;
    });
    // "3" or "2-5": an inclusive range of LSNs; null for anything else.
    function parseLsn(text) {
      var m = /^\s*(\d+)\s*(?:-\s*(\d+)\s*)?$/.exec(text);
      if (!m) return null;
      var lo = Number(m[1]), hi = m[2] !== undefined ? Number(m[2]) : lo;
      return lo <= hi ? [lo, hi] : null;
    }

    var dropped = 0, lost = 0, flying = 0;
    messages.forEach(function (m) {
      if (m.o === 'dropped') dropped++;
      if (m.o === 'lost') lost++;
      if (m.o === 'in flight') flying++;
    });
    var facts = (data.facts || []).concat([total + ' events', messages.length + ' messages',
      dropped + ' dropped', lost + ' lost', flying + ' in flight']);
    var hasViolation = !!data.violation;
    var vRow = data.violationEvent;
    var label = hasViolation
      ? (vRow >= 0 ? 'violation after event #' + vRow + ' (t=' + events[vRow].t + ')' : 'violation')
      : 'every invariant held after every event';
    var causeRows = {};
    (data.causes || []).forEach(function (c) { if (c.r >= 0) causeRows[c.r] = true; });
    var hdr = header(facts, !hasViolation, label, data.violation, hasViolation && vRow >= 0 ? function () {
      select(vRow, true);
    } : null);
    var h = document.querySelector('header');
    why(hdr, function (r) { select(r, true); });
    var legend = el('div', { class: 'legend' });
    [['ship', COLORS.ship, ''], ['barrier', COLORS.barrier, ''], ['ack', COLORS.ack, ''],
     ['dropped \u2715', BAD, ''], ['lost', LOST, 'dash'], ['in flight \u2026', '#8a94a6', 'dash'],
     ['cause', '#fbd9a8', 'box'], ['node down', '#c9ccd2', 'box'],
     ['link cut', CUT, 'box'], ['a hole in the log', HOLE, 'box'], ['committed LSN', COMMIT, '']].forEach(function (l) {
      var s = el('span'), i = el('i', { class: l[2] });
      if (l[2] === 'box') i.style.background = l[1]; else i.style.borderColor = l[1];
      s.appendChild(i);
      s.appendChild(document.createTextNode(l[0]));
      legend.appendChild(s);
    });
    legend.appendChild(el('span', null, 'hover or click an event for its note; \u2191 \u2193 step through'));
    h.appendChild(legend);
    finalPanel(hdr);
    var bar = filterBar(h);

    var main = el('main');
    var scroller = el('div', { id: 'scroller', tabindex: '0' });
    var spacer = el('div', { id: 'spacer' });
    var canvas = el('canvas', { id: 'canvas', role: 'img',
      'aria-label': 'space-time diagram: ' + lanes.length + ' lanes, ' + total + ' events' });
    spacer.appendChild(canvas);
    scroller.appendChild(spacer);
    main.appendChild(scroller);
    var detail = el('aside', { id: 'detail', 'aria-live': 'polite' });
    main.appendChild(detail);
    document.body.appendChild(main);
    var tip = el('div', { id: 'tip' });
    document.body.appendChild(tip);
    var ctx = canvas.getContext('2d');

    // ---- Filters: by LSN, by node, by event kind. The violating event and
    // its causes always stay, so a narrowed run still shows what broke.
    var filter = { lsn: null, node: '', kind: '' };
    var keep = {};
    if (vRow >= 0) keep[vRow] = true;
    Object.keys(causeRows).forEach(function (r) { keep[r] = true; });
    var shown = [], rowOf = new Int32Array(total), before = new Int32Array(total + 1);
    function matchesFilter(e, f) {
      if (f.lsn && !(e.lsn >= f.lsn[0] && e.lsn <= f.lsn[1])) return false;
      if (f.node && lanes[e.l].name !== f.node && e.n !== f.node && e.f !== f.node && e.to !== f.node) return false;
      return !f.kind || e.k === f.kind;
    }
    function matches(e) { return matchesFilter(e, filter); }
    function filtered() { return !!(filter.lsn || filter.node || filter.kind); }

    // Which messages touch which block of rows, so a frame looks only at the
    // messages that can cross it. A message is drawn when its send is shown
    // and so is its end, if it has one. One still in flight when the run
    // ended runs to one row past the last; one lost without a place to die
    // is a stub two rows long.
    function endRow(m) {
      if (m.e >= 0) return rowOf[m.e];
      return m.o === 'in flight' ? rows : Math.min(rowOf[m.s] + 2, rows);
    }
    function drawn(m) { return rowOf[m.s] >= 0 && (m.e < 0 || rowOf[m.e] >= 0); }
    var buckets = [], commits = [], matched = 0;
    // Shows the events the filters let through (and `also`, an event the
    // address names), and indexes what the frames draw by row.
    function applyFilter(also) {
      shown = [];
      matched = 0;
      for (var i = 0; i < total; i++) {
        before[i] = shown.length;
        var hit = matches(events[i]);
        if (hit) matched++;
        if (keep[i] || i === also || hit) {
          rowOf[i] = shown.length;
          shown.push(i);
        } else {
          rowOf[i] = -1;
        }
      }
      before[total] = shown.length;
      rows = shown.length;
      buckets = [];
      messages.forEach(function (m, i) {
        if (!drawn(m)) return;
        for (var b = Math.floor(rowOf[m.s] / BUCKET); b <= Math.floor(endRow(m) / BUCKET); b++) {
          (buckets[b] = buckets[b] || []).push(i);
        }
      });
      // A rise is marked on its own event's row only: one at a hidden event
      // has no row, and the next row shown just carries the new value.
      commits = data.commits.filter(function (c) { return rowOf[c.e] >= 0; });
    }
    applyFilter(-1);
    // The messages each row sends or receives, for the detail panel.
    var touching = {};
    messages.forEach(function (m, i) {
      (touching[m.s] = touching[m.s] || []).push(i);
      if (m.e >= 0) (touching[m.e] = touching[m.e] || []).push(i);
    });
    var selected = -1, hovered = -1, width = 0, height = 0;
    var lanesRight = GUTTER + COMMIT_W + lanes.length * LANE_W;
    // Wide enough for the longest note (monospace, about 7.3 px a character),
    // so a long note can be scrolled to rather than cut off.
    var longest = 0;
    events.forEach(function (e) { longest = Math.max(longest, e.note.length); });
    var notesRight = lanesRight + NOTE_PAD + 104 + Math.ceil(longest * 7.3) + 16;
    function laneX(l) { return GUTTER + COMMIT_W + l * LANE_W + LANE_W / 2; }
    function rowY(r, top) { return HEAD + r * ROW - top + ROW / 2; }

    function resize() {
      var dpr = window.devicePixelRatio || 1;
      width = Math.max(scroller.clientWidth, Math.min(notesRight, 6000));
      height = scroller.clientHeight;
      canvas.width = Math.round(width * dpr);
      canvas.height = Math.round(height * dpr);
      canvas.style.width = width + 'px';
      canvas.style.height = height + 'px';
      ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
      spacer.style.height = Math.max(HEAD + rows * ROW + ROW, height) + 'px';
      spacer.style.width = width + 'px';
      schedule();
    }

    var pending = false;
    function schedule() {
      if (pending) return;
      pending = true;
      window.requestAnimationFrame(function () { pending = false; draw(); });
    }

    function arrowHead(x1, y1, x2, y2, color) {
      var a = Math.atan2(y2 - y1, x2 - x1), s = 7;
      ctx.fillStyle = color;
      ctx.beginPath();
      ctx.moveTo(x2, y2);
      ctx.lineTo(x2 - s * Math.cos(a - 0.4), y2 - s * Math.sin(a - 0.4));
      ctx.lineTo(x2 - s * Math.cos(a + 0.4), y2 - s * Math.sin(a + 0.4));
      ctx.closePath();
      ctx.fill();
    }

    function cross(x, y, color, r) {
      ctx.strokeStyle = color;
      ctx.lineWidth = 2.2;
      ctx.beginPath();
      ctx.moveTo(x - r, y - r); ctx.lineTo(x + r, y + r);
      ctx.moveTo(x + r, y - r); ctx.lineTo(x - r, y + r);
      ctx.stroke();
    }

    var flightLabels = {};
    function drawMessage(m, top, emphasis) {
      var x1 = laneX(m.f), y1 = rowY(rowOf[m.s], top), color = COLORS[m.k] || '#333';
      var ended = m.e >= 0, flying = m.o === 'in flight';
      var x2 = laneX(m.to);
      var y2 = rowY(endRow(m), top);
      var dead = m.o === 'lost' || m.o === 'in flight';
      ctx.lineWidth = emphasis ? 2.6 : 1.3;
      // A message still in flight keeps its own colour: it is not lost.
      ctx.strokeStyle = m.o === 'lost' ? LOST : m.o === 'dropped' ? BAD : color;
      ctx.setLineDash(dead ? [4, 3] : []);
      ctx.globalAlpha = emphasis || selected < 0 ? 1 : 0.75;
      ctx.beginPath();
      ctx.moveTo(x1, y1);
      ctx.lineTo(x2, y2);
      ctx.stroke();
      ctx.setLineDash([]);
      if (m.o === 'delivered') {
        arrowHead(x1, y1, x2, y2, color);
      } else if (m.o === 'dropped') {
        cross(x2, y2, BAD, 5);
      } else if (ended) {
        cross(x2, y2, LOST, 4);
      } else if (!flying || !flightLabels[m.to]) {
        // Messages still in flight all end on the row below the last event;
        // one label per lane says so.
        if (flying) flightLabels[m.to] = true;
        ctx.fillStyle = flying ? color : LOST;
        ctx.font = '11px ui-monospace, monospace';
        ctx.fillText(flying ? '\u2026 in flight' : '?', x2 + 3, y2 + 4);
      }
      ctx.globalAlpha = 1;
    }

    function glyph(e, x, y) {
      var c = KIND_COLORS[e.k] || '#333';
      ctx.fillStyle = c;
      ctx.strokeStyle = c;
      ctx.lineWidth = 1.6;
      ctx.beginPath();
      switch (e.k) {
        case 'NodeCrash':
          ctx.fillRect(x - 6, y - 6, 12, 12);
          ctx.fillStyle = '#fff';
          ctx.font = 'bold 10px system-ui, sans-serif';
          ctx.fillText('\u2715', x - 4, y + 4);
          return;
        case 'NodeRestart':
          ctx.moveTo(x - 5, y - 6); ctx.lineTo(x + 6, y); ctx.lineTo(x - 5, y + 6); ctx.closePath(); ctx.fill();
          return;
        case 'LinkDown': case 'LinkUp':
          ctx.moveTo(x, y - 6); ctx.lineTo(x + 6, y); ctx.lineTo(x, y + 6); ctx.lineTo(x - 6, y); ctx.closePath();
          if (e.k === 'LinkDown') ctx.fill(); else ctx.stroke();
          return;
        case 'Promote':
          ctx.arc(x, y, 6.5, 0, 2 * Math.PI); ctx.stroke();
          ctx.beginPath(); ctx.arc(x, y, 3, 0, 2 * Math.PI); ctx.fill();
          return;
        case 'LockAcquire': case 'LockRelease':
          if (e.o === 'blocked' || e.k === 'LockRelease') ctx.strokeRect(x - 5, y - 5, 10, 10);
          else ctx.fillRect(x - 5, y - 5, 10, 10);
          return;
        case 'WriteStart':
          ctx.arc(x, y, 5.5, 0, 2 * Math.PI); ctx.fill();
          return;
        default:
          if (e.o === 'waiting') { ctx.arc(x, y, 3.5, 0, 2 * Math.PI); ctx.stroke(); return; }
          ctx.arc(x, y, 3.5, 0, 2 * Math.PI); ctx.fill();
      }
    }

    var stats = {};
    function draw() {
      var started = window.performance.now();
      var top = scroller.scrollTop;
      var first = Math.max(0, Math.floor((top - HEAD) / ROW) - 1);
      var last = Math.min(rows - 1, Math.ceil((top + height - HEAD) / ROW));
      // One row below the last event holds the ends of messages in flight.
      ctx.clearRect(0, 0, width, height);
      ctx.fillStyle = '#fff';
      ctx.fillRect(0, 0, width, height);
      ctx.textBaseline = 'alphabetic';

      // Row bands: zebra, the violation, hover and selection.
      for (var r = first; r <= last; r++) {
        var y = HEAD + r * ROW - top, ev = shown[r];
        if (ev === vRow) ctx.fillStyle = '#f8c9c9';
        else if (causeRows[ev]) ctx.fillStyle = '#fbd9a8';
        else if (ev === selected) ctx.fillStyle = '#fff1b0';
        else if (ev === hovered) ctx.fillStyle = '#eef3fb';
        else if (r % 2) ctx.fillStyle = '#fafbfc';
        else continue;
        ctx.fillRect(0, y, width, ROW);
      }

      // Shading: crashed nodes and cut links, on their lanes.
      var shaded = 0;
      data.intervals.forEach(function (iv) {
        var from = before[iv.f], to = iv.to >= 0 ? before[iv.to] : rows;
        if (to < first || from > last || to <= from) return;
        var y0 = Math.max(rowY(from, top) - ROW / 2, HEAD), y1 = Math.min(rowY(to, top) - ROW / 2, height);
        var x = laneX(iv.l);
        if (iv.k === 'down') {
          ctx.fillStyle = 'rgba(120,126,138,0.22)';
          ctx.fillRect(x - LANE_W / 2 + 6, y0, LANE_W - 12, y1 - y0);
        } else {
          var side = iv.p > iv.l ? 1 : -1;
          ctx.fillStyle = 'rgba(240,140,46,0.35)';
          ctx.fillRect(side > 0 ? x + 10 : x - 10 - 14, y0, 14, y1 - y0);
          // One label per cut, on the pair's left lane, on the row of the
          // event that cut it: a cut the filters hide is shaded unlabelled.
          if (from >= first && iv.l < iv.p && rowOf[iv.f] >= 0) {
            ctx.fillStyle = '#b45309';
            ctx.font = '10px system-ui, sans-serif';
            ctx.fillText(lanes[iv.l].name + ' \u2194 ' + lanes[iv.p].name + ' cut', x + 27, rowY(from, top) + ROW - 3);
          }
        }
        shaded++;
      });

      // Holes: a red bar beside a node's lane while its log lacks an LSN
      // below its received mark, labelled with what it lacks.
      var holesDrawn = 0;
      (data.holeSpans || []).forEach(function (hs) {
        var from = before[hs.f], to = hs.to >= 0 ? before[hs.to] : rows;
        if (to < first || from > last || to <= from) return;
        var x = laneX(hs.l) - 9;
        var y0 = Math.max(rowY(from, top) - ROW / 2, HEAD), y1 = Math.min(rowY(to, top) - ROW / 2, height);
        ctx.fillStyle = HOLE;
        ctx.fillRect(x, y0, 4, y1 - y0);
        // Labelled on the row of the arrival that opened it, when shown.
        if (from >= first && rowOf[hs.f] >= 0) {
          ctx.font = '10px system-ui, sans-serif';
          var label = 'lacks ' + hs.lacks;
          ctx.fillText(label, x - 4 - ctx.measureText(label).width, rowY(from, top) + 4);
        }
        holesDrawn++;
      });

      // Lane lines.
      lanes.forEach(function (l, i) {
        var x = laneX(i);
        ctx.strokeStyle = l.kind === 'lock' ? '#9fd3dc' : '#cfd5de';
        ctx.lineWidth = l.kind === 'lock' ? 3 : 1.5;
        ctx.beginPath();
        ctx.moveTo(x, HEAD);
        ctx.lineTo(x, Math.min(height, HEAD + rows * ROW - top));
        ctx.stroke();
      });

      // Committed LSN: a bar that steps up where the coordinator's rises. A
      // rise is marked (a dot and an arrow) on the row of the event that
      // made it; the value alone, plain, heads the rows in view and follows
      // a rise made by an event the filters hide.
      ctx.fillStyle = 'rgba(22,138,110,0.12)';
      ctx.fillRect(GUTTER + 4, HEAD, COMMIT_W - 8, Math.min(height, HEAD + rows * ROW - top) - HEAD);
      var advancesDrawn = 0, marked = [], level = -1;
      for (var k = first; k <= last; k++) {
        var ce = shown[k], cy = rowY(k, top);
        var ci = floorIndex(data.commits, ce, function (c) { return c.e; }), at = ci >= 0 ? data.commits[ci].lsn : 0;
        if (ci >= 0 && data.commits[ci].e === ce) {
          ctx.fillStyle = COMMIT;
          ctx.beginPath(); ctx.arc(GUTTER + 10, cy, 3.5, 0, 2 * Math.PI); ctx.fill();
          ctx.font = 'bold 11px ui-monospace, monospace';
          ctx.fillText('\u2191' + at, GUTTER + 17, cy + 4);
          advancesDrawn++;
          marked.push(ce);
        } else if (k === first || at !== level) {
          ctx.fillStyle = '#5b8f83';
          ctx.font = '11px ui-monospace, monospace';
          ctx.fillText(String(at), GUTTER + 17, cy + 4);
        }
        level = at;
      }

      // Messages crossing the rows in view.
      var seen = {}, arrows = 0, drops = 0, lostDrawn = 0;
      flightLabels = {};
      var emph = selected >= 0 ? (touching[selected] || []) : [];
      for (var b = Math.floor(first / BUCKET); b <= Math.floor((last + 1) / BUCKET); b++) {
        (buckets[b] || []).forEach(function (i) {
          if (seen[i]) return;
          seen[i] = true;
          var m = messages[i];
          if (endRow(m) < first || rowOf[m.s] > last + 1) return;
          drawMessage(m, top, emph.indexOf(i) >= 0);
          arrows++;
          if (m.o === 'dropped') drops++;
          if (m.o === 'lost' || m.o === 'in flight') lostDrawn++;
        });
      }

      // Events: glyph on the lane, time in the gutter, note on the right.
      var lastTime = first > 0 ? events[shown[first - 1]].t : -1;
      for (r = first; r <= last; r++) {
        var e = events[shown[r]], yc = rowY(r, top);
        glyph(e, laneX(e.l), yc);
        if (e.o === 'dropped' || e.o === 'rejected') cross(laneX(e.l) + 9, yc - 5, BAD, 3);
        ctx.font = '11px ui-monospace, monospace';
        ctx.fillStyle = '#9aa1ad';
        ctx.fillText('#' + shown[r], 8, yc + 4);
        if (e.t !== lastTime) { ctx.fillStyle = '#1d2330'; ctx.fillText('t=' + e.t, 56, yc + 4); }
        lastTime = e.t;
        var nx = lanesRight + NOTE_PAD;
        ctx.fillStyle = KIND_COLORS[e.k] || '#333';
        ctx.font = '600 11px system-ui, sans-serif';
        ctx.fillText(e.k, nx, yc + 4);
        ctx.fillStyle = e.o === 'dropped' || e.o === 'rejected' || shown[r] === vRow ? BAD : '#1d2330';
        ctx.font = '12px ui-monospace, monospace';
        ctx.fillText(e.note, nx + 104, yc + 4);
      }
      var vDisp = vRow >= 0 ? rowOf[vRow] : -1;
      if (vDisp >= first && vDisp <= last) {
        var vy = rowY(vDisp, top);
        ctx.strokeStyle = BAD;
        ctx.lineWidth = 2;
        ctx.strokeRect(1, vy - ROW / 2 + 1, width - 2, ROW - 2);
        ctx.beginPath(); ctx.arc(laneX(events[vRow].l), vy, 9, 0, 2 * Math.PI); ctx.stroke();
      }

      // Lane names on a band that stays at the top.
      ctx.fillStyle = '#f3f5f8';
      ctx.fillRect(0, 0, width, HEAD);
      ctx.strokeStyle = '#e3e6eb';
      ctx.lineWidth = 1;
      ctx.beginPath(); ctx.moveTo(0, HEAD - 0.5); ctx.lineTo(width, HEAD - 0.5); ctx.stroke();
      ctx.fillStyle = '#1d2330';
      ctx.font = '600 12px system-ui, sans-serif';
      ctx.fillText('event  time', 8, 19);
      ctx.fillText('committed', GUTTER + 2, 19);
      lanes.forEach(function (l, i) {
        var name = l.kind === 'lock' ? 'lock ' + l.name : l.name;
        ctx.fillStyle = l.kind === 'lock' ? '#0e7490' : '#1d2330';
        ctx.fillText(name, laneX(i) - ctx.measureText(name).width / 2, 19);
      });
      ctx.fillStyle = '#1d2330';
      ctx.fillText('what happened', lanesRight + NOTE_PAD, 19);

      stats = { first: first, last: last, arrows: arrows, drops: drops, lost: lostDrawn, shaded: shaded,
                commitsDrawn: advancesDrawn, commitMarks: marked.join(' '),
                violationDrawn: vDisp >= 0 && vDisp >= first && vDisp <= last,
                holesDrawn: holesDrawn,
                ms: (window.performance.now() - started).toFixed(1) };
      report();
    }

    var ink = -1;
    function report() {
      bar.count();
      if (ink < 0) ink = inkOf();
      setData(summary(), {
        view: 'simulator', ready: 'true', lanes: lanes.map(function (l) { return l.kind + ':' + l.name; }).join(' '),
        'lane-count': lanes.length, events: total, shown: rows, filter: filterText(), messages: messages.length,
        commits: commits.length,
        intervals: data.intervals.length, 'violation-event': vRow, violation: data.violation || '',
        'rows-drawn': stats.first + '-' + stats.last, 'arrows-drawn': stats.arrows, 'drops-drawn': stats.drops,
        'lost-drawn': stats.lost, 'shaded-drawn': stats.shaded, 'commits-drawn': stats.commitsDrawn,
        'commit-marks': stats.commitMarks,
        'holes-drawn': stats.holesDrawn,
        'hole-spans': (data.holeSpans || []).map(function (hs) {
          return lanes[hs.l].name + ':' + hs.f + '-' + (hs.to >= 0 ? hs.to : 'end') + ':' + hs.lacks;
        }).join(' '),
        'violation-drawn': stats.violationDrawn, 'selected': selected,
        causes: (data.causes || []).map(function (c) { return c.r; }).join(' '), why: data.why || '',
        holes: (data.holes || []).join(' '), 'in-flight': messages.filter(function (m) { return m.o === 'in flight'; }).length,
        lost: messages.filter(function (m) { return m.o === 'lost'; }).length, ink: ink, 'draw-ms': stats.ms
      });
    }

    // The share of canvas pixels that are not plain background, in
    // thousandths: a blank or failed drawing shows as (near) zero.
    function inkOf() {
      try {
        var img = ctx.getImageData(0, 0, canvas.width, canvas.height).data, n = 0, total = img.length / 4;
        for (var i = 0; i < img.length; i += 4) {
          if (img[i] < 235 || img[i + 1] < 235 || img[i + 2] < 235) n++;
        }
        return Math.round(1000 * n / Math.max(total, 1));
      } catch (err) {
        return -1;
      }
    }

    function rowAt(clientY) {
      var rect = canvas.getBoundingClientRect();
      var r = Math.floor((clientY - rect.top + scroller.scrollTop - HEAD) / ROW);
      return clientY - rect.top < HEAD || r < 0 || r >= rows ? -1 : shown[r];
    }

    // The coordinator's committed LSN once event r had run.
    function committedAt(r) {
      var c = floorIndex(data.commits, r, function (x) { return x.e; });
      return c >= 0 ? data.commits[c].lsn : 0;
    }

    // Where event e ran, and the node it was queued under when that is
    // another (a write taken by a primary promoted since).
    function queuedElsewhere(e) { return lanes[e.l].kind === 'node' && e.n && e.n !== lanes[e.l].name; }
    function whereText(e) {
      if (queuedElsewhere(e)) return ' on ' + lanes[e.l].name + ' (queued on ' + e.n + ')';
      return e.n ? ' on ' + e.n : '';
    }

    function describe(r) {
      var e = events[r], parts = ['#' + r + '  t=' + e.t + '  ' + e.k + whereText(e), e.note];
      if (e.o) parts.push('outcome: ' + e.o);
      if (r === vRow) parts.push('VIOLATION: ' + data.violation);
      return parts.join('\n');
    }

    function showDetail(r) {
      detail.textContent = '';
      if (r < 0) {
        detail.appendChild(el('h2', null, 'Event'));
        detail.appendChild(el('p', { class: 'hint' }, 'Click an event (or use \u2191 \u2193) to see its note, what it carried and the messages it sent or received.'));
        return;
      }
      var e = events[r];
      detail.appendChild(el('h2', null, '#' + r + ' ' + e.k));
      var dl = el('dl');
      function row(k, v) { if (v === undefined || v === '') return; dl.appendChild(el('dt', null, k)); dl.appendChild(el('dd', null, String(v))); }
      row('time', e.t);
      if (queuedElsewhere(e)) { row('node', lanes[e.l].name); row('queued on', e.n); } else { row('node', e.n); }
      row('lane', lanes[e.l].name); row('note', e.note); row('outcome', e.o);
      row('from', e.f); row('to', e.to); row('LSN', e.lsn); row('block', e.b); row('lock', e.lock);
      row('thread', e.th); row('due', e.due);
      row('committed LSN', committedAt(r));
      detail.appendChild(dl);
      (touching[r] || []).forEach(function (i) {
        var m = messages[i];
        var text = m.k + ' LSN=' + m.lsn + ' ' + lanes[m.f].name + ' \u2192 ' + lanes[m.to].name + ': ' + m.o;
        text += m.s === r ? (m.e >= 0 ? ' at #' + m.e : '') : ' (sent at #' + m.s + ')';
        detail.appendChild(el('p', null, text));
      });
      (data.causes || []).forEach(function (c) {
        if (c.r === r) detail.appendChild(el('p', { class: 'cause' }, 'a cause of the violation: ' + c.text));
      });
      (data.holeSpans || []).forEach(function (hs) {
        if (hs.f <= r && (hs.to < 0 || r < hs.to)) {
          detail.appendChild(el('p', { class: 'hole' }, 'log ' + lanes[hs.l].name + ' lacks ' + hs.lacks + ': a hole'));
        }
      });
      if (r === vRow) {
        var p = el('p', { class: 'verdict bad' });
        p.appendChild(el('pre', null, data.violation));
        if (data.why) p.appendChild(el('p', null, data.why));
        detail.appendChild(p);
      }
    }

    function select(r, scroll) {
      selected = r;
      showDetail(r);
      // The address names the event and the filters, so a link shows a
      // colleague the same row of the same narrowed run.
      address();
      if (scroll && r >= 0 && rowOf[r] >= 0) {
        var y = HEAD + rowOf[r] * ROW;
        if (y < scroller.scrollTop + HEAD || y > scroller.scrollTop + height - 2 * ROW) {
          scroller.scrollTop = Math.max(0, y - height / 3);
        }
      }
      schedule();
    }

    canvas.addEventListener('mousemove', function (ev) {
      var r = rowAt(ev.clientY);
      if (r !== hovered) { hovered = r; schedule(); }
      if (r < 0) { tip.style.display = 'none'; return; }
      tip.textContent = describe(r);
      tip.style.display = 'block';
      tip.style.left = Math.min(ev.clientX + 14, window.innerWidth - 540) + 'px';
      tip.style.top = (ev.clientY + 14) + 'px';
    });
    canvas.addEventListener('mouseleave', function () { hovered = -1; tip.style.display = 'none'; schedule(); });
    canvas.addEventListener('click', function (ev) { select(rowAt(ev.clientY), false); scroller.focus(); });
    scroller.addEventListener('keydown', function (ev) {
      if (ev.key === 'ArrowDown' || ev.key === 'ArrowUp') {
        ev.preventDefault();
        var at = selected >= 0 && rowOf[selected] >= 0 ? rowOf[selected] : -1;
        var next = at < 0 ? 0 : at + (ev.key === 'ArrowDown' ? 1 : -1);
        if (rows > 0) select(shown[Math.max(0, Math.min(rows - 1, next))], true);
      }
    });
    scroller.addEventListener('scroll', schedule);
    window.addEventListener('resize', resize);

    // A link may name an event and filters (page.html#event=123&lsn=1-2&
    // node=r1&kind=ShipDeliver); otherwise a run with a violation opens at
    // it: that is what the reader came for. Read before select() rewrites
    // the address.
    var asked = window.location.hash;
    var parsed = parseAddress(asked);
    filter = parsed.filter;
    bar.show();
    var named = parsed.event >= 0;
    applyFilter(named ? parsed.event : -1);
    resize();
    if (named) select(parsed.event, true);
    else if (vRow >= 0) select(vRow, true);
    else showDetail(-1);
    if (parsed.bad.length) badAddress(asked, parsed);
    draw();

    // "#event=N&lsn=A-B&node=X&kind=K", any part optional. A part that names
    // nothing in this run (an event past its last, an LSN range no event
    // carries, a node, lock or kind it does not have, anything else) is left
    // out and listed in bad with why; so are filters that each name
    // something but together match no event. The rest applies.
    function parseAddress(hash) {
      var out = { event: -1, filter: { lsn: null, node: '', kind: '' }, bad: [] };
      if (!hash || hash === '#') return out;
      hash.slice(1).split('&').forEach(function (part) {
        var eq = part.indexOf('='), k = eq < 0 ? part : part.slice(0, eq), v = null;
        if (eq >= 0) { try { v = decodeURIComponent(part.slice(eq + 1)); } catch (err) { v = null; } }
        function bad(why) { out.bad.push({ part: part, why: why }); }
        if (v === null || ['event', 'lsn', 'node', 'kind'].indexOf(k) < 0) {
          bad('not an event or a filter (event=, lsn=, node=, kind=)');
        } else if (k === 'event') {
          if (/^\d+$/.test(v) && Number(v) < total) out.event = Number(v);
          else bad(total ? 'the run\'s events are #0 to #' + (total - 1) : 'the run has no events');
        } else if (k === 'lsn') {
          var range = parseLsn(v);
          if (!range) bad('not an LSN or a range of LSNs (1 or 1-3)');
          else if (!events.some(function (e) { return e.lsn >= range[0] && e.lsn <= range[1]; })) {
            bad('no event carries an LSN ' + (range[0] === range[1] ? 'of ' + range[0] : 'in ' + range[0] + '-' + range[1]) +
              (lsnHi ? ' (the run\'s LSNs are ' + lsnLo + ' to ' + lsnHi + ')' : ' (no event of the run carries one)'));
          } else {
            out.filter.lsn = range;
          }
        } else if (k === 'node') {
          if (lanes.some(function (l) { return l.name === v; })) out.filter.node = v;
          else bad('the run has no node or lock of that name (' + lanes.map(function (l) { return l.name; }).join(', ') + ')');
        } else if (kinds.indexOf(v) >= 0) {
          out.filter.kind = v;
        } else {
          bad('no event of the run is of that kind (' + kinds.join(', ') + ')');
        }
      });
      var f = out.filter;
      if ((f.lsn || f.node || f.kind) && !events.some(function (e) { return matchesFilter(e, f); })) {
        out.bad.push({ part: filterText(f), why: 'each names something in the run, but no event matches them all' });
        out.filter = { lsn: null, node: '', kind: '' };
      }
      return out;
    }
    // Says which parts of the address name nothing, and why, above the
    // detail panel: a stale link must not look like a working one.
    function badAddress(hash, parsed) {
      var box = el('div', { class: 'verdict bad', id: 'bad-fragment',
        'data-parts': parsed.bad.map(function (b) { return b.part; }).join(' ') });
      var applied = parsed.event >= 0 || filtered();
      box.appendChild(el('p', null, 'The address ' + hash + ' names what this run does not have' +
        (applied ? '; the rest of it applies:' : ':')));
      var ul = el('ul');
      parsed.bad.forEach(function (b) { ul.appendChild(el('li', null, b.part + ': ' + b.why)); });
      box.appendChild(ul);
      detail.insertBefore(box, detail.firstChild);
    }
    function filterText(f) {
      f = f || filter;
      var parts = [];
      if (f.lsn) parts.push('lsn=' + f.lsn[0] + (f.lsn[1] !== f.lsn[0] ? '-' + f.lsn[1] : ''));
      if (f.node) parts.push('node=' + encodeURIComponent(f.node));
      if (f.kind) parts.push('kind=' + f.kind);
      return parts.join('&');
    }
    function address() {
      var parts = selected >= 0 ? ['event=' + selected] : [];
      if (filterText()) parts.push(filterText());
      window.history.replaceState(null, '', parts.length ? '#' + parts.join('&') : window.location.pathname);
    }

    // The filter bar above the diagram: what it narrows the run to and how
    // many events that leaves.
    function filterBar(parent) {
      var f = el('div', { class: 'filters', id: 'filters' });
      f.appendChild(el('b', null, 'show'));
      var lsn = el('input', { id: 'filter-lsn', type: 'text', size: '12', placeholder: 'LSN 1 or 1-3',
        'aria-label': 'LSN or range of LSNs' });
      var node = el('select', { id: 'filter-node', 'aria-label': 'node' });
      node.appendChild(el('option', { value: '' }, 'every node'));
      lanes.forEach(function (l) { node.appendChild(el('option', { value: l.name }, (l.kind === 'lock' ? 'lock ' : '') + l.name)); });
      var kind = el('select', { id: 'filter-kind', 'aria-label': 'event kind' });
      kind.appendChild(el('option', { value: '' }, 'every kind'));
      kinds.forEach(function (k) { kind.appendChild(el('option', { value: k }, k)); });
      var clear = el('button', { type: 'button', id: 'filter-clear' }, 'all events');
      var count = el('span', { id: 'filter-count', class: 'muted' });
      [lsn, node, kind, clear, count].forEach(function (x) { f.appendChild(x); });
      parent.appendChild(f);
      function changed() {
        var l = lsn.value.trim();
        var range = l ? parseLsn(l) : null;
        lsn.classList.toggle('bad', !!l && !range);
        if (l && !range) return;
        filter = { lsn: range, node: node.value, kind: kind.value };
        refilter();
      }
      lsn.addEventListener('change', changed);
      lsn.addEventListener('keydown', function (ev) { if (ev.key === 'Enter') changed(); });
      node.addEventListener('change', changed);
      kind.addEventListener('change', changed);
      clear.addEventListener('click', function () {
        lsn.value = ''; node.value = ''; kind.value = '';
        changed();
      });
      return {
        show: function () {
          lsn.value = filter.lsn ? filter.lsn[0] + (filter.lsn[1] !== filter.lsn[0] ? '-' + filter.lsn[1] : '') : '';
          node.value = filter.node;
          kind.value = filter.kind;
        },
        count: function () {
          count.textContent = !filtered() ? ''
            : (matched ? '' : 'no event matches these filters; ') + rows + ' of ' + total +
              ' events (the violation and its causes always)';
          count.classList.toggle('bad', filtered() && !matched);
        }
      };
    }
    function refilter() {
      applyFilter(-1);
      if (selected >= 0 && rowOf[selected] < 0) { selected = -1; showDetail(-1); }
      resize();
      if (selected >= 0) select(selected, true); else { address(); scroller.scrollTop = 0; }
    }
  }

  // ---------------------------------------------------------------------
  // Explorer: one row per step beside the cluster's state after it.
  // ---------------------------------------------------------------------
  function explorer() {
    var ROW = 24;
    var steps = data.steps, failing = data.failingStep, quiet = data.quiet || null;
    var nodes = data.initial.nodes.map(function (n) { return n.id; });
    // Row 0 is the cluster before the first step, row i + 1 the cluster
    // after step i, and a walk that went on into the progress check's quiet
    // period ends with a row for it.
    var states = [data.initial].concat(steps.map(function (s) { return s.after; }));
    var quietRow = -1;
    if (quiet) { quietRow = states.length; states.push(quiet.after); }
    var total = states.length;
    var failRow = failing >= 0 ? failing + 1 : quiet && quiet.failed ? quietRow : -1;
    var label = data.error
      ? (failing >= 0 ? 'failed at step ' + failing + ' (' + steps[failing].event + ')'
        : failRow === quietRow ? 'failed in the quiet period after the last step' : 'failed')
      : 'every invariant held after every step' + (quiet ? ' and through the quiet period' : '');
    var xhdr = header((data.facts || []).concat([steps.length + ' steps'], quiet ? ['then a quiet period'] : []),
      !data.error, label, data.error, data.error && failRow >= 0 ? function () { select(failRow, true); } : null);
    why(xhdr, null);

    var legend = el('div', { class: 'legend' });
    ['P primary, R replica \u00b7 e epoch \u00b7 r received LSN, f flushed LSN',
     'c committed LSN \u00b7 above c: writes above it, \u2713 where its own commit rule held',
     'holds: the LSNs a log holds \u00b7 \u26a0 a hole below its received LSN',
     'links cut: one-way \u00b7 queued: messages in flight', 'highlighted: changed by the step',
     'click a step or use \u2191 \u2193'].forEach(function (t) { legend.appendChild(el('span', null, t)); });
    document.querySelector('header').appendChild(legend);

    var cols = ['50px', '114px', '134px', '96px', '110px'];
    nodes.forEach(function () { cols.push('136px'); });
    cols.push('minmax(100px, 1fr)', '72px');
    var template = cols.join(' ');

    var main = el('main');
    var scroller = el('div', { id: 'scroller', tabindex: '0' });
    var head = el('div', { class: 'xhead', role: 'row' });
    head.style.gridTemplateColumns = template;
    ['step', 'event', 'detail', 'coordinator', 'above c'].concat(nodes.map(function (n) { return 'node ' + n; }))
      .concat(['links cut', 'queued']).forEach(function (t) { head.appendChild(el('div', { role: 'columnheader' }, t)); });
    var spacer = el('div', { id: 'spacer', role: 'rowgroup' });
    spacer.style.height = (total * ROW) + 'px';
    scroller.appendChild(head);
    scroller.appendChild(spacer);
    main.appendChild(scroller);
    var detail = el('aside', { id: 'detail', 'aria-live': 'polite' });
    main.appendChild(detail);
    document.body.appendChild(main);

    var selected = -1;

    function cell(text, changed, cls) {
      var d = el('div', { class: (cls || '') + (changed ? ' chg-cell' : '') });
      var span = el('span', { class: changed ? 'chg' : '' }, text);
      d.appendChild(span);
      return d;
    }

    function coordText(s) { return 'e' + s.epoch + ' ' + s.primary + ' c=' + s.committed; }
    function nodeText(n) {
      return (n.role === 'primary' ? 'P' : 'R') + ' e' + n.epoch + ' ' + (n.running ? 'up' : 'DOWN') +
        ' r' + n.received + ' f' + n.flushed + (n.hole ? ' \u26a0' : '');
    }
    // The writes above the committed LSN; a tick marks one whose own commit
    // rule held although the committed LSN has not reached it.
    function aboveText(s) {
      var t = s.above.map(function (a) { return a[0] + (a[1] ? '\u2713' : ''); }).join(' ');
      if (s.aboveCount > s.above.length) t += ' +' + (s.aboveCount - s.above.length);
      return t;
    }
    function cutText(s) { return s.cut.map(function (c) { return c[0] + '\u2192' + c[1]; }).join(' '); }

    // What row r shows: the start, a step or the quiet period.
    function rowKind(r) { return r === 0 ? 'start' : r === quietRow ? 'quiet' : 'step'; }
    function rowElement(r) {
      var s = states[r], prev = r > 0 ? states[r - 1] : s;
      var kind = rowKind(r), step = kind === 'step' ? steps[r - 1] : null;
      var d = el('div', { class: 'xrow' + (kind === 'quiet' ? ' quiet' : ''), role: 'row', 'data-row': r });
      if (r === failRow) d.classList.add('fail');
      if (r === selected) d.classList.add('sel');
      d.style.top = (26 + r * ROW) + 'px';
      d.style.height = ROW + 'px';
      d.style.gridTemplateColumns = template;
      d.appendChild(cell(step ? String(step.step) : '', false, 'muted'));
      d.appendChild(cell(step ? step.event : kind === 'quiet' ? 'quiet period' : 'start', false, 'ev'));
      d.appendChild(cell(step ? step.detail : kind === 'quiet' ? quiet.detail : 'fresh cluster', false));
      d.appendChild(cell(coordText(s), r > 0 && coordText(s) !== coordText(prev)));
      d.appendChild(cell(aboveText(s) || '\u2014', r > 0 && aboveText(s) !== aboveText(prev)));
      s.nodes.forEach(function (n, i) {
        var c = cell(nodeText(n), r > 0 && nodeText(n) !== nodeText(prev.nodes[i]),
          'node' + (n.running ? '' : ' down') + (n.hole ? ' hole' : ''));
        c.title = n.id + ' holds ' + (n.held || 'none') + (n.hole ? ': a hole below its received LSN' : '');
        d.appendChild(c);
      });
      d.appendChild(cell(cutText(s) || '\u2014', r > 0 && cutText(s) !== cutText(prev), 'cut'));
      d.appendChild(cell(String(s.inFlight), r > 0 && s.inFlight !== prev.inFlight, 'muted'));
      d.title = step ? 'step ' + step.step + ': ' + step.event + ' ' + step.detail
        : kind === 'quiet' ? 'the quiet period: ' + quiet.detail : 'the cluster before the first step';
      return d;
    }

    var stats = {};
    function draw() {
      var top = scroller.scrollTop, h = scroller.clientHeight;
      var first = Math.max(0, Math.floor((top - 26) / ROW) - 2);
      var last = Math.min(total - 1, Math.ceil((top + h) / ROW) + 2);
      spacer.textContent = '';
      for (var r = first; r <= last; r++) spacer.appendChild(rowElement(r));
      stats = { first: first, last: last, failingDrawn: failRow >= 0 && failRow >= first && failRow <= last };
      setData(summary(), {
        view: 'explorer', ready: 'true', steps: steps.length, nodes: nodes.join(' '),
        'failing-step': failing, 'failing-row': failRow, 'quiet-row': quietRow,
        'quiet-deliveries': quiet ? quiet.deliveries.length : 0, error: data.error || '',
        'rows-drawn': first + '-' + last, why: data.why || '',
        'failing-drawn': stats.failingDrawn, selected: selected
      });
    }

    var pending = false;
    function schedule() {
      if (pending) return;
      pending = true;
      window.requestAnimationFrame(function () { pending = false; draw(); });
    }

    function showDetail(r) {
      detail.textContent = '';
      if (r < 0) {
        detail.appendChild(el('h2', null, 'Step'));
        detail.appendChild(el('p', { class: 'hint' }, 'Click a step (or use \u2191 \u2193) to see the whole cluster after it. Highlighted cells changed in that step.'));
        return;
      }
      var s = states[r], kind = rowKind(r), step = kind === 'step' ? steps[r - 1] : null;
      detail.appendChild(el('h2', null, step ? 'Step ' + step.step + ': ' + step.event
        : kind === 'quiet' ? 'The quiet period after the last step' : 'Before the first step'));
      var dl = el('dl');
      function row(k, v) { dl.appendChild(el('dt', null, k)); dl.appendChild(el('dd', null, String(v))); }
      if (step) row('detail', step.detail);
      if (kind === 'quiet') row('what it did', quiet.detail);
      row('epoch', s.epoch); row('primary', s.primary); row('committed LSN', s.committed);
      row('above committed', (aboveText(s) || 'none') + (s.above.some(function (a) { return a[1]; }) ? '  (\u2713 its own commit rule held)' : ''));
      row('messages in flight', s.inFlight);
      s.nodes.forEach(function (n) {
        row(n.id, n.role + ', epoch ' + n.epoch + ', ' + (n.running ? 'running' : 'stopped') +
          ', received ' + n.received + ', flushed ' + n.flushed + ', holds ' + (n.held || 'none') +
          (n.hole ? ' \u2014 a hole below its received LSN' : ''));
      });
      row('links cut', cutText(s) || 'none');
      detail.appendChild(dl);
      // What the step's (or the quiet period's) ticks delivered, fenced or dropped.
      var inside = step ? step.deliveries : kind === 'quiet' ? quiet.deliveries : null;
      if (inside && inside.length) {
        detail.appendChild(el('h3', null, step ? 'inside the step' : 'inside the quiet period'));
        var ul = el('ul', { id: 'deliveries' });
        inside.forEach(function (d) { ul.appendChild(el('li', /fenced/.test(d) ? { class: 'hole' } : null, d)); });
        detail.appendChild(ul);
      }
      if (r === failRow) {
        var p = el('p', { class: 'verdict bad' });
        p.appendChild(el('pre', null, data.error));
        detail.appendChild(p);
      }
    }

    function select(r, scroll) {
      selected = r;
      showDetail(r);
      if (r > 0) window.history.replaceState(null, '', r === quietRow ? '#quiet' : '#step=' + (r - 1));
      if (scroll && r >= 0) {
        var y = 26 + r * ROW, h = scroller.clientHeight;
        if (y < scroller.scrollTop + 26 || y > scroller.scrollTop + h - 2 * ROW) scroller.scrollTop = Math.max(0, y - h / 3);
      }
      schedule();
    }

    spacer.addEventListener('click', function (ev) {
      var t = ev.target.closest('.xrow');
      if (t) { select(Number(t.getAttribute('data-row')), false); scroller.focus(); }
    });
    scroller.addEventListener('keydown', function (ev) {
      if (ev.key === 'ArrowDown' || ev.key === 'ArrowUp') {
        ev.preventDefault();
        var next = selected < 0 ? 0 : selected + (ev.key === 'ArrowDown' ? 1 : -1);
        select(Math.max(0, Math.min(total - 1, next)), true);
      }
    });
    scroller.addEventListener('scroll', schedule);
    window.addEventListener('resize', schedule);
    var asked = window.location.hash;
    var linked = /^#step=(\d+)$/.exec(asked);
    var namedRow = linked && Number(linked[1]) < steps.length ? Number(linked[1]) + 1
      : asked === '#quiet' && quietRow >= 0 ? quietRow : -1;
    if (namedRow >= 0) select(namedRow, true);
    else if (failRow >= 0) select(failRow, true);
    else showDetail(-1);
    if (asked && asked !== '#' && namedRow < 0) {
      unknownFragment(detail, asked, (steps.length ? 'a step (#step=0 to #step=' + (steps.length - 1) + ')' : 'a step (the walk has none)') +
        (quietRow >= 0 ? ' or the quiet period (#quiet)' : ''));
    }
    draw();
  }
})();

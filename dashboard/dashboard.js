// The dashboard's behaviour: sorting and filtering the chip table, switching
// views, the heat map, the distributions and the chip views drawn from the
// page's JSON block (the plots by plot.js, which comes first in the script).
// Every text from the data is set with textContent, never parsed as HTML.
"use strict";
(function () {
  const data = JSON.parse(document.getElementById("campaign-data").textContent);
  const chips = data.chips;
  const verdictRank = { FAIL: 0, INCOMPLETE: 1, "": 2, PASS: 3 };

  function el(tag, attrs, text) {
    const e = document.createElement(tag);
    for (const k in attrs || {}) e.setAttribute(k, attrs[k]);
    if (text !== undefined && text !== null) e.textContent = text;
    return e;
  }
  const svg = AmpgainPlot.svg;
  function fmt(v, d) {
    return v === null || v === undefined ? "" : v.toFixed(d);
  }
  // The value as the data carries it (rounded once, to six significant digits).
  function exact(v) {
    return v === null || v === undefined ? "" : String(v);
  }
  function verdictText(v) {
    return v === "" ? "not judged" : v;
  }
  function verdictClass(v) {
    return { PASS: "pass", FAIL: "fail", INCOMPLETE: "incomplete" }[v] || "unjudged";
  }

  // The chip rules that failed, then the failing channels' reasons.
  function allReasons(c) {
    const chipRules = c.reasons.join(", "), channels = c.channelReasons.join(", ");
    return chipRules + (chipRules && channels ? "; " : "") + channels;
  }

  // ---- the chip table
  const table = document.getElementById("chips");
  const rows = table ? Array.from(table.tBodies[0].rows) : [];
  const searchText = chips.map((c) =>
    (c.name + "\n" + verdictText(c.verdict) + "\n" + allReasons(c) + "\n" + (c.disposition || "") +
     "\n" + (c.metadata || "")).toLowerCase());
  const sortKeys = {
    chip: (c) => c.name,
    verdict: (c) => verdictRank[c.verdict],
    reasons: allReasons,
    medianGain: (c) => c.medianGain,
    gainSpread: (c) => c.gainSpread,
    medianNoise: (c) => c.medianNoise,
    medianEnc: (c) => c.medianEnc,
    bad: (c) => c.bad,
    runs: (c) => c.runs.length,
    date: (c) => c.date,
  };
  let sortState = { key: null, dir: 1 };

  function compare(a, b) {
    // Missing values last in either direction; ties keep the default order.
    if (a === null || a === undefined) return b === null || b === undefined ? 0 : 1;
    if (b === null || b === undefined) return -1;
    return a < b ? -sortState.dir : a > b ? sortState.dir : 0;
  }

  function sortBy(key) {
    performance.mark("sort-start");
    sortState = { key: key, dir: sortState.key === key ? -sortState.dir : 1 };
    const get = sortKeys[key];
    const order = rows.map((r, i) => i);
    order.sort((i, j) => compare(get(chips[i]), get(chips[j])) || i - j);
    const body = table.tBodies[0];
    const fragment = document.createDocumentFragment();
    for (const i of order) fragment.appendChild(rows[i]);
    body.appendChild(fragment);
    for (const th of table.tHead.rows[0].cells) {
      th.classList.remove("asc", "desc");
      if (th.dataset.key === key) th.classList.add(sortState.dir > 0 ? "asc" : "desc");
    }
    performance.mark("sort-end");
    performance.measure("sort", "sort-start", "sort-end");
  }

  function applyFilter() {
    const verdict = document.getElementById("verdict-filter").value;
    const text = document.getElementById("text-filter").value.trim().toLowerCase();
    let shown = 0;
    rows.forEach((r, i) => {
      const ok = (verdict === "" || verdictText(chips[i].verdict) === verdict) &&
          (text === "" || searchText[i].includes(text));
      r.hidden = !ok;
      if (ok) ++shown;
    });
    document.getElementById("shown").textContent = shown + " of " + chips.length + " chips";
  }

  if (table) {
    for (const th of table.tHead.rows[0].cells) {
      th.tabIndex = 0;
      th.addEventListener("click", () => sortBy(th.dataset.key));
      th.addEventListener("keydown", (ev) => {
        if (ev.key === "Enter" || ev.key === " ") {
          ev.preventDefault();
          sortBy(th.dataset.key);
        }
      });
    }
  }
  document.getElementById("verdict-filter").addEventListener("change", applyFilter);
  document.getElementById("text-filter").addEventListener("input", applyFilter);
  applyFilter();

  // ---- the heat map
  let heatDrawn = false;
  function heatColour(v, lo, hi, gainWindow) {
    if (v === null) return "#bbbbbb";
    if (gainWindow && (v < gainWindow[0] || v > gainWindow[1])) return "#222222";
    let t = (v - lo) / (hi - lo);
    t = Math.max(0, Math.min(1, t));
    // blue (low) through white to red (high)
    const a = t < 0.5 ? t * 2 : (1 - t) * 2;
    const r = t < 0.5 ? Math.round(40 + 215 * a) : 255;
    const g = Math.round(40 + 215 * a);
    const b = t < 0.5 ? 255 : Math.round(40 + 215 * a);
    return "rgb(" + r + "," + g + "," + b + ")";
  }
  function drawHeatMap() {
    heatDrawn = true;
    const map = data.heatMap;
    const canvas = document.getElementById("heatmap");
    const n = map.rows.length;
    const values = [];
    for (const row of map.rows) for (const v of row[2]) if (v !== null) values.push(v);
    values.sort((a, b) => a - b);
    const mid = values.length ? values[Math.floor(values.length / 2)] : 1;
    const lim = data.limitLines;
    const gainWindow = lim.gainLow !== null && lim.gainHigh !== null ? [lim.gainLow, lim.gainHigh] : null;
    const lo = mid * 0.85, hi = mid * 1.15;
    document.getElementById("heat-legend").textContent =
        "blue " + lo.toFixed(2) + " mV/fC or less, white " + mid.toFixed(2) +
        " (the campaign's median), red " + hi.toFixed(2) + " or more; grey: no gain" +
        (gainWindow ? "; black: outside the gain window " + gainWindow[0] + " to " + gainWindow[1] : "");
    document.getElementById("heat-rows").textContent = map.chipsPerRow > 1
        ? "each row is the mean of " + map.chipsPerRow + " chips."
        : "one row per chip.";
    const cell = 18, left = 0, top = 14;
    const rowH = n > 0 ? Math.max(2, Math.min(16, Math.floor(900 / n))) : 16;
    canvas.width = left + cell * data.channels;
    canvas.height = top + rowH * n;
    const ctx = canvas.getContext("2d");
    ctx.fillStyle = "#333";
    ctx.font = "10px sans-serif";
    for (let ch = 0; ch < data.channels; ch += 4) ctx.fillText(String(ch), left + ch * cell + 2, 10);
    map.rows.forEach((row, y) => {
      row[2].forEach((v, ch) => {
        ctx.fillStyle = heatColour(v, lo, hi, gainWindow);
        ctx.fillRect(left + ch * cell, top + y * rowH, cell, rowH);
      });
    });
    const rowAt = (ev) => {
      const r = canvas.getBoundingClientRect();
      const y = Math.floor(((ev.clientY - r.top) * canvas.height / r.height - top) / rowH);
      const ch = Math.floor((ev.clientX - r.left) * canvas.width / r.width / cell);
      return y >= 0 && y < n ? { row: map.rows[y], ch: ch } : null;
    };
    canvas.addEventListener("mousemove", (ev) => {
      const at = rowAt(ev);
      const tip = document.getElementById("heat-tip");
      if (!at) { tip.textContent = ""; return; }
      const first = chips[at.row[0]].name, last = chips[at.row[1]].name;
      const v = at.row[2][at.ch];
      tip.textContent = (at.row[0] === at.row[1] ? "chip " + first : "chips " + first + " to " + last) +
          ", channel " + at.ch + ": " + (v === null || v === undefined ? "no gain" : v.toFixed(3) + " mV/fC");
    });
    canvas.addEventListener("click", (ev) => {
      const at = rowAt(ev);
      if (at) location.hash = "#chip-" + encodeURIComponent(chips[at.row[0]].name);
    });
  }

  // ---- the distributions
  const kPlotWidth = 580;  // two plots side by side in a window 1300 pixels wide
  let distributionsDrawn = false;
  function drawDistributions() {
    distributionsDrawn = true;
    const box = document.getElementById("distribution-figures");
    for (const d of data.distributions) {
      box.appendChild(AmpgainPlot.histogramPlot(d, { what: d.of, cuts: d.cuts, id: d.id, width: kPlotWidth,
        title: d.title + ": " + d.entries + " " + d.of }));
    }
  }

  // ---- a chip's view
  const present = (v) => v !== null && v !== undefined;
  // A run's values per channel as points, failed channels marked where `pass` is given.
  function points(values, errors, pass) {
    return values.map((v, ch) => ({ channel: ch, value: v, error: errors ? errors[ch] : null,
      bad: pass ? pass[ch] === 0 : false }));
  }
  function cut(value, label) {
    return { value: value, label: present(value) ? label + " " + value : "" };
  }
  function plotFigure(plot) {
    const box = el("figure", { class: "chan-plot" });
    box.appendChild(plot);
    return box;
  }

  function changePlot(run, label) {
    const n = data.channels;
    const vals = run.change.filter(present);
    const m = Math.max(1, ...vals.map(Math.abs));
    const [lo, hi] = AmpgainPlot.niceRange(-m, m, 4);
    const r = Math.max(-lo, hi);
    const f = AmpgainPlot.frame({ width: kPlotWidth, height: 200, xlabel: "channel", ylabel: "gain change [%]",
      title: "Gain change of " + label, x0: -1, x1: n, y0: -r, y1: r,
      xticks: AmpgainPlot.channelTicks(n) });
    f.hline(0, "zero");
    run.change.forEach((v, ch) => {
      if (!present(v)) return;
      const bar = svg("rect", { class: "bar " + (v >= 0 ? "up" : "down"), x: f.x(ch - 0.4),
        width: f.x(ch + 0.4) - f.x(ch - 0.4), y: Math.min(f.y(v), f.y(0)), height: Math.abs(f.y(v) - f.y(0)) });
      bar.appendChild(svg("title", {}, "channel " + ch + ": " + v.toFixed(2) + " %"));
      f.s.appendChild(bar);
    });
    return plotFigure(f.s);
  }

  function runLabel(run) {
    return (run.tag || "(no tag)") + (run.time ? " " + run.time : "");
  }

  function showChip(chip) {
    const view = document.getElementById("view-chip");
    view.replaceChildren();
    if (!chip) {
      view.appendChild(el("p", {}, "No such chip."));
      return;
    }
    // A merged odd+even measurement is shown with each channel from its own run.
    const latest = chip.merged || chip.runs[chip.runs.length - 1];
    const head = el("h2", { id: "chip-name" });
    head.appendChild(el("span", { class: "label" }, "Chip "));
    head.appendChild(el("span", { class: "name" }, chip.name));
    head.appendChild(el("span", { class: "v " + verdictClass(chip.verdict), id: "chip-verdict" }, verdictText(chip.verdict)));
    view.appendChild(head);
    if (chip.measurement) view.appendChild(el("p", { id: "chip-measurement" }, "Verdict of " + chip.measurement));
    if (allReasons(chip)) view.appendChild(el("p", { id: "chip-reasons" }, "Reasons: " + allReasons(chip)));
    if (chip.disposition) view.appendChild(el("p", { id: "chip-disposition" }, "Disposition: " + chip.disposition));
    if (chip.metadata) view.appendChild(el("p", { id: "chip-metadata" }, chip.metadata));

    const runs = el("table", { id: "chip-runs", class: "small" });
    const rh = runs.createTHead().insertRow();
    for (const h of ["Tag", "Run time", "Config", "Verdict", "Reasons", "ADC file", "Pages"]) rh.appendChild(el("th", {}, h));
    const rb = runs.createTBody();
    for (const run of chip.runs) {
      const tr = rb.insertRow();
      tr.appendChild(el("td", {}, run.tag));
      tr.appendChild(el("td", {}, run.time));
      tr.appendChild(el("td", {}, run.config));
      tr.appendChild(el("td", { class: "v " + verdictClass(run.verdict) }, verdictText(run.verdict)));
      tr.appendChild(el("td", {}, run.reasons.join(", ")));
      tr.appendChild(el("td", { class: "path" }, run.adcFile));
      const pages = el("td", { class: "pages" });
      for (const p of run.pages) {
        const a = el("a", { href: p[1] }, p[0]);
        pages.appendChild(a);
        pages.appendChild(document.createTextNode(" "));
      }
      tr.appendChild(pages);
    }
    view.appendChild(runs);

    const plots = el("div", { class: "plots" });
    const lim = data.limitLines;
    const n = data.channels;
    const earlier = chip.merged ? chip.runs : chip.runs.slice(0, -1);
    const gainSeries = earlier.map((r) => ({ cls: "earlier", label: runLabel(r), points: points(r.gain) }));
    gainSeries.push({ label: runLabel(latest), points: points(latest.gain, latest.gainError, latest.pass) });
    plots.appendChild(plotFigure(AmpgainPlot.channelPlot({ channels: n, width: kPlotWidth, series: gainSeries, ylabel: "gain [mV/fC]",
      unit: "mV/fC", title: "Gain per channel, ± its error" + (earlier.length ? " (grey: earlier runs)" : ""),
      lines: [cut(lim.gainLow, "low cut"), cut(lim.gainHigh, "high cut")] })));
    plots.appendChild(plotFigure(AmpgainPlot.channelPlot({ channels: n, width: kPlotWidth, ylabel: "noise [mV]", unit: "mV",
      title: "Noise per channel", series: [{ label: runLabel(latest), points: points(latest.noise, null, latest.pass) }] })));
    plots.appendChild(plotFigure(AmpgainPlot.channelPlot({ channels: n, width: kPlotWidth, ylabel: "ENC [e⁻]", unit: "e⁻",
      title: "ENC per channel", series: [{ label: runLabel(latest), points: points(latest.enc, null, latest.pass) }],
      lines: [cut(lim.encMax, "max")] })));
    for (const run of chip.runs) if (run.change) plots.appendChild(changePlot(run, runLabel(run)));
    view.appendChild(plots);

    const ct = el("table", { id: "chip-channels", class: "small" });
    const hr = ct.createTHead().insertRow();
    const heads = ["Channel", "Gain (mV/fC)", "Gain error (mV/fC)", "Noise (mV)", "ENC (e⁻)", "Verdict", "Reasons"];
    if (chip.merged) heads.push("From run");
    const later = chip.runs.filter((r) => r.change);
    for (const r of later) heads.push("Gain change " + runLabel(r) + " (%)");
    for (const h of heads) hr.appendChild(el("th", {}, h));
    const body = ct.createTBody();
    for (let ch = 0; ch < data.channels; ++ch) {
      const tr = body.insertRow();
      tr.dataset.channel = ch;
      const pass = latest.pass[ch];
      tr.appendChild(el("td", { class: "num" }, String(ch)));
      tr.appendChild(el("td", { class: "num gain" }, exact(latest.gain[ch])));
      tr.appendChild(el("td", { class: "num" }, exact(latest.gainError[ch])));
      tr.appendChild(el("td", { class: "num noise" }, exact(latest.noise[ch])));
      tr.appendChild(el("td", { class: "num enc" }, exact(latest.enc[ch])));
      tr.appendChild(el("td", { class: "v " + (pass === null ? "unjudged" : pass ? "pass" : "fail") },
          pass === null ? "" : pass ? "pass" : "fail"));
      tr.appendChild(el("td", {}, (latest.why[ch] || []).join(", ")));
      if (chip.merged) tr.appendChild(el("td", { class: "source" }, latest.source[ch] || ""));
      for (const r of later) tr.appendChild(el("td", { class: "num change" }, fmt(r.change[ch], 2)));
    }
    view.appendChild(ct);
  }

  // ---- views
  function route() {
    const hash = location.hash;
    let name = "table";
    if (hash === "#distributions" || hash === "#heatmap") name = hash.slice(1);
    const m = /^#chip-(.*)$/.exec(hash);
    let chip;
    if (m) {
      name = "chip";
      let wanted = null;
      try { wanted = decodeURIComponent(m[1]); } catch (e) { wanted = null; }
      chip = chips.find((c) => c.name === wanted);
    }
    for (const v of document.querySelectorAll(".view")) v.hidden = v.id !== "view-" + name;
    for (const a of document.querySelectorAll("#views a")) a.classList.toggle("current", a.dataset.view === name);
    const tab = document.getElementById("chip-tab");
    tab.textContent = chip ? "Chip " + chip.name : "";
    if (name === "heatmap" && !heatDrawn) drawHeatMap();
    if (name === "distributions" && !distributionsDrawn) drawDistributions();
    if (m) showChip(chip);
  }
  window.addEventListener("hashchange", route);
  route();
  document.body.dataset.ready = "1";
  performance.mark("dashboard-ready");
})();

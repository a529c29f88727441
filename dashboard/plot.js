// The campaign's plots as SVG, for the self-contained dashboard and the
// served page alike (both embed this file): round ticks, a label on every
// axis, error bars, limit lines, and histograms whose entries outside the
// drawn range sit in labelled under- and overflow bins. Text from the data
// goes in as text nodes, never as markup.
"use strict";
const AmpgainPlot = (function () {
  const NS = "http://www.w3.org/2000/svg";

  function svg(tag, attrs, text) {
    const e = document.createElementNS(NS, tag);
    for (const [k, v] of Object.entries(attrs || {})) e.setAttribute(k, String(v));
    if (text !== undefined && text !== null) e.textContent = String(text);
    return e;
  }

  // About `count` ticks over [lo, hi], 1, 2 or 5 times a power of ten apart
  // and never closer than `minStep` (1 for counts); `decimals` writes them.
  function niceTicks(lo, hi, count, minStep) {
    if (!Number.isFinite(lo) || !Number.isFinite(hi)) { lo = 0; hi = 1; }
    if (!(hi > lo)) { hi = lo + 1; lo = lo - 1; }
    const raw = Math.max((hi - lo) / Math.max(1, count || 1), minStep || 0);
    // The round step nearest to the raw one.
    const p = Number("1e" + Math.floor(Math.log10(raw)));  // exact, where 10 ** -4 is not
    const f = raw / p;
    const step = (f < 1.5 ? 1 : f < 3 ? 2 : f < 7 ? 5 : 10) * p;
    const decimals = Math.max(0, -Math.floor(Math.log10(step) + 1e-9));
    const ticks = [];
    const first = Math.ceil(lo / step - 1e-9);
    for (let k = first; k * step <= hi + step * 1e-9 && ticks.length < 1000; ++k) {
      const t = Number((k * step).toFixed(decimals));
      ticks.push(t === 0 ? 0 : t);
    }
    return { ticks, decimals, step };
  }

  // The smallest range of round numbers that holds [lo, hi].
  function niceRange(lo, hi, count, minStep) {
    const { step } = niceTicks(lo, hi, count, minStep);
    if (!(hi > lo)) { hi = lo + 1; lo = lo - 1; }
    return [Math.floor(lo / step + 1e-9) * step, Math.ceil(hi / step - 1e-9) * step];
  }

  // A plot's frame: the area, round ticks with their labels, the axes'
  // labels; x() and y() map values, hline() and vline() draw a labelled line
  // (a limit, a mean) where it falls inside the frame.
  function frame({ width = 640, height = 260, xlabel, ylabel, x0, x1, y0, y1, xticks, yinteger, title }) {
    const m = { l: 64, r: 16, t: title ? 26 : 12, b: 44 };
    const s = svg("svg", { width, height, viewBox: `0 0 ${width} ${height}`, role: "img", class: "plot" });
    if (title) s.append(svg("text", { x: m.l, y: 16, class: "title" }, title));
    const x = (v) => m.l + ((v - x0) / (x1 - x0)) * (width - m.l - m.r);
    const y = (v) => height - m.b - ((v - y0) / (y1 - y0)) * (height - m.t - m.b);
    const inside = (v, a, b) => v >= a - 1e-9 * (b - a) && v <= b + 1e-9 * (b - a);
    s.append(svg("rect", { x: m.l, y: m.t, width: width - m.l - m.r, height: height - m.t - m.b, class: "area" }));
    const yt = niceTicks(y0, y1, 5, yinteger ? 1 : 0);
    for (const t of yt.ticks) {
      if (!inside(t, y0, y1)) continue;
      s.append(svg("line", { x1: m.l - 4, x2: width - m.r, y1: y(t), y2: y(t), class: "grid" }));
      s.append(svg("text", { x: m.l - 7, y: y(t) + 4, class: "tick", "text-anchor": "end" }, t.toFixed(yt.decimals)));
    }
    const xt = xticks || niceTicks(x0, x1, 8);
    for (const t of xt.ticks) {
      if (!inside(t, x0, x1)) continue;
      s.append(svg("line", { x1: x(t), x2: x(t), y1: height - m.b, y2: height - m.b + 4, class: "axis" }));
      s.append(svg("text", { x: x(t), y: height - m.b + 16, class: "tick", "text-anchor": "middle" },
        xt.labels ? xt.labels(t) : t.toFixed(xt.decimals)));
    }
    s.append(svg("text", { x: (m.l + width - m.r) / 2, y: height - 6, class: "label", "text-anchor": "middle" }, xlabel));
    const mid = (m.t + height - m.b) / 2;
    s.append(svg("text", { x: 14, y: mid, class: "label", "text-anchor": "middle", transform: `rotate(-90 14 ${mid})` }, ylabel));
    const hline = (v, cls, text) => {
      if (v === undefined || v === null || !inside(v, y0, y1)) return;
      const l = svg("line", { x1: m.l, x2: width - m.r, y1: y(v), y2: y(v), class: cls });
      if (text) l.append(svg("title", {}, text));
      s.append(l);
      if (text) s.append(svg("text", { x: width - m.r - 4, y: y(v) - 3, class: "linelabel " + cls, "text-anchor": "end" }, text));
    };
    const vline = (v, cls, text) => {
      if (v === undefined || v === null || !inside(v, x0, x1)) return;
      const l = svg("line", { x1: x(v), x2: x(v), y1: m.t, y2: height - m.b, class: cls });
      if (text) l.append(svg("title", {}, text));
      s.append(l);
      // A label near the right edge is written to the left of its line.
      const left = x(v) > m.l + 0.7 * (width - m.l - m.r);
      if (text) s.append(svg("text", { x: x(v) + (left ? -3 : 3), y: m.t + 12, class: "linelabel " + cls,
        "text-anchor": left ? "end" : "start" }, text));
    };
    return { s, x, y, hline, vline, m, width, height };
  }

  // The channel axis: every fourth channel and the last one.
  function channelTicks(channels) {
    const ticks = [];
    for (let c = 0; c < channels; c += 4) ticks.push(c);
    if (channels > 1 && ticks[ticks.length - 1] !== channels - 1) ticks.push(channels - 1);
    return { ticks, decimals: 0 };
  }

  const present = (v) => v !== null && v !== undefined && Number.isFinite(v);

  // A value per channel: `series` [{cls, label, points: [{channel, value,
  // error, bad}]}], the last drawn on top, each point with its error bar
  // where it has an error; `lines` [{value, label}] are the limits, drawn as
  // cut lines and kept inside the range.
  function channelPlot({ channels, series, lines, xlabel = "channel", ylabel, unit, title, width, height }) {
    const points = [];
    for (const s of series) for (const p of s.points) if (present(p.value)) points.push(p);
    const cuts = (lines || []).filter((l) => present(l.value));
    if (!points.length) {
      const w = width || 640;
      const s = svg("svg", { width: w, height: 60, viewBox: `0 0 ${w} 60`, role: "img", class: "plot empty" });
      if (title) s.append(svg("text", { x: 64, y: 16, class: "title" }, title));
      s.append(svg("text", { x: w / 2, y: 44, "text-anchor": "middle", class: "label" }, `no ${ylabel} to show`));
      return s;
    }
    const err = (p) => (present(p.error) && p.error > 0 ? p.error : 0);
    const lows = points.map((p) => p.value - err(p)).concat(cuts.map((l) => l.value));
    const highs = points.map((p) => p.value + err(p)).concat(cuts.map((l) => l.value));
    const [y0, y1] = niceRange(Math.min(...lows), Math.max(...highs), 5);
    const pad = (y1 - y0) * 0.05;
    const f = frame({ width, height, xlabel, ylabel, title, x0: -1, x1: channels, y0: y0 - pad, y1: y1 + pad,
      xticks: channelTicks(channels) });
    for (const l of cuts) f.hline(l.value, "cut", l.label);
    for (const s of series) {
      for (const p of s.points) {
        if (!present(p.value)) continue;
        const e = err(p), cx = f.x(p.channel);
        if (e > 0) {
          f.s.append(svg("line", { x1: cx, x2: cx, y1: f.y(p.value - e), y2: f.y(p.value + e), class: "errorbar" }));
          for (const w of [p.value - e, p.value + e])
            f.s.append(svg("line", { x1: cx - 3, x2: cx + 3, y1: f.y(w), y2: f.y(w), class: "errorbar" }));
        }
        const dot = svg("circle", { cx, cy: f.y(p.value), r: 3.2,
          class: "point" + (p.bad ? " bad" : "") + (s.cls ? " " + s.cls : "") });
        dot.append(svg("title", {}, (s.label ? s.label + ", " : "") + `channel ${p.channel}: ${p.value.toPrecision(5)}` +
          (e > 0 ? " ± " + e.toPrecision(3) : "") + (unit ? " " + unit : "")));
        f.s.append(dot);
      }
    }
    return f.s;
  }

  // A histogram `h` {quantity, label, unit, low, high, width, counts,
  // underflow, overflow, entries, missing} of `what` ("chips", "channels"),
  // with two labelled bins at the sides for what lies outside [low, high),
  // and `cuts` [[value, label]] as lines. A figure with its caption.
  function histogramPlot(h, { what = "chips", cuts = [], id, title, width, height } = {}) {
    const n = h.counts.length;
    const x0 = -1.5, x1 = n + 1.5;
    const ymax = Math.max(1, h.underflow, h.overflow, ...h.counts);
    const t = niceTicks(h.low, h.high, 6);
    const f = frame({ width, height, xlabel: `${h.label} [${h.unit}]`, ylabel: `${what} per bin`, x0, x1, y0: 0,
      y1: niceRange(0, ymax, 4, 1)[1], yinteger: true,
      title: title || `${h.label}: ${h.entries} ${what}${h.missing ? `, ${h.missing} without a value` : ""}`,
      xticks: { ticks: t.ticks.map((v) => (v - h.low) / h.width), labels: (b) => (h.low + b * h.width).toFixed(t.decimals) } });
    const bar = (b0, b1, count, cls, tip) => {
      if (!count) return;
      const r = svg("rect", { x: f.x(b0), y: f.y(count), width: Math.max(1, f.x(b1) - f.x(b0) - 1),
        height: f.y(0) - f.y(count), class: cls });
      r.append(svg("title", {}, tip));
      f.s.append(r);
    };
    h.counts.forEach((c, i) => bar(i, i + 1, c, "bar",
      `${(h.low + i * h.width).toPrecision(4)} to ${(h.low + (i + 1) * h.width).toPrecision(4)} ${h.unit}: ${c}`));
    bar(-1.5, -0.5, h.underflow, "bar outside", `below ${h.low} ${h.unit}: ${h.underflow}`);
    bar(n + 0.5, n + 1.5, h.overflow, "bar outside", `at or above ${h.high} ${h.unit}: ${h.overflow}`);
    const above = (count) => f.y(count || 0) - 4;
    f.s.append(svg("text", { x: f.x(-1), y: above(h.underflow), class: "flow", "text-anchor": "middle" }, `under ${h.underflow}`));
    f.s.append(svg("text", { x: f.x(n + 1), y: above(h.overflow), class: "flow", "text-anchor": "middle" }, `over ${h.overflow}`));
    for (const [v, label] of cuts) if (present(v)) f.vline((v - h.low) / h.width, "cut", label);
    const fig = document.createElement("figure");
    fig.className = "histogram";
    if (id) fig.id = id;
    fig.dataset.quantity = h.quantity;
    const caption = document.createElement("figcaption");
    const count = (cls, v) => {
      const e = document.createElement("span");
      e.className = cls;
      e.textContent = String(v);
      return e;
    };
    caption.append(`underflow (below ${h.low}): `, count("underflow", h.underflow),
      ` · overflow (at or above ${h.high}): `, count("overflow", h.overflow));
    fig.append(f.s, caption);
    return fig;
  }

  return { svg, niceTicks, niceRange, frame, channelTicks, channelPlot, histogramPlot };
})();

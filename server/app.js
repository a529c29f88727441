// The served campaign: a page that asks the server's JSON API (/api/v1/) for
// what it shows, one page of chips at a time. Every name from the database
// goes into the page as text (textContent, SVG text nodes), never as markup.
'use strict';

const api = async (path) => {
  const r = await fetch(path, { headers: { Accept: 'application/json' } });
  const body = await r.json().catch(() => ({ error: 'the answer is not JSON' }));
  if (!r.ok) throw new Error(body.error || ('HTTP ' + r.status));
  return body;
};

const el = (tag, attrs, ...children) => {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (v === undefined || v === null || v === false) continue;
    if (k.startsWith('on')) e.addEventListener(k.slice(2), v);
    else e.setAttribute(k, v === true ? '' : String(v));
  }
  for (const c of children.flat()) {
    if (c === null || c === undefined) continue;
    e.append(c instanceof Node ? c : document.createTextNode(String(c)));
  }
  return e;
};

// The plots are drawn by plot.js, which the dashboard's page shares.
const { svg, niceTicks, niceRange, frame } = AmpgainPlot;

const fmt = (v, digits) => (v === null || v === undefined ? '–' : Number(v).toFixed(digits));

// --- state, routing, live updates ---------------------------------------------

const state = { renders: 0, summary: null, latestRunId: 0, latestDisposition: 0, newRuns: 0, view: null };
const main = () => document.getElementById('main');

function route() {
  const h = decodeURIComponent(location.hash.slice(1) || 'chips');
  const [name, ...rest] = h.split('/');
  const arg = rest.join('/');
  for (const a of document.querySelectorAll('nav a')) a.classList.toggle('on', a.dataset.view === name);
  const views = { chips: showChips, chip: () => showChip(arg), dist: showDistributions, stations: showStations, trends: showTrends };
  state.view = name;
  // The count of views drawn, for whoever waits for the page (the tests).
  return (views[name] || showChips)()
    .catch((e) => main().replaceChildren(el('p', { class: 'error' }, e.message)))
    .then(() => { document.body.dataset.rendered = String(++state.renders); });
}

async function refreshSummary() {
  const s = await api('/api/v1/summary');
  state.summary = s;
  if (!state.latestRunId) state.latestRunId = s.latestRunId;
  const v = s.verdicts;
  document.getElementById('summary').replaceChildren(
    el('span', { id: 'chip-count' }, `${s.chips} chips`), ` · ${s.runs} runs · `,
    el('span', { class: 'PASS' }, `${v.PASS || 0} PASS`), ' · ',
    el('span', { class: 'FAIL' }, `${v.FAIL || 0} FAIL`), ' · ',
    el('span', { class: 'INCOMPLETE' }, `${v.INCOMPLETE || 0} INCOMPLETE`),
    s.failedRuns ? ` · ${s.failedRuns} failed runs` : '',
    ` · ${s.backend}, schema ${s.schema}`);
}

async function poll() {
  try {
    const e = await api(`/api/v1/events?after=${state.latestRunId}&after_disposition=${state.latestDisposition}`);
    const runs = e.runs || [];
    const disp = e.dispositions || [];
    if (runs.length || disp.length) {
      state.latestRunId = Math.max(state.latestRunId, e.latestRunId);
      for (const d of disp) state.latestDisposition = Math.max(state.latestDisposition, d.id || 0);
      state.newRuns += runs.length;
      const list = document.getElementById('live-runs');
      for (const r of runs.slice().reverse()) {
        list.prepend(el('li', {}, el('a', { href: '#chip/' + encodeURIComponent(r.chip) }, r.chip), ' ',
          r.tag, ' ', el('span', { class: r.verdict || 'none' }, r.verdict || 'no verdict'),
          r.station ? ` at ${r.station}` : '', ` (run ${r.id})`));
      }
      for (const d of disp) {
        list.prepend(el('li', { class: 'disposition' }, 'disposition: ',
          el('a', { href: '#chip/' + encodeURIComponent(d.chip) }, d.chip), ` ${d.decision} by ${d.decided_by}: ${d.reason}`));
      }
      while (list.children.length > 10) list.lastChild.remove();
      document.getElementById('live').textContent = `${state.newRuns} new run${state.newRuns === 1 ? '' : 's'} since the page opened`;
      await refreshSummary();
      if (state.view === 'chips' || state.view === 'dist') await route();
    }
  } catch (err) {
    document.getElementById('live').textContent = 'live updates paused: ' + err.message;
  }
  setTimeout(poll, 1000 * ((state.summary && state.summary.pollSeconds) || 5));
}

// --- the chip table ---------------------------------------------------------------

const columns = [
  { key: 'chip', label: 'chip' },
  { key: 'verdict', label: 'verdict' },
  { key: 'median_gain', label: 'median gain [mV/fC]', value: (c) => fmt(c.medianGain, 3) },
  { key: 'robust_sigma', label: 'spread σ [mV/fC]', value: (c) => fmt(c.robustSigma, 3) },
  { key: 'median_noise_mv', label: 'noise [mV]', value: (c) => fmt(c.medianNoiseMv, 3) },
  { key: 'median_enc_electrons', label: 'ENC [e⁻]', value: (c) => fmt(c.medianEncElectrons, 0) },
  { key: 'run_time', label: 'latest run', value: (c) => c.runTime || '–' },
  { key: 'calibrations', label: 'runs', value: (c) => c.calibrations },
];

function chipQuery() {
  const p = new URLSearchParams(location.search);
  return {
    page: Number(p.get('page') || 1), sort: p.get('sort') || 'chip', order: p.get('order') || 'asc',
    verdict: p.get('verdict') || '', q: p.get('q') || '', per_page: Number(p.get('per_page') || 50),
  };
}
function setChipQuery(changes) {
  const q = Object.assign(chipQuery(), changes);
  const p = new URLSearchParams();
  for (const [k, v] of Object.entries(q)) if (v !== '' && v !== null) p.set(k, v);
  history.replaceState(null, '', '?' + p.toString() + '#chips');
  route();
}

async function showChips() {
  const q = chipQuery();
  const p = new URLSearchParams();
  for (const [k, v] of Object.entries(q)) if (v !== '') p.set(k, v);
  const data = await api('/api/v1/chips?' + p.toString());
  const verdict = el('select', { id: 'verdict', onchange: (e) => setChipQuery({ verdict: e.target.value, page: 1 }) },
    ['', 'PASS', 'FAIL', 'INCOMPLETE', 'NONE'].map((v) => el('option', { value: v, selected: v === q.verdict }, v || 'all verdicts')));
  const search = el('input', { id: 'search', type: 'search', placeholder: 'chip name contains…', value: q.q });
  search.addEventListener('change', () => setChipQuery({ q: search.value, page: 1 }));
  const head = el('tr', {}, columns.map((c) => {
    const on = q.sort === c.key;
    const next = on && q.order === 'asc' ? 'desc' : 'asc';
    return el('th', { 'data-sort': c.key, class: on ? 'sorted ' + q.order : '', 'aria-sort': on ? (q.order === 'asc' ? 'ascending' : 'descending') : 'none' },
      el('button', { type: 'button', onclick: () => setChipQuery({ sort: c.key, order: next, page: 1 }) }, c.label, on ? (q.order === 'asc' ? ' ▲' : ' ▼') : ''));
  }));
  const rows = data.chips.map((c) => el('tr', { 'data-chip': c.chip },
    el('td', {}, el('a', { href: '#chip/' + encodeURIComponent(c.chip), class: 'chip-link' }, c.chip)),
    el('td', { class: c.verdict || 'none' }, c.verdict || '–', c.measurement && c.measurement !== c.tag ? ` (${c.measurement})` : '',
      c.disposition ? el('span', { class: 'disposition' }, ` · ${c.disposition}`) : ''),
    columns.slice(2).map((col) => el('td', { class: 'num' }, col.value(c)))));
  const pager = el('p', { class: 'pager' },
    el('button', { type: 'button', id: 'prev', disabled: data.page <= 1, onclick: () => setChipQuery({ page: data.page - 1 }) }, '◀ previous'),
    el('span', { id: 'page-info' }, ` page ${data.page} of ${Math.max(1, data.pages)} · ${data.total} chips `),
    el('button', { type: 'button', id: 'next', disabled: data.page >= data.pages, onclick: () => setChipQuery({ page: data.page + 1 }) }, 'next ▶'));
  main().replaceChildren(el('section', {},
    el('p', { class: 'controls' }, el('label', {}, 'verdict ', verdict), ' ', el('label', {}, 'search ', search)),
    el('table', { id: 'chips' }, el('thead', {}, head), el('tbody', {}, rows)), pager));
}

// --- one chip ----------------------------------------------------------------------

function channelPlot(run, pick, errorPick, { ylabel, low, high, max, title }) {
  const points = run.channels.map((c) => ({ channel: c.channel, value: pick(c),
    error: errorPick ? errorPick(c) : null, bad: c.pass === false }));
  return AmpgainPlot.channelPlot({ channels: 32, series: [{ points }], ylabel, title,
    lines: [{ value: low, label: 'low cut ' + low }, { value: high, label: 'high cut ' + high },
      { value: max, label: 'max ' + max }] });
}

async function showChip(name) {
  const c = await api('/api/v1/chips/' + encodeURIComponent(name));
  const st = c.status || {};
  const latest = c.runs[0];
  const lim = c.limits || {};
  // The channels of the chip's measurement, those no run measured left out.
  const shown = st.channels ? { channels: st.channels.filter((x) => x.measured) } : latest;
  const runRows = c.runs.map((r) => el('tr', {},
    el('td', {}, r.id), el('td', {}, r.tag), el('td', { class: r.verdict || 'none' }, r.verdict || '–'),
    el('td', {}, r.runTime || r.ingestedAt), el('td', {}, r.station || '–'),
    el('td', { class: 'num' }, fmt(r.medianGain, 3)), el('td', { class: 'num' }, fmt(r.robustSigma, 3)),
    el('td', { class: 'num' }, fmt(r.medianNoiseMv, 3)),
    el('td', {}, r.reports.map((l) => el('a', { href: l.href }, l.kind)))));
  const hist = c.history.map((h) => el('li', {}, `run ${h.runId} (${h.tag}): `,
    h.changes.slice(0, 8).map((x) => x.text).join('; '),
    h.changes.length > 8 ? ` … ${h.changes.length - 8} more` : ''));
  main().replaceChildren(el('section', { id: 'chip-page' },
    el('h2', {}, 'chip ', el('span', { id: 'chip-name' }, c.chip)),
    el('p', {}, 'verdict ', el('strong', { id: 'chip-verdict', class: st.verdict || 'none' }, st.verdict || 'none'),
      st.measurement ? ` of ${st.measurement}` : '',
      st.reasons && st.reasons.length ? ' — ' + st.reasons.join('; ') : '',
      st.badChannels && st.badChannels.length ? ` · bad channels ${st.badChannels.join(', ')}` : ''),
    el('p', { class: 'note' }, lim.note || ''),
    el('h3', {}, st.channels ? `the measurement: ${st.measurement}, each channel from the run that measured it` : `latest run ${latest.id} (${latest.tag})`),
    channelPlot(shown, (x) => x.gain, (x) => x.gainError,
      { ylabel: 'gain [mV/fC]', low: lim.gainLow, high: lim.gainHigh, title: 'gain per channel, ± its error' }),
    channelPlot(shown, (x) => x.noiseMv, null, { ylabel: 'noise [mV]', title: 'noise per channel' }),
    channelPlot(shown, (x) => x.encElectrons, null, { ylabel: 'ENC [e⁻]', max: lim.encMax, title: 'ENC per channel' }),
    el('h3', {}, 'judgements and dispositions'),
    el('ul', { id: 'decisions' },
      c.judgements.map((j) => el('li', {}, `judgement ${j.id} (${j.judgedBy}, ${j.judgedAt}) of runs ${j.runIds.join('+')}: `,
        el('span', { class: j.verdict }, j.verdict), j.limitsPath ? ` against ${j.limitsPath}` : '', j.reasons.length ? ' — ' + j.reasons.join('; ') : '')),
      c.dispositions.map((d) => el('li', { class: 'disposition' }, `disposition ${d.id}: ${d.decision} by ${d.decidedBy} at ${d.decidedAt} — ${d.reason}`))),
    el('h3', {}, 'runs'),
    el('table', { id: 'runs' }, el('thead', {}, el('tr', {}, ['run', 'tag', 'verdict', 'time', 'station',
      'median gain [mV/fC]', 'spread σ [mV/fC]', 'noise [mV]', 'report'].map((h) => el('th', {}, h)))), el('tbody', {}, runRows)),
    el('h3', {}, 'changes between calibrations'),
    hist.length ? el('ul', {}, hist) : el('p', {}, 'no channel changed between calibrations of the same tag')));
}

// --- distributions --------------------------------------------------------------

async function showDistributions() {
  const qs = state.summary.quantities;
  const all = await Promise.all(qs.map((q) => api('/api/v1/distributions/' + q.name)));
  const lim = state.summary.limits || {};
  main().replaceChildren(el('section', { id: 'distributions' },
    el('p', { class: 'note' }, 'each chip counted once, by its latest run; entries outside the drawn range are in the labelled bins at the sides'),
    all.map((h) => AmpgainPlot.histogramPlot(h, { cuts: h.quantity === 'gain' ? [[lim.chipGainLow, 'low cut'], [lim.chipGainHigh, 'high cut']].filter((c) => c[0] !== undefined) : [] }))));
}

// --- stations ---------------------------------------------------------------------

async function showStations() {
  const st = (await api('/api/v1/stations')).stations;
  if (st.length < 2) {
    main().replaceChildren(el('p', { id: 'no-stations' }, st.length
      ? `only one station (${st[0].station}) in this campaign: nothing to compare`
      : 'the runs of this campaign name no station: nothing to compare'));
    return;
  }
  const p = new URLSearchParams(location.search);
  const a = p.get('a') || st[0].station, b = p.get('b') || st[1].station;
  const pick = (id, value) => el('select', { id, onchange: () => {
    const q = new URLSearchParams(location.search);
    q.set(id === 'station-a' ? 'a' : 'b', document.getElementById(id).value);
    history.replaceState(null, '', '?' + q.toString() + '#stations');
    route();
  } }, st.map((s) => el('option', { value: s.station, selected: s.station === value }, `${s.station} (${s.chips} chips)`)));
  const c = await api(`/api/v1/stations/compare?a=${encodeURIComponent(a)}&b=${encodeURIComponent(b)}`);
  const parts = [el('p', { class: 'controls' }, el('label', {}, 'station A ', pick('station-a', a)), ' ', el('label', {}, 'station B ', pick('station-b', b)))];
  if (!c.pairs) {
    parts.push(el('p', { id: 'station-result' }, `no chip was measured at both ${a} and ${b}`));
  } else {
    const cr = c.chipRatio, ch = c.channelRatio;
    parts.push(el('p', { id: 'station-result' }, `${c.pairs} chips measured at both: gain ratio B/A per chip `,
      el('strong', { id: 'chip-ratio' }, `${fmt(cr.mean, 4)} ± ${fmt(cr.sd, 4)}`), ` (n = ${cr.n}); per channel `,
      el('strong', { id: 'channel-ratio' }, `${fmt(ch.mean, 4)} ± ${fmt(ch.sd, 4)}`), ` (n = ${ch.n})`));
    const ratios = c.chips.filter((x) => x.ratio !== null);
    const rs = ratios.map((x) => x.ratio);
    const [y0, y1] = niceRange(Math.min(0.98, ...rs), Math.max(1.02, ...rs), 5);
    const f = frame({ xlabel: 'chip (in name order)', ylabel: `gain ratio ${b} / ${a}`, x0: -0.5, x1: Math.max(1, ratios.length) - 0.5, y0, y1,
      title: 'per chip: the latest run at each station' });
    f.hline(1, 'unity', '1');
    if (cr.mean !== undefined) f.hline(cr.mean, 'mean', 'mean');
    ratios.forEach((x, i) => {
      const d = svg('circle', { cx: f.x(i), cy: f.y(x.ratio), r: 3, class: 'point' });
      d.append(svg('title', {}, `${x.chip}: ${x.ratio.toFixed(4)}`));
      f.s.append(d);
    });
    parts.push(f.s);
    parts.push(el('table', { id: 'pairs' }, el('thead', {}, el('tr', {}, ['chip', `gain at ${a} [mV/fC]`, `gain at ${b} [mV/fC]`, 'ratio'].map((h) => el('th', {}, h)))),
      el('tbody', {}, c.chips.slice(0, 200).map((x) => el('tr', {}, el('td', {}, x.chip), el('td', { class: 'num' }, fmt(x.gainA, 3)),
        el('td', { class: 'num' }, fmt(x.gainB, 3)), el('td', { class: 'num' }, fmt(x.ratio, 4)))))));
  }
  main().replaceChildren(el('section', { id: 'stations' }, parts));
}

// --- trends: a control chart per station ----------------------------------------------

function median(v) {
  const s = v.slice().sort((x, y) => x - y);
  const n = s.length;
  return n ? (n % 2 ? s[(n - 1) / 2] : (s[n / 2 - 1] + s[n / 2]) / 2) : null;
}

function controlChart(days, pick, { ylabel, title, cuts }) {
  const pts = days.filter((d) => pick(d) !== null);
  if (!pts.length) return el('p', {}, `no ${ylabel}`);
  const vals = pts.map(pick);
  const centre = median(vals);
  const sigma = 1.4826 * median(vals.map((v) => Math.abs(v - centre)));
  const t = pts.map((d) => Date.parse(d.day + 'T00:00:00Z') / 86400000);
  const lines = [centre - 3 * sigma, centre + 3 * sigma, ...cuts.map((c) => c[0])].filter((v) => v !== undefined && v !== null);
  const [y0, y1] = niceRange(Math.min(...vals, ...lines), Math.max(...vals, ...lines), 5);
  const pad = (y1 - y0) * 0.05 || 0.1;
  const tx0 = Math.min(...t) - 1, tx1 = Math.max(...t) + 1;
  const dayTicks = niceTicks(tx0, tx1, 6);
  const f = frame({ xlabel: 'day (UTC)', ylabel, title, x0: tx0, x1: tx1, y0: y0 - pad, y1: y1 + pad,
    xticks: { ticks: dayTicks.ticks.map(Math.round), labels: (v) => new Date(v * 86400000).toISOString().slice(5, 10) } });
  f.hline(centre, 'mean', 'centre');
  if (sigma > 0) {
    f.hline(centre + 3 * sigma, 'control', '+3σ');
    f.hline(centre - 3 * sigma, 'control', '−3σ');
  }
  for (const [v, label] of cuts) f.hline(v, 'cut', label);
  let prev = null;
  pts.forEach((d, i) => {
    const x = f.x(t[i]), y = f.y(vals[i]);
    if (prev) f.s.append(svg('line', { x1: prev[0], y1: prev[1], x2: x, y2: y, class: 'trend' }));
    prev = [x, y];
    const out = sigma > 0 && Math.abs(vals[i] - centre) > 3 * sigma;
    const dot = svg('circle', { cx: x, cy: y, r: 3.5, class: out ? 'point bad' : 'point' });
    dot.append(svg('title', {}, `${d.day}: ${vals[i].toFixed(4)} over ${d.runs} runs`));
    f.s.append(dot);
  });
  return f.s;
}

async function showTrends() {
  const tr = await api('/api/v1/trends');
  if (!tr.days.length) {
    main().replaceChildren(el('p', { id: 'no-trends' }, 'the runs of this campaign name no station: no trend per station'));
    return;
  }
  const lim = tr.limits || state.summary.limits || {};
  const by = new Map();
  for (const d of tr.days) (by.get(d.station) || by.set(d.station, []).get(d.station)).push(d);
  const parts = [el('p', { class: 'note' }, 'per station and day: the median over the day\'s runs; centre line and ±3σ (robust) from the days shown; cuts where the limits are known')];
  for (const [station, days] of by) {
    parts.push(el('h3', {}, 'station ', station));
    parts.push(controlChart(days, (d) => d.medianGain, { ylabel: 'median gain [mV/fC]', title: `${station}: median gain per day`,
      cuts: [[lim.chipGainLow, 'low cut'], [lim.chipGainHigh, 'high cut']].filter((c) => c[0] !== undefined) }));
    parts.push(controlChart(days, (d) => d.medianNoiseMv, { ylabel: 'median noise [mV]', title: `${station}: median noise per day`, cuts: [] }));
  }
  main().replaceChildren(el('section', { id: 'trends' }, parts));
}

window.addEventListener('hashchange', route);
window.addEventListener('DOMContentLoaded', async () => {
  try {
    await refreshSummary();
  } catch (e) {
    document.getElementById('summary').textContent = 'the campaign cannot be read: ' + e.message;
    return;
  }
  await route();
  setTimeout(poll, 1000 * (state.summary.pollSeconds || 5));
  document.body.dataset.readyAt = String(Math.round(performance.now()));
  document.body.dataset.ready = '1';
});

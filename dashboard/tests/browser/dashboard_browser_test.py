#!/usr/bin/env python3
"""The dashboard in a real browser: Chromium headless through chromedriver.

usage: dashboard_browser_test.py AMPGAIN_CAMPAIGN AMPGAIN_RECORDS_GEN ARTEFACT_DIR

Generates campaigns of records, makes their dashboards with
`ampgain-campaign dashboard --records`, opens them from file:// and checks the
console, the network, the DOM and screenshots (kept in ARTEFACT_DIR). Exits 77
(skipped) when chromium or chromedriver is not installed, unless
AMPGAIN_REQUIRE_BROWSER is set. AMPGAIN_CHROMIUM and AMPGAIN_CHROMEDRIVER
name other binaries."""

import glob
import json
import math
import os
import re
import shutil
import subprocess
import sys
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import webdriver  # noqa: E402

CAMPAIGN, RECORDS_GEN, ARTEFACTS = (sys.argv[1:4] + [None, None, None])[:3]
browser = None
pages = {}  # campaign name -> (html path, records dir)


def make_campaign(name, *gen_args, store=False, edit=None):
    """Generated records, and the page made from their folder or, with
    `store`, from an SQLite store they were ingested into. `edit` changes
    the records (a list of dicts) before the page is made."""
    records = os.path.join(ARTEFACTS, name, "records")
    shutil.rmtree(os.path.join(ARTEFACTS, name), ignore_errors=True)
    os.makedirs(records)
    if gen_args != ("none",):
        subprocess.run([RECORDS_GEN, records] + list(gen_args), check=True)
    if edit:
        files = sorted(glob.glob(os.path.join(records, "*.json")))
        recs = []
        for path in files:
            with open(path, encoding="utf-8") as f:
                recs.append(json.load(f))
        edit(recs)
        for path, rec in zip(files, recs):
            with open(path, "w", encoding="utf-8") as f:
                json.dump(rec, f)
    html = os.path.join(ARTEFACTS, name, "dashboard.html")
    if store:
        db = os.path.join(ARTEFACTS, name, "campaign.sqlite")
        subprocess.run([CAMPAIGN, "ingest", db, records], check=True, stdout=subprocess.DEVNULL)
        subprocess.run([CAMPAIGN, "dashboard", db, html], check=True)
    else:
        subprocess.run([CAMPAIGN, "dashboard", "--records", records, html], check=True)
    pages[name] = (html, records)


def campaign_output(*args):
    return subprocess.run([CAMPAIGN] + list(args), check=True, capture_output=True,
                          text=True).stdout


def records_of(name):
    out = []
    for path in sorted(glob.glob(os.path.join(pages[name][1], "*.json"))):
        with open(path, encoding="utf-8") as f:
            out.append(json.load(f))
    return out


def latest_per_chip(records):
    latest = {}
    for r in records:
        if r["chip"] not in latest or r["run"]["time"] >= latest[r["chip"]]["run"]["time"]:
            latest[r["chip"]] = r
    return latest


LIMITS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools",
                      "records_gen_limits.toml")


def status_verdicts(name):
    """The chip verdicts `ampgain-campaign status` gives for a campaign's
    records: the chip measurement of each chip's latest runs, judged once."""
    db = os.path.join(ARTEFACTS, name, "status.sqlite")
    if os.path.exists(db):
        os.remove(db)
    subprocess.run([CAMPAIGN, "ingest", db, pages[name][1]], check=True,
                   stdout=subprocess.DEVNULL)
    verdicts = {}
    for line in campaign_output("status", db).splitlines()[1:]:
        if re.match(r"\d+ chips: ", line):
            break
        verdicts[line[:12].strip()] = line[38:48].strip()
    return verdicts


def scale_gain(rec, median):
    """The record's gains (and their errors and summary) scaled to `median`."""
    k = median / rec["summary"]["medianGain"]
    for ch in rec["channels"]:
        for key in ("gain", "gainError"):
            if ch[key] is not None:
                ch[key] *= k
    for key in ("medianGain", "gainMad", "robustSigma", "minGain", "maxGain"):
        if rec["summary"][key] is not None:
            rec["summary"][key] *= k


def with_outliers(recs):
    """One chip at 6.5 mV/fC, below the bulk of the campaign near 8.5."""
    scale_gain(recs[3], 6.5)


def merged_verdict(name, chip):
    """The verdict of an odd+even measurement as the campaign's status gives
    it; None for a campaign without halves."""
    halves = {r["tag"][-3:] for r in records_of(name)
              if r["chip"] == chip and r["tag"].endswith(("-odd", "-even"))}
    if halves != {"odd", "ven"}:
        return None
    return status_verdicts(name)[chip]


def open_page(name, anchor=""):
    """Opens a campaign's page and returns its URL, after its script ran."""
    url = "file://" + os.path.abspath(pages[name][0])
    browser.get("about:blank")
    browser.log("browser")
    browser.log("performance")
    browser.get(url + anchor)
    browser.wait_for("return document.body && document.body.dataset.ready === '1'")
    return url


def save(png, name):
    with open(os.path.join(ARTEFACTS, name), "wb") as f:
        f.write(png)


def setUpModule():
    global browser
    make_campaign("main", "--chips", "40", "--runs", "2", "--hostile", "--pages")
    make_campaign("empty", "none")
    make_campaign("one-chip", "--chips", "1", "--runs", "1")
    make_campaign("all-fail", "--chips", "12", "--runs", "2", "--all-fail")
    make_campaign("odd-even", "--chips", "15", "--halves", "--limits", LIMITS)
    make_campaign("store", "--chips", "30", "--halves", "--limits", LIMITS, store=True)
    make_campaign("outlier", "--chips", "30", "--runs", "1", "--limits", LIMITS,
                  edit=with_outliers)
    chromium, driver = webdriver.find_browser()
    browser = webdriver.Browser(chromium, driver, ARTEFACTS)


def tearDownModule():
    if browser:
        browser.close()


ROWS = "return Array.from(document.querySelectorAll('#chips tbody tr'))"


class EveryCampaign(unittest.TestCase):
    def test_loads_from_file_without_console_errors_or_requests_elsewhere(self):
        for name in pages:
            with self.subTest(campaign=name):
                url = open_page(name)
                for anchor in ("#distributions", "#heatmap", "#chip-1000", "#chip-200007"):
                    browser.run("location.hash = arguments[0]", anchor)
                browser.run("location.hash = '#table'")
                errors = [e for e in browser.log("browser") if e["level"] in ("SEVERE", "WARNING")]
                self.assertEqual(errors, [])
                requests = webdriver.requests_made(browser.log("performance"))
                self.assertIn(url, requests)
                self.assertEqual([u for u in requests if u.split("#")[0] != url], [])
                self.assertIsNone(browser.run("return window.__pwned"))

    def test_counts_in_the_header_and_rows_equal_the_records(self):
        for name in pages:
            with self.subTest(campaign=name):
                records = records_of(name)
                latest = latest_per_chip(records)
                open_page(name)
                got = browser.run("""return {
                    chips: +document.getElementById('count-chips').textContent,
                    runs: +document.getElementById('count-runs').textContent,
                    pass: +document.getElementById('count-pass').textContent,
                    fail: +document.getElementById('count-fail').textContent,
                    incomplete: +document.getElementById('count-incomplete').textContent,
                    rows: document.querySelectorAll('#chips tbody tr').length}""")
                verdicts = [merged_verdict(name, chip) or r["verdict"]["chip"]
                            for chip, r in latest.items()]
                self.assertEqual(got, {"chips": len(latest), "runs": len(records),
                                       "pass": verdicts.count("PASS"),
                                       "fail": verdicts.count("FAIL"),
                                       "incomplete": verdicts.count("INCOMPLETE"),
                                       "rows": len(latest)})


class Campaigns(unittest.TestCase):
    def test_empty_campaign_says_so(self):
        open_page("empty")
        self.assertEqual(browser.run("return document.getElementById('no-chips').textContent"),
                         "No runs in this campaign yet.")
        self.assertEqual(browser.run("return document.getElementById('shown').textContent"),
                         "0 of 0 chips")

    def test_one_chip_has_its_chip_view(self):
        open_page("one-chip", "#chip-1000")
        self.assertEqual(browser.run(
            "return document.querySelectorAll('#chip-channels tbody tr').length"), 32)
        self.assertFalse(browser.run("return document.getElementById('view-chip').hidden"))

    def test_every_chip_failing_is_listed_as_failing(self):
        open_page("all-fail")
        verdicts = browser.run(ROWS + ".map(r => r.cells[1].textContent)")
        self.assertEqual(verdicts, ["FAIL"] * 12)


class OddEvenCampaign(unittest.TestCase):
    def test_a_chip_is_shown_with_each_channel_from_the_run_that_pulsed_it(self):
        records = records_of("odd-even")
        open_page("odd-even")
        chip = browser.run(ROWS + "[0].cells[0].textContent")
        verdict = browser.run(ROWS + "[0].cells[1].textContent")
        self.assertEqual(verdict, merged_verdict("odd-even", chip))
        browser.click("#chips tbody tr:first-child a")
        browser.wait_for("return !document.getElementById('view-chip').hidden")
        self.assertEqual(browser.run("return document.getElementById('chip-measurement').textContent"),
                         "Verdict of 20mV_calib odd+even")
        shown = browser.run("""return Array.from(document.querySelectorAll('#chip-channels tbody tr'))
            .map(r => [r.querySelector('.gain').textContent, r.querySelector('.source').textContent])""")
        by_tag = {r["tag"]: r for r in records if r["chip"] == chip}
        for ch, (gain, source) in enumerate(shown):
            tag = "20mV_calib-odd" if ch % 2 else "20mV_calib-even"
            self.assertEqual(source, tag)
            self.assertEqual(float(gain), float("%.6g" % by_tag[tag]["channels"][ch]["gain"]))


class StoreCampaign(unittest.TestCase):
    def test_rows_are_the_stores_chips_with_the_verdicts_of_its_status(self):
        db = os.path.join(ARTEFACTS, "store", "campaign.sqlite")
        chips = campaign_output("query", db, "SELECT DISTINCT chip FROM runs ORDER BY chip")
        status = {}
        for line in campaign_output("status", db).splitlines()[1:]:
            fields = line.split()
            if len(fields) > 3 and fields[0].isdigit() and fields[1] != "chips:":
                status[fields[0]] = fields[3]
        open_page("store")
        rows = browser.run(ROWS + ".map(r => [r.cells[0].textContent, r.cells[1].textContent])")
        self.assertEqual(sorted(c for c, _ in rows), chips.split()[1:])
        self.assertEqual(dict(rows), status)
        self.assertIn("FAIL", status.values())


class MainCampaign(unittest.TestCase):
    def setUp(self):
        open_page("main")

    def column(self, index):
        return browser.run(ROWS + ".filter(r => !r.hidden).map(r => r.cells[arguments[0]].textContent)",
                           index)

    def test_failing_chips_come_first_and_a_click_sorts_every_way(self):
        verdicts = self.column(1)
        rank = {"FAIL": 0, "INCOMPLETE": 1, "not judged": 2, "PASS": 3}
        self.assertEqual(verdicts, sorted(verdicts, key=rank.get))
        browser.click("th[data-key=medianGain]")
        gains = [float(v) for v in self.column(3)]
        self.assertEqual(gains, sorted(gains))
        browser.click("th[data-key=medianGain]")
        gains = [float(v) for v in self.column(3)]
        self.assertEqual(gains, sorted(gains, reverse=True))
        browser.click("th[data-key=chip]")
        names = self.column(0)
        self.assertEqual(names, sorted(names))
        browser.click("th[data-key=bad]")
        bad = [int(v) for v in self.column(7)]
        self.assertEqual(bad, sorted(bad))

    def test_the_heat_map_has_a_row_per_chip_and_a_click_opens_it(self):
        browser.run("location.hash = '#heatmap'")
        got = browser.run("""const c = document.getElementById('heatmap');
            const r = c.getBoundingClientRect();
            const rows = JSON.parse(document.getElementById('campaign-data').textContent).heatMap.rows;
            // The middle of the third row's band.
            const rowH = (c.height - 14) / rows.length;
            c.dispatchEvent(new MouseEvent('click', {clientX: r.left + 30,
                clientY: r.top + (14 + 2.5 * rowH) * r.height / c.height, bubbles: true}));
            return [rows.length, location.hash];""")
        chips = browser.run("return JSON.parse(document.getElementById('campaign-data')"
                            ".textContent).chips.map(c => c.name)")
        self.assertEqual(got, [40, "#chip-" + urllib.parse.quote(chips[2], safe="-_.!~*'()")])
        browser.wait_for("return !document.getElementById('view-chip').hidden")

    def test_a_heading_sorts_from_the_keyboard_too(self):
        browser.run("""const th = document.querySelector('th[data-key=medianEnc]');
            th.focus();
            th.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true}));""")
        encs = [int(v) for v in self.column(6)]
        self.assertEqual(encs, sorted(encs))

    def test_filters_by_verdict_and_text(self):
        latest = latest_per_chip(records_of("main"))
        failing = sorted(c for c, r in latest.items() if r["verdict"]["chip"] == "FAIL")
        browser.run("""const s = document.getElementById('verdict-filter');
                       s.value = 'FAIL'; s.dispatchEvent(new Event('change'));""")
        self.assertEqual(sorted(self.column(0)), failing)
        self.assertEqual(browser.run("return document.getElementById('shown').textContent"),
                         "%d of %d chips" % (len(failing), len(latest)))
        browser.run("""const s = document.getElementById('verdict-filter');
                       s.value = ''; s.dispatchEvent(new Event('change'));
                       const t = document.getElementById('text-filter');
                       t.value = '1010'; t.dispatchEvent(new Event('input'));""")
        self.assertEqual(self.column(0), ["1010"])
        browser.run("""const t = document.getElementById('text-filter');
                       t.value = 'CHANNELS WITHOUT'; t.dispatchEvent(new Event('input'));""")
        incomplete = sorted(c for c, r in latest.items() if r["verdict"]["chip"] == "INCOMPLETE")
        self.assertEqual(sorted(self.column(0)), incomplete)

    def test_a_known_chip_shows_the_numbers_of_its_record(self):
        latest = latest_per_chip(records_of("main"))
        record = latest["1012"]
        row = browser.run(ROWS + ".filter(r => r.cells[0].textContent === '1012')"
                          ".map(r => [r.cells[3].textContent, r.cells[6].textContent,"
                          " r.cells[0].querySelector('a').getAttribute('href')])[0]")
        self.assertEqual(row[0], "%.3f" % record["summary"]["medianGain"])
        self.assertEqual(row[1], "%.0f" % record["summary"]["medianEncElectrons"])
        browser.click("#chips a[href='%s']" % row[2])
        browser.wait_for("return !document.getElementById('view-chip').hidden")
        shown = browser.run("""return Array.from(document.querySelectorAll('#chip-channels tbody tr'))
            .map(r => [r.querySelector('.gain').textContent, r.querySelector('.noise').textContent,
                       r.querySelector('.enc').textContent, r.cells[5].textContent])""")
        self.assertEqual(len(shown), 32)

        def six_digits(v):
            return None if v is None else float("%.6g" % v)

        for ch, (gain, noise, enc, verdict) in zip(record["channels"], shown):
            self.assertEqual(float(gain) if gain else None, six_digits(ch["gain"]))
            self.assertEqual(float(noise), six_digits(ch["noiseMv"]))
            self.assertEqual(float(enc) if enc else None, six_digits(ch["encElectrons"]))
            self.assertEqual(verdict, "pass" if ch["verdict"]["pass"] else "fail")
        links = browser.run("return Array.from(document.querySelectorAll('#chip-runs a'))"
                            ".map(a => a.getAttribute('href'))")
        self.assertIn("records/rec_0012_1.pdf", links)
        self.assertIn("records/rec_0012_1-%016x-page2.png" % (12 * 16 + 1), links)
        for href in links:
            self.assertTrue(os.path.exists(os.path.join(ARTEFACTS, "main", href)), href)

    def test_hostile_names_render_as_text_and_run_nothing(self):
        names = [r["chip"] for r in records_of("main")]
        hostile = [n for n in set(names) if not n.isdigit()]
        self.assertGreaterEqual(len(hostile), 6)
        shown = browser.run(ROWS + ".map(r => r.cells[0].textContent)")
        for name in hostile:
            self.assertIn(name, shown)
        self.assertIn("W" * 10000, shown)
        self.assertTrue(any("\ufffd" in n for n in shown))
        # Each chip by its name, whatever the order of the table.
        for name in shown:
            browser.run("location.hash = '#chip-' + encodeURIComponent(arguments[0])", name)
            self.assertEqual(browser.run("return document.querySelector('#chip-name .name').textContent"),
                             name)
        browser.run("location.hash = '#chip-200007'")
        self.assertEqual(browser.run("return document.getElementById('view-chip').textContent"),
                         "No such chip.")
        self.assertIsNone(browser.run("return window.__pwned"))
        self.assertEqual(browser.run("return document.scripts.length"), 2)
        self.assertEqual(browser.run("return document.querySelectorAll('img, b, i').length"), 0)

    def test_screenshots_are_not_blank(self):
        views = [("", "#summary", "header"), ("", "#chips", "table"),
                 ("#chip-1012", "#view-chip", "chip-view"),
                 ("#distributions", "#view-distributions", "distributions"),
                 ("#heatmap", "#heatmap", "heatmap")]
        for anchor, css, name in views:
            with self.subTest(view=name):
                browser.run("location.hash = arguments[0] || '#table'", anchor)
                png = browser.screenshot(css)
                save(png, "dashboard-%s.png" % name)
                width, height, colours = webdriver.distinct_colours(png)
                self.assertGreater(width, 100)
                self.assertGreater(height, 20)
                self.assertGreater(colours, 3, "a blank %s screenshot" % name)
        save(browser.screenshot(), "dashboard-page.png")

PLOTS = """return Array.from(document.querySelectorAll(arguments[0] + ' svg.plot:not(.empty)')).map(p => ({
    title: (p.querySelector('text.title') || {}).textContent,
    labels: Array.from(p.querySelectorAll('text.label')).map(t => t.textContent),
    yTicks: Array.from(p.querySelectorAll('text.tick[text-anchor=end]')).map(t => t.textContent),
    xTicks: Array.from(p.querySelectorAll('text.tick[text-anchor=middle]')).map(t => t.textContent),
    histogram: !!p.closest('figure.histogram'),
    cuts: Array.from(p.querySelectorAll('line.cut')).map(l => l.textContent),
    errorBars: p.querySelectorAll('line.errorbar').length,
    points: p.querySelectorAll('circle.point:not(.earlier)').length}))"""


def round_steps(test, ticks, what):
    """Ticks written as plain decimals, 1, 2 or 5 times a power of ten apart."""
    test.assertGreaterEqual(len(ticks), 2, what)
    for t in ticks:
        test.assertRegex(t, r"^-?\d+(\.\d+)?$", what)
    values = [float(t) for t in ticks]
    steps = {round(b - a, 9) for a, b in zip(values, values[1:])}
    test.assertEqual(len(steps), 1, "%s: uneven ticks %s" % (what, ticks))
    step = steps.pop()
    mantissa = step / 10 ** math.floor(math.log10(step) + 1e-9)
    test.assertIn(round(mantissa, 6), (1.0, 2.0, 5.0), "%s: ticks %s" % (what, ticks))
    for t, v in zip(ticks, values):
        test.assertAlmostEqual(v / step, round(v / step), places=6, msg=what)
        decimals = len(t.split(".")[1]) if "." in t else 0
        test.assertLessEqual(decimals, max(0, -math.floor(math.log10(step) + 1e-9)), what)


class Plots(unittest.TestCase):
    """The distributions and the chip plots: round ticks, a label on each
    axis, every chip in a bin or in a labelled bin at the sides, error bars
    and the limits' cut lines."""

    def plots(self, css):
        return browser.run(PLOTS, css)

    def test_every_plot_has_round_ticks_and_both_axis_labels(self):
        for name, anchor in (("main", "#distributions"), ("main", "#chip-1012"),
                             ("odd-even", "#distributions"), ("outlier", "#distributions")):
            with self.subTest(campaign=name, view=anchor):
                open_page(name, anchor)
                view = "#view-" + ("chip" if anchor.startswith("#chip") else "distributions")
                plots = self.plots(view)
                self.assertGreaterEqual(len(plots), 4 if view == "#view-chip" else 7)
                for p in plots:
                    self.assertEqual(len(p["labels"]), 2, p["title"])
                    self.assertTrue(all(p["labels"]), p["title"])
                    round_steps(self, p["yTicks"], p["title"] + ", y")
                    if p["histogram"]:
                        round_steps(self, p["xTicks"], p["title"] + ", x")
                        self.assertRegex(p["labels"][1], r"^(chips|channels) per bin$")

    def test_distributions_hold_every_chip_and_show_the_outlier_below_the_range(self):
        latest = latest_per_chip(records_of("outlier"))
        medians = sorted(r["summary"]["medianGain"] for r in latest.values())
        open_page("outlier", "#distributions")
        data = browser.run("return JSON.parse(document.getElementById('campaign-data')"
                           ".textContent).distributions")
        for d in data:
            with self.subTest(histogram=d["id"]):
                shown = browser.run("""const f = document.getElementById(arguments[0]);
                    return [+f.querySelector('.underflow').textContent, +f.querySelector('.overflow').textContent,
                            Array.from(f.querySelectorAll('text.flow')).map(t => t.textContent),
                            f.querySelectorAll('rect.bar.outside').length]""", d["id"])
                self.assertEqual(shown[:3], [d["underflow"], d["overflow"],
                                             ["under %d" % d["underflow"], "over %d" % d["overflow"]]])
                self.assertEqual(shown[3], (d["underflow"] > 0) + (d["overflow"] > 0))
                self.assertEqual(sum(d["counts"]) + d["underflow"] + d["overflow"], d["entries"])
        chips = next(d for d in data if d["id"] == "hist-gain-chips")
        self.assertEqual(chips["entries"], len(latest))
        self.assertAlmostEqual(medians[0], 6.5)
        self.assertEqual(chips["underflow"], sum(m < chips["low"] for m in medians))
        self.assertEqual(chips["underflow"], 1, "the 6.5 mV/fC chip, in the underflow bin")
        self.assertEqual(chips["overflow"], sum(m >= chips["high"] for m in medians))
        cuts = browser.run("return Array.from(document.querySelectorAll("
                           "'#hist-gain-chips text.linelabel.cut')).map(t => t.textContent)")
        self.assertEqual(cuts, ["low 7.5", "high 9.5"])
        save(browser.screenshot("#view-distributions"), "dashboard-outlier-distributions.png")

    def test_a_chip_plot_has_error_bars_and_the_cut_lines(self):
        records = records_of("odd-even")
        open_page("odd-even")
        chip = browser.run(ROWS + "[0].cells[0].textContent")
        browser.run("location.hash = '#chip-' + encodeURIComponent(arguments[0])", chip)
        gain, noise, enc = self.plots("#view-chip")[:3]
        self.assertEqual(gain["labels"], ["channel", "gain [mV/fC]"])
        self.assertEqual(gain["cuts"], ["low cut 7", "high cut 12"])
        errors = [ch["gainError"] for r in records if r["chip"] == chip for ch in r["channels"]]
        self.assertGreater(min(e for e in errors if e is not None), 0)
        self.assertEqual(gain["points"], 32)
        self.assertEqual(gain["errorBars"], 3 * 32, "a bar and two caps per channel")
        self.assertEqual(noise["cuts"], [])
        self.assertEqual(enc["labels"], ["channel", "ENC [e⁻]"])
        self.assertEqual(enc["cuts"], ["max 900"])
        self.assertEqual(enc["errorBars"], 0)


class PlotFunctions(unittest.TestCase):
    """The plots' tick and range functions, run in the page itself."""

    @classmethod
    def setUpClass(cls):
        open_page("one-chip")

    def ticks(self, *args):
        return browser.run("const t = AmpgainPlot.niceTicks(...arguments); return [t.ticks, t.step, t.decimals]",
                           *args)

    def test_ticks_are_round_steps_over_the_range(self):
        cases = [
            ((0, 1, 5), [0, 0.2, 0.4, 0.6, 0.8, 1], 0.2, 1),
            ((1997, 2433, 4), [2000, 2100, 2200, 2300, 2400], 100, 0),
            ((-0.53, 3.5, 4), [0, 1, 2, 3], 1, 0),
            ((8.21, 9.32, 5), [8.4, 8.6, 8.8, 9.0, 9.2], 0.2, 1),
            ((0.00012, 0.00051, 3), [0.0002, 0.0003, 0.0004, 0.0005], 0.0001, 4),
            ((0, 3, 6, 1), [0, 1, 2, 3], 1, 0),  # counts: never a step under 1
            ((0, 40000, 4), [0, 10000, 20000, 30000, 40000], 10000, 0),
        ]
        for args, ticks, step, decimals in cases:
            with self.subTest(args=args):
                got = self.ticks(*args)
                self.assertEqual(got[1:], [step, decimals])
                self.assertEqual(got[0], ticks)

    def test_degenerate_ranges_still_get_ticks_and_no_negative_zero(self):
        for args in ((5, 5, 4), (3, 1, 4), (float("nan"), 1, 4)):
            with self.subTest(args=args):
                ticks = self.ticks(*[a if a == a else None for a in args])[0]
                self.assertGreaterEqual(len(ticks), 2)
        self.assertFalse(browser.run("return AmpgainPlot.niceTicks(-1, 1, 4).ticks.some(t => Object.is(t, -0))"))

    def test_a_range_is_the_round_numbers_around_the_values(self):
        for args, want in (((7.08, 9.5, 5), [7, 9.5]), ((0, 7, 4, 1), [0, 8]), ((-3.2, 3.2, 4), [-4, 4])):
            with self.subTest(args=args):
                got = browser.run("return AmpgainPlot.niceRange(...arguments)", *args)
                self.assertEqual([round(v, 9) for v in got], want)


def main():
    if not CAMPAIGN or not ARTEFACTS:
        print(__doc__)
        return 2
    if webdriver.find_browser() is None:
        if os.environ.get("AMPGAIN_REQUIRE_BROWSER"):
            print("chromium or chromedriver is not installed, and the browser tests are required")
            return 1
        print("skipped: chromium or chromedriver is not installed")
        return webdriver.SKIP
    os.makedirs(ARTEFACTS, exist_ok=True)
    result = unittest.main(argv=[sys.argv[0], "-v"], exit=False).result
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())

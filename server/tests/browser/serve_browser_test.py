#!/usr/bin/env python3
"""The served campaign in a real browser: Chromium headless through
chromedriver, against `ampgain-campaign serve` started here on 127.0.0.1
(any free port) and stopped at the end, also when a test fails.

usage: serve_browser_test.py AMPGAIN_CAMPAIGN AMPGAIN_RECORDS_GEN SOURCE_DIR ARTEFACT_DIR

Exits 77 (skipped) when chromium or chromedriver is not installed, unless
AMPGAIN_REQUIRE_BROWSER is set."""

import glob
import json
import os
import re
import shutil
import subprocess
import sys
import unittest
import urllib.error
import urllib.request

CAMPAIGN, RECORDS_GEN, SOURCE, ARTEFACTS = (sys.argv[1:5] + [None] * 4)[:4]
sys.path.insert(0, os.path.join(SOURCE or ".", "dashboard", "tests", "browser"))
import webdriver  # noqa: E402

browser = None
server = None
url = None
tokens = {}
db = None
ROWS = "return Array.from(document.querySelectorAll('#chips tbody tr'))"


def api(path):
    with urllib.request.urlopen(url + path, timeout=30) as r:
        return json.loads(r.read().decode())


def upload(record, station):
    req = urllib.request.Request(
        url + "/api/v1/records?station=" + station, data=json.dumps(record).encode(),
        method="POST", headers={"Content-Type": "application/json",
                                "Authorization": "Bearer " + tokens[station]})
    with urllib.request.urlopen(req, timeout=30) as r:
        return r.status


def at_station(record, scale, mark):
    """The same chip measured again at a stand that reads `scale` high (another
    ADC file: its hash starts with `mark`)."""
    r = json.loads(json.dumps(record))
    for c in r["channels"]:
        if isinstance(c.get("gain"), (int, float)):
            c["gain"] *= scale
    if isinstance(r["summary"].get("medianGain"), (int, float)):
        r["summary"]["medianGain"] *= scale
    r["run"]["time"] = r["run"]["time"][:8] + ("27" if scale == 1.0 else "28") + "T12:00:00Z"
    h = r["run"]["hash"]["value"]
    r["run"]["hash"]["value"] = mark + h[1:]
    return r


def setUpModule():
    try:
        start()
    except BaseException:
        tearDownModule()
        raise


def start():
    global browser, server, url, db
    if webdriver.find_browser() is None:
        if os.environ.get("AMPGAIN_REQUIRE_BROWSER"):
            raise RuntimeError("chromium or chromedriver is not installed")
        print("chromium or chromedriver not installed: skipped")
        sys.exit(webdriver.SKIP)
    work = os.path.join(ARTEFACTS, "campaign")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    records = os.path.join(work, "records")
    subprocess.run([RECORDS_GEN, records, "--chips", "130", "--runs", "2", "--hostile"], check=True)
    db = os.path.join(work, "campaign.sqlite")
    subprocess.run([CAMPAIGN, "ingest", db, records], check=True, stdout=subprocess.DEVNULL)
    for station in ("alpha", "beta"):
        tokens[station] = subprocess.run([CAMPAIGN, "token", db, "create", station], check=True,
                                         capture_output=True, text=True).stdout.strip()
    limits = os.path.join(SOURCE, "acceptance", "limits.toml")
    with open(os.path.join(ARTEFACTS, "serve.log"), "w") as log:
        server = subprocess.Popen(
            [CAMPAIGN, "serve", db, "--listen", "127.0.0.1:0", "--allow-uploads", "--poll", "1",
             "--limits", limits],
            stdout=subprocess.PIPE, stderr=log, text=True, start_new_session=True)
    line = server.stdout.readline()
    m = re.search(r"serving (http://127\.0\.0\.1:\d+)", line)
    if not m:
        server.terminate()
        raise RuntimeError("the server did not start: " + line)
    url = m.group(1)
    # Ten chips measured again at a station that reads 2 % high.
    files = sorted(glob.glob(os.path.join(records, "*.json")))
    for path in files[20:40:2]:
        with open(path, encoding="utf-8") as f:
            rec = json.load(f)
        upload(at_station(rec, 1.0, "a"), "alpha")
        upload(at_station(rec, 1.02, "b"), "beta")
    chromium, driver = webdriver.find_browser()
    browser = webdriver.Browser(chromium, driver, ARTEFACTS)


def tearDownModule():
    if browser:
        browser.close()
    if server:
        server.terminate()
        try:
            server.wait(timeout=20)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()
        server.stdout.close()


def open_page(query="", anchor="#chips"):
    browser.get("about:blank")
    browser.log("browser")
    browser.get(url + "/" + query + anchor)
    browser.wait_for("return document.body && document.body.dataset.ready === '1'")


def rendered():
    return int(browser.run("return Number(document.body.dataset.rendered || 0)"))


def click_and_wait(css):
    before = rendered()
    browser.click(css)
    browser.wait_for("return Number(document.body.dataset.rendered || 0) > %d" % before)


def shot(name):
    with open(os.path.join(ARTEFACTS, name + ".png"), "wb") as f:
        f.write(browser.screenshot())


def chips_shown():
    return browser.run(ROWS + ".map(r => r.dataset.chip)")


def no_errors(test):
    errors = [e for e in browser.log("browser") if e["level"] == "SEVERE"]
    test.assertEqual(errors, [])


class ServedCampaign(unittest.TestCase):
    def test_pages_of_chips_from_the_server(self):
        open_page()
        first = api("/api/v1/chips?page=1")
        self.assertEqual(chips_shown(), [c["chip"] for c in first["chips"]])
        click_and_wait("#next")
        second = api("/api/v1/chips?page=2")
        self.assertEqual(chips_shown(), [c["chip"] for c in second["chips"]])
        self.assertIn("page 2 of 3", browser.run("return document.getElementById('page-info').textContent"))
        self.assertTrue(browser.run("return document.getElementById('prev').disabled === false"))
        shot("chips-page-2")
        no_errors(self)

    def test_sorting_by_a_column_both_ways(self):
        open_page()
        click_and_wait("th[data-sort='median_gain'] button")
        up = api("/api/v1/chips?sort=median_gain&order=asc")
        self.assertEqual(chips_shown(), [c["chip"] for c in up["chips"]])
        gains = browser.run(ROWS + ".map(r => parseFloat(r.cells[2].textContent))")
        self.assertEqual(gains, sorted(gains))
        click_and_wait("th[data-sort='median_gain'] button")
        gains = browser.run(ROWS + ".map(r => parseFloat(r.cells[2].textContent))")
        self.assertEqual(gains, sorted(gains, reverse=True))
        self.assertEqual(browser.run(
            "return document.querySelector(\"th[data-sort='median_gain']\").getAttribute('aria-sort')"),
            "descending")

    def test_filtering_by_verdict_and_name(self):
        open_page()
        before = rendered()
        browser.run("const s = document.getElementById('verdict'); s.value = 'FAIL';"
                    "s.dispatchEvent(new Event('change'))")
        browser.wait_for("return Number(document.body.dataset.rendered) > %d" % before)
        verdicts = browser.run(ROWS + ".map(r => r.cells[1].textContent)")
        self.assertTrue(verdicts)
        self.assertTrue(all(v.startswith("FAIL") for v in verdicts), verdicts)
        self.assertEqual(len(verdicts), min(50, api("/api/v1/chips?verdict=FAIL")["total"]))
        before = rendered()
        browser.run("const s = document.getElementById('search'); s.value = '101';"
                    "s.dispatchEvent(new Event('change'))")
        browser.wait_for("return Number(document.body.dataset.rendered) > %d" % before)
        expected = api("/api/v1/chips?verdict=FAIL&q=101")
        self.assertEqual(chips_shown(), [c["chip"] for c in expected["chips"]])

    def test_chip_page_with_error_bars_cut_lines_and_round_ticks(self):
        open_page()
        chip = chips_shown()[10]
        click_and_wait("#chips tbody tr:nth-child(11) a")
        self.assertEqual(browser.run("return document.getElementById('chip-name').textContent"), chip)
        got = browser.run("""const p = document.querySelector('#chip-page svg.plot');
            return {bars: p.querySelectorAll('line.errorbar').length,
                    cuts: p.querySelectorAll('line.cut').length,
                    points: p.querySelectorAll('circle.point').length,
                    labels: Array.from(p.querySelectorAll('text.label')).map(t => t.textContent),
                    ticks: Array.from(document.querySelectorAll('#chip-page text.tick')).map(t => t.textContent)}""")
        self.assertEqual(got["points"], 32)
        self.assertGreaterEqual(got["bars"], 32 * 3)
        self.assertEqual(got["cuts"], 2)
        self.assertEqual(got["labels"], ["channel", "gain [mV/fC]"])
        for t in got["ticks"]:
            # 1, 2 or 5 times a power of ten apart: never 1997, 2106, -0.53.
            self.assertRegex(t, r"^-?\d+(\.\d{1,2})?$")
        shot("chip-page")
        no_errors(self)

    def test_live_update_when_a_record_is_stored(self):
        open_page()
        browser.run("window.__sameDocument = true")
        count = browser.run("return document.getElementById('chip-count').textContent")
        with open(sorted(glob.glob(os.path.join(ARTEFACTS, "campaign", "records", "*.json")))[0],
                  encoding="utf-8") as f:
            rec = json.load(f)
        rec["chip"] = "LIVE-1"
        self.assertEqual(upload(rec, "alpha"), 201)
        browser.wait_for("return document.getElementById('live-runs').textContent.includes('LIVE-1')",
                         timeout=20)
        browser.wait_for("return document.getElementById('chip-count').textContent !== %s"
                         % json.dumps(count))
        self.assertTrue(browser.run("return window.__sameDocument === true"))
        self.assertIn("new run", browser.run("return document.getElementById('live').textContent"))

    def test_station_against_station(self):
        open_page(anchor="#stations")
        browser.wait_for("return !!document.getElementById('chip-ratio')")
        text = browser.run("return document.getElementById('chip-ratio').textContent")
        mean = float(text.split("±")[0])
        self.assertAlmostEqual(mean, 1.02, places=6)
        self.assertIn("10 chips measured at both",
                      browser.run("return document.getElementById('station-result').textContent"))
        self.assertEqual(browser.run("return document.querySelectorAll('#pairs tbody tr').length"), 10)
        shot("stations")
        open_page(anchor="#trends")
        self.assertGreaterEqual(browser.run("return document.querySelectorAll('#trends svg.plot').length"), 4)

    def test_distributions_never_hide_a_chip(self):
        open_page(anchor="#dist")
        for q in ("gain", "noise", "enc", "spread"):
            h = api("/api/v1/distributions/" + q)
            shown = browser.run(
                "const f = document.querySelector(\"figure[data-quantity='%s']\");"
                "return [f.querySelector('.underflow').textContent, f.querySelector('.overflow').textContent,"
                "Array.from(f.querySelectorAll('text.label')).map(t => t.textContent)]" % q)
            self.assertEqual(int(shown[0]), h["underflow"])
            self.assertEqual(int(shown[1]), h["overflow"])
            self.assertEqual(shown[2], ["%s [%s]" % (h["label"], h["unit"]), "chips per bin"])
            self.assertEqual(sum(h["counts"]) + h["underflow"] + h["overflow"], h["entries"])
        shot("distributions")

    def test_hostile_names_are_shown_as_text(self):
        open_page("?q=%3C")
        names = chips_shown()
        self.assertIn("<script>window.__pwned = 1</script>", names)
        self.assertIsNone(browser.run("return window.__pwned"))
        self.assertEqual(browser.run("return document.querySelectorAll('#main img, #main script').length"), 0)
        browser.run("location.hash = '#chip/' + encodeURIComponent(arguments[0])",
                    '<img src=x onerror="window.__pwned = 2">')
        browser.wait_for("return document.getElementById('chip-name') && "
                         "document.getElementById('chip-name').textContent.startsWith('<img')")
        self.assertIsNone(browser.run("return window.__pwned"))
        self.assertEqual(browser.run("return document.querySelectorAll('#main img').length"), 0)
        no_errors(self)


if __name__ == "__main__":
    if len(sys.argv) < 5:
        print(__doc__)
        sys.exit(2)
    os.makedirs(ARTEFACTS, exist_ok=True)
    unittest.main(argv=sys.argv[:1], verbosity=2)

#!/usr/bin/env python3
"""The dashboard of a generated campaign in Chromium headless: the time to
make the page with ampgain-campaign, its size, and in the browser (its own
Performance API) the first contentful paint, the page's script done, and a
sort of the chip table (the script's work, and click to the next frame).
Prints figures; asserts nothing.

usage: dashboard_browser_bench.py AMPGAIN_CAMPAIGN AMPGAIN_RECORDS_GEN
           [--chips N] [--runs R] [--repeat K] [--dir DIR]"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "dashboard", "tests", "browser"))
import webdriver  # noqa: E402


def main():
    p = argparse.ArgumentParser()
    p.add_argument("campaign")
    p.add_argument("records_gen")
    p.add_argument("--chips", type=int, default=1000)
    p.add_argument("--runs", type=int, default=2)
    p.add_argument("--repeat", type=int, default=5)
    p.add_argument("--dir")
    a = p.parse_args()
    found = webdriver.find_browser()
    if found is None:
        print("chromium or chromedriver is not installed")
        return 1
    work = a.dir or tempfile.mkdtemp(prefix="ampgain-dashboard-bench-")
    records = os.path.join(work, "records")
    shutil.rmtree(records, ignore_errors=True)
    subprocess.run([a.records_gen, records, "--chips", str(a.chips), "--runs", str(a.runs),
                    "--pages"], check=True)
    html = os.path.join(work, "dashboard.html")
    made = []
    for _ in range(a.repeat):
        t = time.perf_counter()
        subprocess.run([a.campaign, "dashboard", "--records", records, html], check=True)
        made.append(time.perf_counter() - t)
    size = os.path.getsize(html)

    browser = webdriver.Browser(*found, work)
    fcp, ready, sort_js, sort_frame, domc = [], [], [], [], []
    try:
        url = "file://" + os.path.abspath(html)
        for _ in range(a.repeat):
            browser.get("about:blank")
            browser.get(url)
            browser.wait_for("return document.body && document.body.dataset.ready === '1'")
            t = browser.run("""
                const paint = performance.getEntriesByName('first-contentful-paint')[0];
                const nav = performance.getEntriesByType('navigation')[0];
                const ready = performance.getEntriesByName('dashboard-ready')[0];
                return [paint ? paint.startTime : null, nav.domContentLoadedEventEnd,
                        ready.startTime];""")
            fcp.append(t[0])
            domc.append(t[1])
            ready.append(t[2])
            frame = browser.run_async("""
                const done = arguments[arguments.length - 1];
                const t0 = performance.now();
                document.querySelector('th[data-key=medianGain]').click();
                requestAnimationFrame(() => setTimeout(() => {
                    const m = performance.getEntriesByName('sort');
                    done([performance.now() - t0, m[m.length - 1].duration]);
                }, 0));""")
            sort_frame.append(frame[0])
            sort_js.append(frame[1])
    finally:
        browser.close()

    med = statistics.median
    print("campaign: %d chips x %d runs, median of %d" % (a.chips, a.runs, a.repeat))
    print("ampgain-campaign dashboard --records   %7.3f s    (goal < 2 s)" % med(made))
    print("page size                              %7.2f MB   (goal < 10 MB)" % (size / 1e6))
    print("first contentful paint                 %7.0f ms   (goal < 1 s)" % med(fcp))
    print("DOMContentLoaded                       %7.0f ms" % med(domc))
    print("page script done (interactive)         %7.0f ms" % med(ready))
    print("sort of the chip table: script         %7.1f ms" % med(sort_js))
    print("sort of the chip table: to next frame  %7.1f ms   (goal < 1 s)" % med(sort_frame))
    if not a.dir:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())

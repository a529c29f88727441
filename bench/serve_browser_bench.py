#!/usr/bin/env python3
"""The served campaign in Chromium headless: `ampgain-campaign serve DB`
started on loopback, the page opened K times; prints, from the browser's own
clock, the time from navigation to the first page of chips drawn (the page
interactive) and to the table re-sorted after a click on a column. Prints
figures beside the target; asserts nothing.

usage: serve_browser_bench.py AMPGAIN_CAMPAIGN DB [--repeat K]"""

import argparse
import os
import re
import statistics
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "dashboard", "tests", "browser"))
import webdriver  # noqa: E402


def main():
    p = argparse.ArgumentParser()
    p.add_argument("campaign")
    p.add_argument("db")
    p.add_argument("--repeat", type=int, default=5)
    a = p.parse_args()
    found = webdriver.find_browser()
    if found is None:
        print("chromium or chromedriver is not installed")
        return 1
    server = subprocess.Popen([a.campaign, "serve", a.db, "--listen", "127.0.0.1:0"],
                              stdout=subprocess.PIPE, text=True, start_new_session=True)
    browser = None
    try:
        m = re.search(r"serving (http://\S+)", server.stdout.readline())
        if not m:
            print("the server did not start")
            return 1
        url = m.group(1)
        log_dir = os.path.dirname(os.path.abspath(a.db))
        browser = webdriver.Browser(found[0], found[1], log_dir)
        ready, sort = [], []
        for _ in range(a.repeat):
            browser.get("about:blank")
            browser.get(url + "/#chips")
            browser.wait_for("return document.body && document.body.dataset.ready === '1'", 60)
            ready.append(float(browser.run("return document.body.dataset.readyAt")))
            sort.append(browser.run_async("""const done = arguments[arguments.length - 1];
                const before = Number(document.body.dataset.rendered);
                const t = performance.now();
                document.querySelector("th[data-sort='median_gain'] button").click();
                const wait = () => Number(document.body.dataset.rendered) > before
                    ? requestAnimationFrame(() => done(performance.now() - t)) : setTimeout(wait, 1);
                wait();"""))
        print("browser, %s: median of %d" % (a.db, a.repeat))
        print("  %-40s %8.0f ms   (target < 1000 ms)" % ("navigation to first page interactive",
                                                       statistics.median(ready)))
        print("  %-40s %8.0f ms" % ("click on a column to the sorted table", statistics.median(sort)))
    finally:
        if browser:
            browser.close()
        server.terminate()
        server.wait(timeout=20)
    return 0


if __name__ == "__main__":
    sys.exit(main())

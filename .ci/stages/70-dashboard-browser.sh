#!/usr/bin/env bash
# The dashboard in Debian's Chromium headless through chromedriver: the test
# starts both on loopback and stops them; the trap stops the driver's process
# group (the browser with it) should the test itself be killed. Here the test
# must run: a missing browser fails the stage instead of skipping.
set -euo pipefail
build=build
artefacts="$build/dashboard-browser"
cmake -S . -B "$build" >/dev/null
cmake --build "$build" -j "${CI_JOBS:-2}" --target ampgain-campaign ampgain-records-gen

stop_browser() {
    if [[ -f "$artefacts/chromedriver.pgid" ]]; then
        kill -TERM -- "-$(cat "$artefacts/chromedriver.pgid")" 2>/dev/null || true
        rm -f "$artefacts/chromedriver.pgid"
    fi
}
trap stop_browser EXIT

AMPGAIN_REQUIRE_BROWSER=1 ctest --test-dir "$build" -L browser --output-on-failure
echo "screenshots: $artefacts/*.png"

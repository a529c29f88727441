#!/usr/bin/env bash
# The README's test command, warnings as errors (the default of the build):
# the packages are in place already, so setup.sh only checks them, builds and
# runs every test, the PostgreSQL ones against the server the tests start.
set -euo pipefail
AMPGAIN_JOBS="${CI_JOBS:-2}" ./setup.sh test

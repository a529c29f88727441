#!/usr/bin/env bash
# usage: run_notebook.sh PYTHON RECORDS_GEN CAMPAIGN NOTEBOOK WORKDIR
# Executes NOTEBOOK with `jupyter nbconvert --execute` on a generated campaign
# of 40 chips (two runs each) in WORKDIR: an error in any cell fails. The
# executed copy is kept in WORKDIR.
set -euo pipefail
python="$1"
records_gen="$2"
campaign="$3"
notebook="$4"
work="$5"

rm -rf "${work}"
mkdir -p "${work}"
"${records_gen}" "${work}/records" --chips 40 --runs 2 >/dev/null
"${campaign}" ingest "${work}/qa.db" "${work}/records" >/dev/null
# Jupyter's, IPython's and matplotlib's own files in the scratch folder, not
# in the home directory.
AMPGAIN_CAMPAIGN_DB="${work}/qa.db" JUPYTER_RUNTIME_DIR="${work}/jupyter" \
    JUPYTER_CONFIG_DIR="${work}/jupyter" IPYTHONDIR="${work}/ipython" \
    MPLCONFIGDIR="${work}/matplotlib" PYDEVD_DISABLE_FILE_VALIDATION=1 \
    "${python}" -m jupyter nbconvert --to notebook --execute --ExecutePreprocessor.timeout=300 \
    --output-dir "${work}" "${notebook}"

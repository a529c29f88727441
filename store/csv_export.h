#pragma once
// The campaign as tidy CSV tables that pandas.read_csv loads as they are:
// runs.csv (one row per run), channels.csv (one per run and channel) and
// failed_runs.csv. Empty cells are missing values; lists are joined by ';'.

#include <string>

#include "store/store.h"

namespace ampgain::store {

// Writes the three tables into `dir` (which must exist), each through a
// temporary file.
Result<void> export_csv(Store& store, const std::string& dir);

// One CSV cell: quoted when it holds a comma, a quote, a line break or
// leading or trailing blanks.
std::string csv_cell(const std::string& text);

}  // namespace ampgain::store

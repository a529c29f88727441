#pragma once
// calibrate's core, shared with watch: runs through ampgain-report on all
// cores, each record stored as its run ends, with its metadata, and the
// stored measurements of the runs' chips judged against the cuts given.

#include <CLI/CLI.hpp>
#include <optional>
#include <string>
#include <vector>

#include "acceptance/limits.h"
#include "base/result.h"
#include "store/stand_records.h"
#include "store/store.h"

namespace ampgain::campaign {

struct RunLine {
    int number = 0;  // in the run list
    std::string chip, tag, adc;
    std::string json;  // the record ampgain-report writes for it
    double bytes = 0;
    std::string identity;   // chip, tag, ADC file, size and time, as a stored run gives them
    std::string reference;  // the record this run is compared with, "" none
};

// The run of `adc` as chip and tag calibrate it.
RunLine run_line(int number, const std::string& chip, const std::string& tag,
                 const std::string& adc);

struct CalibrateOptions {
    std::string db, runList;
    unsigned jobs = 0;
    bool again = false;
    std::string pdf = "failing";
    std::string limits, reference, png;
    bool referencePrevious = false, referenceAnyChip = false;
    std::vector<std::string> reportOptions;  // passed on to ampgain-report as they are
    std::vector<std::string> meta;           // KEY=VALUE
    bool quiet = false;                      // no progress lines
    // Set by prepare_calibration:
    store::Metadata given;
    acceptance::Limits cuts;
    std::string report;  // the ampgain-report program; "" this program's own copy of it
};

// The options of calibrate and watch beside DB and the runs.
void add_calibration_options(CLI::App* sub, CalibrateOptions& o);

// Checks the options, reads the cuts and finds ampgain-report; fails with why
// not and the exit status (a usage error, or ampgain-report not found).
Result<void> prepare_calibration(CalibrateOptions& o);

struct CalibrateOutcome {
    int stored = 0, already = 0, failed = 0;
    int judged = 0;                     // stored measurements judged against the cuts
    std::vector<std::string> messages;  // quiet: why runs failed
    // Why the store stopped the runs (the message only: the caller words it),
    // or the files that could not be made (kExitFiles).
    std::optional<Error> storeError, fileError;
};

CalibrateOutcome calibrate_runs(const CalibrateOptions& o, store::Store& s,
                                std::vector<RunLine> lines);

}  // namespace ampgain::campaign

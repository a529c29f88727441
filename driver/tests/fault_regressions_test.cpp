// Hostile inputs and every input a fuzzer found to break the calibration,
// kept in driver/tests/regressions/ and replayed in both configurations: in memory
// and through ampgain.exe, each must give a well-formed gain log, the same
// from both.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "driver/calibration.h"
#include "tests/support/log_checks.h"
#include "tests/support/process.h"

namespace ampgain {
namespace {

using namespace ampgain::test;

// Replays a folder of stored inputs along two paths and compares the resulting logs byte for byte.
// The in-memory calibration supplies both the expected log and the expected exit status for the
// executable, so a new input needs no expectation of its own.
std::vector<fs::path> regression_inputs() {
    std::vector<fs::path> inputs;
    for (const auto& entry : fs::directory_iterator(AMPGAIN_REGRESSION_DIR)) {
        if (entry.is_regular_file() && entry.path().extension() != ".md") {
            inputs.push_back(entry.path());
        }
    }
    // A directory iterator gives no fixed order; sorting keeps the replay order the same between
    // runs.
    std::sort(inputs.begin(), inputs.end());
    return inputs;
}

TEST(Regressions, EveryInputGivesTheSameWellFormedLogInMemoryAndThroughTheTool) {
    const std::vector<fs::path> inputs = regression_inputs();
    // With an empty folder the loop below would check nothing and the test would pass.
    ASSERT_FALSE(inputs.empty());
    for (const fs::path& input : inputs) {
        const std::string bytes = read_file(input);
        for (const int idetConfig : {kTpc, kOxel}) {
            const char* tag = idetConfig == kOxel ? "4mV" : "20mV";
            SCOPED_TRACE(input.filename().string() + " as " + detector_config(idetConfig).label);

            const auto cal = calibrate_bytes(bytes, idetConfig);
            const std::string log = format_gain_log(cal->fits);
            EXPECT_EQ(gain_log_problem(log), "") << log;

            // A fresh directory for each input and configuration, so a log left by an earlier
            // round cannot be taken for this one.
            TempDir dir;
            write_file(dir.path() / "adc.txt", bytes);
            const ProcessResult r = run_process({{AMPGAIN_EXE, "7", tag, "adc.txt"},
                                                 dir.path(),
                                                 {},
                                                 dir.path() / "stdout",
                                                 dir.path() / "stderr"});
            EXPECT_EQ(r.signal, 0);
            // A reading that stopped early ends with status 1, yet its log is still written and
            // compared below.
            EXPECT_EQ(r.status, cal->read.stop == ReadStop::EndOfInput ? 0 : 1) << r.err;
            EXPECT_EQ(read_file(dir.path() / (std::string("gain_korvo7_") + tag + ".log")), log);
        }
    }
}

}  // namespace
}  // namespace ampgain

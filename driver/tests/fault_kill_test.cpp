// ampgain.exe killed with SIGKILL: whenever it dies, the log under its final
// name is the earlier one, unchanged, or the complete new one, never partial.
#include <gtest/gtest.h>
#include <string.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/faults.h"
#include "tests/support/log_checks.h"
#include "tests/support/process.h"
#include "tools/adc_gen.h"

namespace ampgain {
namespace {

using namespace ampgain::test;
using Clock = std::chrono::steady_clock;

constexpr const char* kLogName = "gain_korvo7_20mV.log";

struct KillScene {
    TempDir dir;
    fs::path work = dir.path() / "work";
    fs::path log = work / kLogName;
    ProcessLaunch launch{{AMPGAIN_EXE, "7", "20mV", "adc.txt"},
                         work,
                         {},
                         dir.path() / "stdout",
                         dir.path() / "stderr"};
    std::string complete;  // the log of an uninterrupted run

    explicit KillScene(const GenOptions& opt) {
        fs::create_directory(work);
        std::FILE* f = std::fopen((work / "adc.txt").c_str(), "wb");
        if (f == nullptr) throw std::runtime_error("cannot create the ADC file");
        const bool written = generate_run(opt, f);
        if (std::fclose(f) != 0 || !written) throw std::runtime_error("cannot write the ADC file");
    }

    // Runs the tool to its end; returns how long it took.
    Clock::duration run_complete() {
        const auto start = Clock::now();
        const ProcessResult r = run_process(launch);
        const auto took = Clock::now() - start;
        EXPECT_EQ(r.status, 0) << r.err;
        complete = read_file(log);
        EXPECT_EQ(gain_log_problem(complete), "");
        EXPECT_EQ(gain_log_records(complete), kNChan);
        return took;
    }

    ProcessResult kill_and_wait(pid_t pid) {
        ::kill(pid, SIGKILL);
        return wait_process(pid, launch);
    }

    // A killed run has no chance to remove its temporary file; the next run
    // starts clean.
    std::vector<std::string> remove_temp_files() {
        std::vector<std::string> found = leftover_temp_files(work);
        for (const std::string& f : found)
            fs::remove(f);
        return found;
    }
};

bool wait_for(const std::function<bool()>& condition) {
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (!condition()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST(KillTest, LogIsTheEarlierOrTheCompleteOneWheneverTheToolDies) {
    GenOptions opt;
    opt.seed = 21;
    opt.minBytes = std::uint64_t{160} << 20;
    KillScene s(opt);
    const auto duration = s.run_complete();
    ASSERT_FALSE(HasFailure());

    int earlier = 0;
    int killed = 0;
    for (const double fraction : {0.0, 0.02, 0.1, 0.3, 0.5, 0.7, 0.9, 0.97, 1.0, 1.03, 1.1}) {
        SCOPED_TRACE("killed at " + std::to_string(fraction) + " of a run");
        write_file(s.log, kEarlierLog);
        const pid_t pid = start_process(s.launch);
        std::this_thread::sleep_for(
            std::chrono::duration_cast<Clock::duration>(duration * fraction));
        killed += s.kill_and_wait(pid).signal == SIGKILL;
        const std::string log = read_file(s.log);
        EXPECT_TRUE(log == kEarlierLog || log == s.complete) << log;
        earlier += log == kEarlierLog;
        EXPECT_LE(s.remove_temp_files().size(), 1u);
    }
    EXPECT_GE(earlier, 1);
    RecordProperty("killed_before_the_end", killed);
    RecordProperty("left_the_earlier_log", earlier);
}

// The temporary file exists from before the reading; the preloaded library
// slows its writes and its flush down, so that the signal lands inside them.
// SIGKILL leaves the file behind; SIGINT, SIGTERM and SIGHUP (a user's ^C, a
// batch system's stop, a closed terminal) remove it and end the tool as the
// signal would. The earlier log stays in every case.
TEST(KillTest, SignalsWhileTheTemporaryFileExists) {
    GenOptions opt;
    opt.seed = 22;
    opt.frames = 4;
    KillScene s(opt);
    s.run_complete();
    ASSERT_FALSE(HasFailure());
    s.launch.env = with_fault_library({"AMPGAIN_FAULT_DELAY_MS=400"});

    for (const int sig : {SIGKILL, SIGINT, SIGTERM, SIGHUP}) {
        for (const bool flushing : {false, true}) {
            SCOPED_TRACE(std::string(strsignal(sig)) + (flushing ? " while flushing" : " at once"));
            write_file(s.log, kEarlierLog);
            const pid_t pid = start_process(s.launch);
            const std::size_t size = flushing ? s.complete.size() : 0;
            const bool reached = wait_for([&s, size] {
                const std::vector<std::string> temps = leftover_temp_files(s.work);
                std::error_code ec;
                return temps.size() == 1 && fs::file_size(temps[0], ec) == size && !ec;
            });
            ::kill(pid, sig);
            const ProcessResult r = wait_process(pid, s.launch);
            ASSERT_TRUE(reached);
            EXPECT_EQ(r.signal, sig);
            EXPECT_EQ(read_file(s.log), kEarlierLog);
            EXPECT_EQ(s.remove_temp_files().size(), sig == SIGKILL ? 1u : 0u);
        }
    }

    write_file(s.log, kEarlierLog);
    const ProcessResult r = run_process(s.launch);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(s.log), s.complete);
    EXPECT_EQ(leftover_temp_files(s.work), std::vector<std::string>{});
}

// A signal ignored when the tool starts (nohup's SIGHUP) stays ignored: the
// handler is not put over it, and the run completes.
TEST(KillTest, ASignalIgnoredAtTheStartStaysIgnored) {
    if (::access("/usr/bin/nohup", X_OK) != 0) GTEST_SKIP() << "no nohup";
    GenOptions opt;
    opt.seed = 22;
    opt.frames = 4;
    KillScene s(opt);
    s.run_complete();
    ASSERT_FALSE(HasFailure());
    s.launch.env = with_fault_library({"AMPGAIN_FAULT_DELAY_MS=400"});
    s.launch.argv.insert(s.launch.argv.begin(), "/usr/bin/nohup");
    write_file(s.log, kEarlierLog);
    const pid_t pid = start_process(s.launch);
    const bool reached = wait_for([&s] { return leftover_temp_files(s.work).size() == 1; });
    ::kill(pid, SIGHUP);
    const ProcessResult r = wait_process(pid, s.launch);
    ASSERT_TRUE(reached);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(s.log), s.complete);
    EXPECT_EQ(leftover_temp_files(s.work), std::vector<std::string>{});
}

}  // namespace
}  // namespace ampgain

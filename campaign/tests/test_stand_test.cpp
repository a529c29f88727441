// A test stand's day, end to end: a fake DAQ writes runs slowly into a
// watched folder with sidecar metadata, the daemon calibrates them as they
// complete (and what landed while it was stopped once restarted), they are
// judged against one cuts file, then against a tighter one with the ADC files
// gone, a failing chip is accepted by a disposition, and the chip table loads
// in pandas with the expected verdicts, dispositions and stations.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "campaign/stand.h"
#include "store/store.h"
#include "store/store_internal.h"
#include "store/tests/store_testing.h"
#include "store/tests/test_databases.h"
#include "tests/support/result.h"

#if defined(AMPGAIN_REPORT_EXE)

namespace ampgain::campaign {
namespace {

namespace fs = std::filesystem;
using store::Backend;
using store::testing::Ran;

// Runs one ampgain-campaign command to its end with `cwd` as working directory, so relative names
// in `args`, such as a cuts file, resolve inside the scratch folder. Entries of `env` have the
// form NAME=value.
Ran campaign(const std::vector<std::string>& args, const fs::path& cwd,
             const std::vector<std::string>& env = {}) {
    std::vector<std::string> all = {AMPGAIN_CAMPAIGN_EXE};
    all.insert(all.end(), args.begin(), args.end());
    return store::testing::run(all, cwd, env);
}

// ampgain-campaign watch in the background, its output into `log`.
pid_t start_watch(const std::vector<std::string>& args, const fs::path& cwd, const fs::path& log) {
    // The child must never return into the test: it either becomes the daemon or leaves through
    // _exit, so no test cleanup runs twice.
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Append mode matters: the daemon is started twice on one log, and the test counts lines
        // from both starts.
        if (!std::freopen(log.c_str(), "a", stdout) || !std::freopen(log.c_str(), "a", stderr) ||
            ::chdir(cwd.c_str()) != 0)
            ::_exit(126);
        ::setenv("AMPGAIN_REPORT_EXE", AMPGAIN_REPORT_EXE, 1);
        // execv takes non-const pointers but does not change the strings. They stay valid because
        // the child has its own copy of `args` until the exec replaces it.
        std::vector<char*> argv = {const_cast<char*>(AMPGAIN_CAMPAIGN_EXE),
                                   const_cast<char*>("watch")};
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        // execv finds the end of the arguments by this null pointer.
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

// Blocks until the daemon is gone, with no time limit: a SIGTERM that arrives while a run is
// calibrated takes effect only when that run is finished. Returns the exit code, or -1 if a signal
// ended the process.
int stop(pid_t pid) {
    ::kill(pid, SIGTERM);
    int ws = 0;
    ::waitpid(pid, &ws, 0);
    // -1 is also what a SIGTERM sent before the daemon has installed its handler would give, so
    // callers first wait for a stored run.
    return WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
}

// Reads over its own connection while the daemon may be writing. A database that cannot be opened
// or queried counts as 0 runs, which lets the caller poll before the daemon has created anything.
std::int64_t count_runs(const std::string& db) {
    std::string error;
    store::StoreOptions ro;
    ro.readOnly = true;
    auto s = test::value_or(store::Store::open(db, ro), error);
    if (!s) return 0;
    const store::SqlResult r = store::connection_of(*s).execute("SELECT count(*) FROM runs");
    // count(*) without grouping gives exactly one row with one integer, so both at(0) calls have
    // something to find.
    return r.ok() ? std::get<std::int64_t>(r->rows.at(0).at(0)) : 0;
}

// Returns true as soon as at least `n` runs are stored, false after 60 seconds. More than `n` also
// passes, so a test for duplicates has to compare the exact count afterwards.
bool wait_for_runs(const std::string& db, std::int64_t n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        if (count_runs(db) >= n) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// The DAQ: the sidecar first, then the run in four pieces with pauses longer
// than the watcher's settle time, closing the file only at the end.
void daq_writes(const fs::path& staged, const fs::path& target, const std::string& sidecar) {
    std::string sidecarPath = target.string();
    sidecarPath.append(".meta.toml");
    // The sidecar has to be there before the run is complete, since its metadata is read when the
    // run is calibrated. The watcher ignores the sidecar itself, as its name does not end in
    // _adc.txt.
    store::testing::spit(sidecarPath, sidecar);
    const std::string bytes = store::testing::slurp(staged);
    std::ofstream out(target, std::ios::binary);
    // The + 1 keeps it to at most four pieces and the step above zero: 10 bytes go out as 3, 3, 3
    // and 1, while a plain 10 / 4 would need five pieces, and a file under 4 bytes would never
    // advance.
    const std::size_t piece = bytes.size() / 4 + 1;
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        out.write(bytes.data() + at,
                  static_cast<std::streamsize>(std::min(piece, bytes.size() - at)));
        // Without the flush a piece could stay in the stream's buffer, and the watcher would not
        // see the file grow.
        out.flush();
        // The pause also follows the last piece, so the whole file lies unchanged for longer than
        // the settle time while still open. Only the close when `out` goes out of scope completes
        // it.
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
    }
}

// Overlapping matches count too, because the search resumes one character after the last hit.
std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// Gives each backend's run of the test its own scratch folder and database.
class TestStandDay : public ::testing::TestWithParam<Backend> {
  protected:
    void SetUp() override {
        dir_ = store::testing::scratch_dir();
        db_ = std::make_unique<store::testing::TestDatabase>(GetParam(), dir_);
        // A skip here keeps the test body from running, but TearDown still runs and removes the
        // folder.
        if (db_->skip) GTEST_SKIP() << "no PostgreSQL server: set AMPGAIN_TEST_POSTGRES";
    }
    void TearDown() override {
        // The database was set up with this folder, so it is released before the folder is
        // deleted.
        db_.reset();
        fs::remove_all(dir_);
    }
    fs::path dir_;
    std::unique_ptr<store::testing::TestDatabase> db_;
};

TEST_P(TestStandDay, RunsLandAreJudgedRejudgedAndDisposed) {
    if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no python3";
    const std::string db = db_->location();
    // The runs go one level below the watched folder, so the daemon must also pick them up from
    // subfolders.
    const fs::path daq = dir_ / "daq" / "20260105";
    // Runs are generated outside the watched folder; otherwise the daemon would see them before
    // the slow write.
    const fs::path staging = dir_ / "staging";
    fs::create_directories(daq);
    fs::create_directories(staging);
    // 100 and 101 pass the campaign's cuts; 101's median gain is below the
    // tighter ones; channel 5 of 102 fails both.
    std::string gains102;
    // Builds 32 comma-separated gains, 9.0 everywhere but 4.0 at index 5. One low value leaves the
    // median at 9.0, so chip 102 fails by its channel and not by its median.
    for (int c = 0; c < 32; ++c) {
        if (c) gains102 += ',';
        gains102 += c == 5 ? "4.0" : "9.0";
    }
    const struct {
        const char* chip;
        std::vector<std::string> gen;
        const char* sidecar;
    } runs[] = {
        {"100", {"--gain", "9.0"}, "station = \"stand-A\"\ntemperature_c = 21.5\nlot = \"L7\"\n"},
        {"101", {"--gain", "8.0"}, "station = \"stand-A\"\ntemperature_c = 22\nwafer = \"W3\"\n"},
        {"102", {"--gains", gains102}, "station = \"stand-B\"\nremark = \"after cooling\"\n"},
    };
    std::vector<fs::path> adc;
    for (const auto& r : runs) {
        std::string name = "101500_korvo";
        name.append(r.chip).append("_20mV_calib_adc.txt");
        // The chip number doubles as the seed, so the three runs differ in more than their gains.
        std::vector<std::string> gen = {AMPGAIN_GEN_EXE, "--seed", r.chip, "--frames", "10"};
        gen.insert(gen.end(), r.gen.begin(), r.gen.end());
        gen.push_back((staging / name).string());
        ASSERT_EQ(store::testing::run(gen, dir_).status, 0);
        // `adc` holds the final paths in the watched folder, in the order of `runs`; the files
        // themselves are still in staging under the same names.
        adc.push_back(daq / name);
    }
    const std::string loose = store::testing::slurp(AMPGAIN_LIMITS_FILE);
    // Only the lower bound moves, from 7.5 to 8.5. A gain of 8.0 lies between the two, so chip 101
    // passes the first file and fails the second, while 9.0 passes both.
    const std::string tight = std::regex_replace(
        loose, std::regex("median_gain_mv_per_fc = \\[7\\.5,"), "median_gain_mv_per_fc = [8.5,");
    // regex_replace returns its input unchanged when nothing matches, so this catches a limits
    // file whose bound is written differently.
    ASSERT_NE(tight, loose);
    store::testing::spit(dir_ / "cuts" / "campaign-v1.toml", loose);
    store::testing::spit(dir_ / "cuts" / "campaign-v2.toml", tight);

    // The settle time of 0.3 s must stay below the 400 ms pauses of daq_writes, or the writes
    // would no longer test that an open file is left alone.
    const std::vector<std::string> watch = {"daq",         db,
                                            "--settle",    "0.3",
                                            "--limits",    "cuts/campaign-v1.toml",
                                            "--meta",      "operator=night shift",
                                            "--pdf",       "never",
                                            "--dashboard", "live.html"};
    const fs::path log = dir_ / "watch.log";
    pid_t w = start_watch(watch, dir_, log);
    for (int i = 0; i < 2; ++i)
        daq_writes(staging / adc[static_cast<std::size_t>(i)].filename(),
                   adc[static_cast<std::size_t>(i)], runs[i].sidecar);
    // A stopping daemon finishes the run in hand but leaves other candidates, so both runs must be
    // stored before the signal is sent.
    ASSERT_TRUE(wait_for_runs(db, 2)) << store::testing::slurp(log);
    EXPECT_EQ(stop(w), 0) << store::testing::slurp(log);
    // Lands while the daemon is down; picked up when it is back, the others
    // not calibrated again.
    daq_writes(staging / adc[2].filename(), adc[2], runs[2].sidecar);
    w = start_watch(watch, dir_, log);
    ASSERT_TRUE(wait_for_runs(db, 3)) << store::testing::slurp(log);
    // Several settle times and polling ticks pass here, enough for a daemon that wrongly took up
    // the first two runs again to show it in the counts below.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(stop(w), 0);
    const std::string logged = store::testing::slurp(log);
    EXPECT_EQ(count_runs(db), 3) << logged;
    // A skipped run is logged as ": already stored", which does not contain ": stored", so only
    // new calibrations are counted.
    EXPECT_EQ(occurrences(logged, ": stored"), 3u) << logged;
    // One for each clean stop; "stopped on an error" would not match because of the newline.
    EXPECT_EQ(occurrences(logged, "stopped\n"), 2u) << logged;
    EXPECT_NE(logged.find("102 20mV_calib daq/20260105/101500_korvo102_20mV_calib_adc.txt: "
                          "stored, FAIL"),
              std::string::npos)
        << logged;

    const Ran first = campaign({"status", db}, dir_);
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_NE(first.out.find("3 chips: 2 PASS, 1 FAIL"), std::string::npos) << first.out;

    // Tighter cuts, judged from the database alone.
    for (const fs::path& a : adc)
        fs::remove(a);
    // The JSON records beside the ADC files go too, so the new judgement can draw on neither.
    for (const auto& f : fs::directory_iterator(daq))
        if (f.path().extension() == ".json") fs::remove(f.path());
    const Ran judged = campaign({"judge", db, "--limits", "cuts/campaign-v2.toml"}, dir_);
    EXPECT_EQ(judged.status, 0) << judged.err;
    // rfind with position 0 matches only at the start of the output, which leaves the text after
    // it open.
    EXPECT_EQ(judged.out.rfind("3 judged against ", 0), 0u) << judged.out;
    const Ran accepted = campaign({"disposition", db, "102", "accept", "--reason",
                                   "channel 5 unbonded, not used by the module", "--by", "QA lead"},
                                  dir_);
    EXPECT_EQ(accepted.status, 0) << accepted.err;
    // Accepting a chip does not rewrite its verdict: it stays FAIL with the disposition beside it.
    EXPECT_EQ(accepted.out, "102: accept (verdict FAIL) by QA lead\n");

    // The page the daemon kept, and the page of the day's end: verdicts of the
    // latest judgements, the disposition and the stations beside them.
    EXPECT_NE(store::testing::slurp(dir_ / "live.html").find("station=stand-B"), std::string::npos);
    ASSERT_EQ(campaign({"dashboard", db, "day.html"}, dir_).status, 0);
    const std::string page = store::testing::slurp(dir_ / "day.html");
    EXPECT_NE(page.find("accept (QA lead: channel 5 unbonded, not used by the module)"),
              std::string::npos);
    // This reason can only come from the second judgement: chip 101's 8.0 is below 8.5 but was
    // above 7.5, and the other medians are near 9.0.
    EXPECT_NE(page.find("median gain low"), std::string::npos);

    // Chip 101 is the one whose verdict changed, so its history must show both judgements, the
    // older one not overwritten.
    const Ran history = campaign({"history", db, "101"}, dir_);
    EXPECT_EQ(history.status, 0) << history.err;
    for (const auto& [judgement, cuts] :
         {std::pair{"by calibrate: 20mV_calib PASS, cuts ", "campaign-v1.toml"},
          std::pair{"by judge: 20mV_calib FAIL, cuts ", "campaign-v2.toml"}}) {
        std::string line = judgement;
        // The cuts were given as relative paths, but the history names them with their full path.
        line.append((dir_ / "cuts" / cuts).string());
        EXPECT_NE(history.out.find(line), std::string::npos) << history.out;
    }

    const Ran csv = campaign({"status", db, "--format", "csv"}, dir_);
    ASSERT_EQ(csv.status, 0) << csv.err;
    store::testing::spit(dir_ / "status.csv", csv.out);
    // The exported chip table must say the same as the status table, so the script runs the same
    // checks on both.
    ASSERT_EQ(campaign({"export", db, "--csv", "tables"}, dir_).status, 0);
    // Chips are read as text because pandas would turn "100" into a number. The same holds for
    // bad_channels, where the empty cells of the passing chips would make 5 into 5.0.
    store::testing::spit(dir_ / "check.py", R"(
import json, subprocess, sys
import pandas as pd
for path in ("status.csv", "tables/chips.csv"):
    chips = pd.read_csv(path, dtype={"chip": str, "bad_channels": str}).set_index("chip")
    assert chips["verdict"].to_dict() == {"100": "PASS", "101": "FAIL", "102": "FAIL"}, chips["verdict"]
    assert chips["disposition"].fillna("").to_dict() == {"100": "", "101": "", "102": "accept"}
    assert chips["station"].to_dict() == {"100": "stand-A", "101": "stand-A", "102": "stand-B"}
    assert set(chips["operator"]) == {"night shift"}
    assert chips["temperature_c"].dtype == "float64" and chips.loc["100", "temperature_c"] == 21.5
    assert chips.loc["102", "meta_remark"] == "after cooling"
    assert chips["cuts_path"].str.endswith("campaign-v2.toml").all()
    assert chips["cuts_hash"].nunique() == 1 and chips["judged_by"].eq("judge").all()
    assert chips.loc["102", "bad_channels"] == "5", chips.loc["102", "bad_channels"]
    assert chips.loc["102", "bad_channel_reasons"].startswith("5: gain low")
    assert abs(chips.loc["101", "median_gain_mv_per_fc"] - 8.0) < 0.2
judgements = pd.read_csv("tables/judgements.csv", dtype={"chip": str})
assert list(judgements["judged_by"]) == ["calibrate"] * 3 + ["judge"] * 3, judgements
assert judgements.groupby("chip")["verdict"].apply(list).to_dict() == {
    "100": ["PASS", "PASS"], "101": ["PASS", "FAIL"], "102": ["FAIL", "FAIL"]}
assert judgements["cuts_path"].str.endswith("campaign-v1.toml").sum() == 3
dispositions = pd.read_csv("tables/dispositions.csv", dtype={"chip": str})
assert list(dispositions["chip"]) == ["102"] and dispositions.loc[0, "verdict"] == "FAIL"
meta = pd.read_csv("tables/run_metadata.csv")
assert len(meta[meta.key == "station"]) == 3 and len(meta[meta.key == "operator"]) == 3
rows = json.loads(sys.stdin.read())
assert [r["verdict"] for r in rows] == ["PASS", "FAIL", "FAIL"]
assert rows[2]["bad_channels"][0]["channel"] == 5 and rows[2]["metadata"]["station"] == "stand-B"
print("ok")
)");
    const Ran js = campaign({"status", db, "--format", "json"}, dir_);
    ASSERT_EQ(js.status, 0) << js.err;
    store::testing::spit(dir_ / "status.json", js.out);
    // The shell is there for the redirection: the script reads the JSON status from its standard
    // input.
    const Ran p =
        store::testing::run({"/bin/sh", "-c", "/usr/bin/python3 check.py < status.json"}, dir_);
    // Checked only here, so without pandas the checks above have still run and their failures
    // still count.
    if (p.err.find("No module named 'pandas'") != std::string::npos) GTEST_SKIP() << "no pandas";
    EXPECT_EQ(p.status, 0) << p.err << csv.out;
    // "ok" is printed after the last assertion, so it shows that the script got to its end.
    EXPECT_EQ(p.out, "ok\n");
}

INSTANTIATE_TEST_SUITE_P(Backends, TestStandDay,
                         ::testing::Values(Backend::SQLite, Backend::PostgreSQL),
                         store::testing::backend_name);

// A short generated run of chip 7 at `adc`.
bool generate_run(const fs::path& dir, const fs::path& adc) {
    return store::testing::run({AMPGAIN_GEN_EXE, "--seed", "1", "--frames", "10", adc.string()},
                               dir)
               .status == 0;
}

// A stored run is skipped only while its ADC file is the one calibrated:
// other content of the same size and time is calibrated again, and new cuts
// judge the stored run without calibrating it.
TEST(CalibrateSkip, OnlyAnUnchangedFileAndNewCutsNeedNoAgain) {
    const fs::path dir = store::testing::scratch_dir();
    const fs::path adc = dir / "101500_korvo7_20mV_calib_adc.txt";
    ASSERT_TRUE(generate_run(dir, adc));
    // One run per line: chip, tag and ADC path.
    store::testing::spit(dir / "runs.txt", "7 20mV_calib " + adc.string() + "\n");
    const std::vector<std::string> env = {"AMPGAIN_REPORT_EXE=" AMPGAIN_REPORT_EXE};
    const std::vector<std::string> calibrate = {"calibrate", "c.db", "runs.txt", "--pdf", "never"};
    ASSERT_EQ(campaign(calibrate, dir, env).status, 0);
    // Shows that an unchanged file is skipped; without this, the recalibration below would prove
    // nothing about the content.
    EXPECT_NE(campaign(calibrate, dir, env).out.find("1 runs: 0 stored, 1 already stored"),
              std::string::npos);

    // One digit changed, the size and time as before.
    struct stat before {};
    ASSERT_EQ(::stat(adc.c_str(), &before), 0);
    std::string bytes = store::testing::slurp(adc);
    // Starts halfway through the file to land among the data, and leaves out 0 so that the
    // replacement below is always another nonzero digit.
    const std::size_t digit = bytes.find_first_of("123456789", bytes.size() / 2);
    ASSERT_NE(digit, std::string::npos);
    // 3 becomes 4 and 9 becomes 8, still one character, so the file size stays the same.
    bytes[digit] = bytes[digit] == '9' ? '8' : static_cast<char>(bytes[digit] + 1);
    store::testing::spit(adc, bytes);
    // utimensat expects the access time first, then the modification time. With both restored,
    // only the content tells the files apart.
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, adc.c_str(), times, 0), 0);
    const Ran changed = campaign(calibrate, dir, env);
    EXPECT_NE(changed.out.find("1 runs: 1 stored, 0 already stored"), std::string::npos)
        << changed.out << changed.err;

    // The extra newline changes the bytes of the cuts file but none of its limits.
    store::testing::spit(dir / "cuts.toml", store::testing::slurp(AMPGAIN_LIMITS_FILE) + "\n");
    std::vector<std::string> withCuts = calibrate;
    withCuts.insert(withCuts.end(), {"--limits", "cuts.toml"});
    const Ran judged = campaign(withCuts, dir, env);
    EXPECT_EQ(judged.status, 0) << judged.err;
    EXPECT_NE(judged.out.find("1 runs: 0 stored, 1 already stored, 0 failed\n1 measurements "
                              "judged against " +
                              (dir / "cuts.toml").string()),
              std::string::npos)
        << judged.out;
    // The whole output is compared, so a second judgement against the same cuts would show up as
    // an extra line.
    EXPECT_EQ(campaign(withCuts, dir, env).out, "1 runs: 0 stored, 1 already stored, 0 failed\n");
    fs::remove_all(dir);
}

// With cuts, a listed chip whose only run failed is one failed run, as
// without them, not a chip missing from the database; the others are judged.
TEST(CalibrateWithCuts, AChipWhoseOnlyRunFailedCountsAsAFailedRun) {
    const fs::path dir = store::testing::scratch_dir();
    const fs::path adc = dir / "101500_korvo7_20mV_calib_adc.txt";
    ASSERT_TRUE(generate_run(dir, adc));
    // The file named for chip 8 is never created, so its run fails each time.
    store::testing::spit(dir / "runs.txt", "7 20mV_calib " + adc.string() + "\n8 20mV_calib " +
                                               (dir / "missing_adc.txt").string() + "\n");
    store::testing::spit(dir / "cuts.toml", store::testing::slurp(AMPGAIN_LIMITS_FILE) + "\n");
    // The order matters because both passes share c.db: the first stores chip 7, and the second
    // finds it already stored and only judges it.
    for (const bool cuts : {false, true}) {
        std::vector<std::string> calibrate = {"calibrate", "c.db", "runs.txt", "--pdf", "never"};
        if (cuts) calibrate.insert(calibrate.end(), {"--limits", "cuts.toml"});
        const Ran ran = campaign(calibrate, dir, {});
        // One failed run makes the exit status 1 even though the other run went through.
        EXPECT_EQ(ran.status, 1) << ran.out << ran.err;
        EXPECT_EQ(ran.err.find("no calibration of chip"), std::string::npos) << ran.err;
        EXPECT_NE(ran.out.find(cuts ? "0 stored, 1 already stored, 1 failed"
                                    : "1 stored, 0 already stored, 1 failed"),
                  std::string::npos)
            << ran.out;
        if (cuts) {
            EXPECT_NE(ran.out.find("1 measurements judged against"), std::string::npos) << ran.out;
        }
    }
    fs::remove_all(dir);
}

TEST(Sidecar, WhatADaqMayWriteBesideARun) {
    const fs::path dir = store::testing::scratch_dir();
    const std::string adc = (dir / "r_adc.txt").string();
    // An empty `error` marks a case that must succeed; otherwise it is a part of the expected
    // message. Numbers and booleans are expected back as text, -20.5 as "-20.5".
    const struct {
        const char* text;  // nullptr: no sidecar
        const char* error;
        store::Metadata metadata;
    } cases[] = {
        {nullptr, "", {}},
        {"station = \"stand-2\"\ntemperature_c = -20.5\ncooled = true\nrun = 7\n",
         "",
         {{"cooled", "true"}, {"run", "7"}, {"station", "stand-2"}, {"temperature_c", "-20.5"}}},
        {"station = \"a\"\n[daq]\nx = 1\n",
         "r_adc.txt.meta.toml: 'daq': a string, number or boolean (no tables, arrays or dates)",
         {}},
        {"temperature_c = \"cold\"\n",
         "r_adc.txt.meta.toml: metadata temperature_c 'cold': not a number (degrees Celsius)",
         {}},
        {"station = \n", "r_adc.txt.meta.toml:1: ", {}},
    };
    for (const auto& c : cases) {
        // Clears the sidecar of the case before, so that a case without one really has none.
        // Removing a file that does not exist is no error.
        fs::remove(sidecar_path(adc));
        if (c.text != nullptr) store::testing::spit(sidecar_path(adc), c.text);
        store::Metadata m;
        const std::string e = test::take(read_sidecar(adc), m);
        // Success needs its own branch, since searching for an empty string would find it in any
        // message.
        if (*c.error == '\0') {
            EXPECT_EQ(e, "") << (c.text ? c.text : "none");
            EXPECT_EQ(m, c.metadata);
        } else {
            EXPECT_NE(e.find(c.error), std::string::npos) << e;
        }
    }
    // --meta over the sidecar; the host name when neither names a station.
    store::testing::spit(sidecar_path(adc), "operator = \"Ana\"\nlot = \"L1\"\n");
    store::Metadata m;
    // `lot` is in both places and must come out as L2, while `operator` is only in the sidecar and
    // must survive the merge.
    ASSERT_EQ(test::take(run_metadata(adc, {{"lot", "L2"}}), m), "");
    EXPECT_EQ(store::metadata_value(m, "operator"), "Ana");
    EXPECT_EQ(store::metadata_value(m, "lot"), "L2");
    // The host name differs between machines, so the test can only ask that there is one.
    EXPECT_FALSE(store::metadata_value(m, "station").empty());
    fs::remove_all(dir);
}

// --reference-previous compares a re-test with the chip's previous accepted
// run of the same tag; without one the run is calibrated without a reference.
TEST(CalibrateReference, ThePreviousAcceptedMeasurement) {
    const fs::path dir = store::testing::scratch_dir();
    const std::vector<std::string> env = {"AMPGAIN_REPORT_EXE=" AMPGAIN_REPORT_EXE};
    // Generates one run and rewrites runs.txt to list it alone, while c.db is kept. The second
    // call therefore calibrates only the re-test, with the first run already in the database.
    auto run = [&](const char* seed, const char* name) {
        const std::string adc = (dir / name).string();
        EXPECT_EQ(store::testing::run({AMPGAIN_GEN_EXE, "--seed", seed, "--frames", "10", adc}, dir)
                      .status,
                  0);
        store::testing::spit(dir / "runs.txt", "7 20mV_calib " + adc + "\n");
        return campaign({"calibrate", "c.db", "runs.txt", "--pdf", "never", "--reference-previous"},
                        dir, env);
    };
    // Prints the kind of reference of each run in order of id; a run without a reference gives an
    // empty line.
    auto references = [&] {
        return campaign({"query", "c.db",
                         "SELECT json_extract(reference, '$.kind') FROM runs ORDER BY id"},
                        dir)
            .out;
    };
    ASSERT_EQ(run("1", "101500_korvo7_20mV_calib_adc.txt").status, 0);
    EXPECT_EQ(references(), "json_extract(reference, '$.kind')\n\n");
    fs::create_directories(dir / "retest");
    ASSERT_EQ(run("2", "retest/101600_korvo7_20mV_calib_adc.txt").status, 0);
    // The first run keeps its empty line and only the re-test gains a reference, so storing a
    // later run does not alter the earlier one.
    EXPECT_EQ(references(), "json_extract(reference, '$.kind')\n\njson\n");
    fs::remove_all(dir);
}

}  // namespace
}  // namespace ampgain::campaign

#endif

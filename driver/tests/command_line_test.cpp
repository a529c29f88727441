/*
 * Tests the command line at three levels: the functions that build paths and escape text,
 * ampgain.exe as a child process, and analyse_file called inside the test process. The child tests
 * work in a fresh TempDir and, except where standard output must be a broken pipe, go through
 * run_tool, which captures both streams. The in-process tests give the driver temporary streams as
 * its Console. Console text is often compared whole, so a change of wording or line order in the
 * driver shows up here.
 */
#include "driver/command_line.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "base/log_naming.h"
#include "driver/analyse_file.h"
#include "tests/support/log_checks.h"
#include "tests/support/process.h"
#include "tools/adc_gen.h"

namespace ampgain {
namespace {

using test::ProcessResult;
using test::TempDir;

// Starts at the second line of the usage text, because the first holds argc and is built by the
// test.
const std::string kUsage =
    "Syntax should be:\n./ampgain.exe chipstring config adcfilename\nExample:\n./ampgain.exe "
    "100000 20mV_calib-odd "
    "/home/tpc/robot/20180725/123510_korvo100000/"
    "123510_korvo100000_qorbe00_link00_20mV_calib-odd_adc.txt\n";

// Adds the program as argv[0], so args holds only what a user would type: three entries give argc
// 4. The child runs in dir, which lets tests pass relative paths, and its streams are captured in
// dot files there.
ProcessResult run_tool(const TempDir& dir, std::vector<std::string> args) {
    args.insert(args.begin(), AMPGAIN_EXE);
    return test::run_process(
        {args, dir.path(), {}, dir.path() / ".stdout", dir.path() / ".stderr"});
}

// Three frames are enough for a gain in all 32 channels under the TPC configuration;
// ConsoleReaderGoneDoesNotCostTheLog relies on this when it checks the log's size.
std::string small_run(bool oxel = false) {
    GenOptions opt;
    opt.frames = 3;
    opt.config = oxel ? kOxel : kTpc;
    return generate_run_string(opt);
}

TEST(LogPath, FromTheDirectoryOfTheAdcFile) {
    struct Case {
        const char* adc;
        const char* chip;
        const char* tag;
        const char* log;
    };
    // The directory is the text before the last '/': "a/b/" gives "a/b", "/run.txt" gives an empty
    // text followed by "/gain_korvo5_4mV.log", and a path without a slash gives ".". An empty chip
    // or tag still leaves its underscore in the name.
    const Case cases[] = {
        {"/home/tpc/robot/20180725/123510_korvo100000/"
         "123510_korvo100000_qorbe00_link00_20mV_calib-odd_adc.txt",
         "100000", "20mV_calib-odd",
         "/home/tpc/robot/20180725/123510_korvo100000/gain_korvo100000_20mV_calib-odd.log"},
        {"/run.txt", "5", "4mV", "/gain_korvo5_4mV.log"},
        {"run.txt", "007", "x", "./gain_korvo007_x.log"},
        {"a/b/", "A1", "", "a/b/gain_korvoA1_.log"},
        {"rel/run.txt", "", "t", "rel/gain_korvo_t.log"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(gain_log_path(c.adc, c.chip, c.tag), c.log);
}

TEST(CommandLine, UsageWhenArgumentsAreMissing) {
    TempDir dir;
    for (int given = 0; given <= 2; ++given) {
        std::vector<std::string> args(given, "x");
        const ProcessResult r = run_tool(dir, args);
        // A usage error shares status 255 with refused names, while a run that fails gives 1.
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out,
                  "not enough arguments: argc = " + std::to_string(given + 1) + "\n" + kUsage);
        EXPECT_EQ(r.err, "");
    }
    EXPECT_TRUE(test::leftover_temp_files(dir.path()).empty());
}

TEST(CommandLine, RunsWithTheLogBesideTheAdcFile) {
    struct Case {
        std::vector<std::string> args;  // chip, tag, then further arguments
        const char* log;
        const char* config;
    };
    // The tag alone selects the configuration, and the match is on part of the text and on its
    // case: "x_4mV" and "14mV" give Oxel, "4MV" and the empty tag give TPC. The last case shows
    // that arguments after the ADC path change nothing.
    const std::vector<Case> cases = {
        {{"100000", "20mV_calib-odd"}, "gain_korvo100000_20mV_calib-odd.log", "0 TPC"},
        {{"007", "4mV"}, "gain_korvo007_4mV.log", "1 Oxel"},
        {{"A1", "x_4mV"}, "gain_korvoA1_x_4mV.log", "1 Oxel"},
        {{"1", "14mV"}, "gain_korvo1_14mV.log", "1 Oxel"},
        {{"1", "4MV"}, "gain_korvo1_4MV.log", "0 TPC"},
        {{"1", ""}, "gain_korvo1_.log", "0 TPC"},
        {{"2", "20mV", "extra", "more"}, "gain_korvo2_20mV.log", "0 TPC"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.log);
        TempDir dir;
        test::write_file(dir.path() / "run.txt", small_run());
        const std::string adc = (dir.path() / "run.txt").string();
        const std::string log = (dir.path() / c.log).string();
        std::vector<std::string> args = c.args;
        // The path belongs in third place, after chip and tag, so "extra" and "more" end up behind
        // it.
        args.insert(args.begin() + 2, adc);
        const ProcessResult r = run_tool(dir, args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "outfile = " + log + "\n idetConfig = " + c.config + "\n reading file " +
                             adc + "\n writing file " + log + "\n");
        // The heading is 25 bytes long with its line break.
        EXPECT_EQ(test::read_file(log).substr(0, 25), "Channel #  Calib (mV/fC)\n");
    }
}

TEST(CommandLine, PathWithoutSlashWritesIntoTheCurrentDirectory) {
    TempDir dir;
    test::write_file(dir.path() / "run.txt", small_run());
    const ProcessResult r = run_tool(dir, {"9", "t", "run.txt"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "outfile = ./gain_korvo9_t.log");
    // read_file gives "<missing>" for a file that is not there, so any other text means the log
    // was created.
    EXPECT_NE(test::read_file(dir.path() / "gain_korvo9_t.log"), "<missing>");
}

TEST(CommandLine, RootDirectoryPathAndMissingFile) {
    // "/run.txt" puts the log in "/"; the file is missing, so nothing is written there.
    TempDir dir;
    const ProcessResult r = run_tool(dir, {"77", "t", "/ampgain-no-such-run.txt"});
    EXPECT_EQ(r.status, 1);
    // Output ends after the configuration line, because start_run prints the reading and writing
    // lines, and creates temporary files, only once the ADC file is open.
    EXPECT_EQ(r.out, "outfile = /gain_korvo77_t.log\n idetConfig = 0 TPC\n");
    EXPECT_EQ(r.err,
              "ampgain: cannot open ADC file '/ampgain-no-such-run.txt': No such file or "
              "directory\n");
    EXPECT_EQ(test::read_file("/gain_korvo77_t.log"), "<missing>");
}

TEST(CommandLine, SlashInChipOrTagIsRefused) {
    TempDir dir;
    test::write_file(dir.path() / "run.txt", small_run());
    const std::string adc = (dir.path() / "run.txt").string();
    struct Case {
        const char* chip;
        const char* tag;
        const char* err;
    };
    // A slash in either name would make the log path point somewhere other than directly beside
    // the ADC file. The third case also checks that the message escapes the ESC byte of the
    // refused name.
    const Case cases[] = {
        {"../x", "t", "ampgain: chip identifier '../x' contains '/'\n"},
        {"1", "a/b", "ampgain: configuration tag 'a/b' contains '/'\n"},
        {"a\033[31mRED/", "t", "ampgain: chip identifier 'a\\x1b[31mRED/' contains '/'\n"},
    };
    for (const Case& c : cases) {
        const ProcessResult r = run_tool(dir, {c.chip, c.tag, adc});
        EXPECT_EQ(r.status, 255);
        // Empty because the names are checked before the outfile line is printed.
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
    std::size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
        // Skips names starting with a dot, since run_tool puts .stdout and .stderr into the same
        // directory; only run.txt may remain.
        files += e.path().filename().string()[0] != '.';
    }
    EXPECT_EQ(files, 1u);
}

// Every reason a channel with data gets no gain, each in its message and
// without a record in the log.
TEST(CommandLine, GainNotDeterminedMessages) {
    // Channel 3 saturates at every step; channel 4 at all but the smallest
    // ("TPC": one point in the fit range; "Oxel": none of steps 2 to 11 left).
    std::array<double, kNChan> gains = default_gains();
    gains[3] = 1000.0;
    gains[4] = 300.0;
    // Tag and data have to agree: the content generated for kOxel is paired with "4mV", which
    // selects Oxel for the analysis. The first two cases use the same gains and look at different
    // channels.
    const struct {
        const char* what;
        std::string adc;  // the ADC file's content
        const char* tag;
        int channel;
        const char* message;
    } cases[] = {
        {"all saturated", generate_run_string({.frames = 3, .gains = gains}), "20mV", 3,
         "ampgain: channel 3: gain not determined (all steps saturated)\n"},
        {"one point", generate_run_string({.frames = 3, .gains = gains}), "20mV", 4,
         "ampgain: channel 4: gain not determined (1 points in fit range)\n"},
        {"no point", generate_run_string({.config = kOxel, .frames = 3, .gains = gains}), "4mV", 4,
         "ampgain: channel 4: gain not determined (0 points in fit range)\n"},
        // Amplitudes of a V of billions of mV over three charges: the chi-square
        // falls towards its limit at infinite slope of either sign.
        {"no fit minimum", test::read_file(AMPGAIN_REGRESSION_DIR "/hostile_numbers_oxel.txt"),
         "4mV", 5, "ampgain: channel 5: gain not determined (no fit minimum, 3 points)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        test::write_file(dir.path() / "run.txt", c.adc);
        const ProcessResult r = run_tool(dir, {"1", c.tag, "run.txt"});
        // A channel without a gain is only a warning, so the run still succeeds.
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        const std::string log =
            test::read_file(dir.path() / ("gain_korvo1_" + std::string(c.tag) + ".log"));
        char record[8];
        // Channel 3 gives a line break, " 3" and a space. The leading line break ties the search
        // to the start of a record, so that digits inside another record cannot match.
        std::snprintf(record, sizeof record, "\n%2d ", c.channel);
        EXPECT_EQ(log.find(record), std::string::npos) << log;
        EXPECT_EQ(gain_log_problem(log), "");
    }
}

// The tool's own messages escape control bytes; the console lines of a run
// show the names as given.
TEST(CommandLine, ControlBytesAreEscapedOnStandardError) {
    TempDir dir;
    // Mixes bytes with a short escape (tab, line break) and bytes written as \x and two hex digits
    // (ESC, DEL).
    const std::string adc = "run\033[31mRED\t\x7f\n.txt";
    const ProcessResult r = run_tool(dir, {"1", "t\r", adc});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "outfile = ./gain_korvo1_t\r.log\n idetConfig = 0 TPC\n");
    EXPECT_EQ(r.err,
              "ampgain: cannot open ADC file 'run\\x1b[31mRED\\t\\x7f\\n.txt': No such file or "
              "directory\n");
}

TEST(ConsoleMessages, EscapeControlBytesOnly) {
    // The length 12 is needed because the text holds a zero byte, which would otherwise end it
    // after "a". Bytes from 0x80 up and the backslash pass unchanged, so this form, unlike
    // tsv_field, cannot be decoded without doubt.
    EXPECT_EQ(escape_control_bytes(std::string("a\0b\x01\x1f \x7f\x80\xc3\xa9~\\", 12)),
              "a\\x00b\\x01\\x1f \\x7f\x80\xc3\xa9~\\");
}

TEST(ConsoleMessages, TsvFieldsAreOneLineAndDecodeBack) {
    const struct {
        // Doubling the backslash is what makes decoding unique: a line break becomes a backslash
        // and n, while a typed backslash and n become two backslashes and n. Bytes from 0x80 up
        // pass through even where they are not UTF-8, as the last case shows.
        std::string text, field;
    } cases[] = {
        {"plain", "plain"},
        {"a\tb\nc\rd", "a\\tb\\nc\\rd"},
        {"back\\slash", "back\\\\slash"},
        {"\\n", "\\\\n"},  // a backslash and an n, not a line break
        {std::string("\x1b]0;t\x07\0", 7), "\\x1b]0;t\\x07\\x00"},
        {"caf\xc3\xa9 \xff", "caf\xc3\xa9 \xff"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tsv_field(c.text), c.field) << c.text;
}

TEST(ConsoleMessages, CsvCellsAreUtf8AndQuotedWhereNeeded) {
    // A comma, quote, line break, carriage return or a space at either end forces quotes, and
    // inner quotes are doubled. Bytes that are not valid UTF-8 are escaped one by one: c0 af is an
    // overlong '/', ed a0 80 a surrogate, f4 90 80 80 lies past U+10FFFF, and e2 82 is the euro
    // sign without its last byte. The final case needs both, the comma bringing the quotes.
    const struct {
        std::string text, cell;
    } cases[] = {
        {"plain", "plain"},
        {"", ""},
        {"a,b", "\"a,b\""},
        {"say \"x\"", "\"say \"\"x\"\"\""},
        {"line\nbreak", "\"line\nbreak\""},
        {"cr\ronly", "\"cr\ronly\""},
        {" lead", "\" lead\""},
        {"trail ", "\"trail \""},
        {"in side", "in side"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"bad\xff", "bad\\xff"},
        {"stray\x80", "stray\\x80"},
        {"overlong\xc0\xaf", "overlong\\xc0\\xaf"},
        {"surrogate\xed\xa0\x80", "surrogate\\xed\\xa0\\x80"},
        {"cut\xe2\x82", "cut\\xe2\\x82"},
        {"past\xf4\x90\x80\x80", "past\\xf4\\x90\\x80\\x80"},
        {"bad,\xfe", "\"bad,\\xfe\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(csv_field(c.text), c.cell) << c.text;
}

TEST(CommandLine, ConsoleReaderGoneDoesNotCostTheLog) {
    TempDir dir;
    test::write_file(dir.path() / "run.txt", small_run());
    // Standard output is a pipe whose reader has already gone.
    int pipeFds[2];
    // The read end is closed before the fork, so neither process holds a reader and the child's
    // first write to the pipe already fails.
    ASSERT_EQ(::pipe(pipeFds), 0);
    ::close(pipeFds[0]);
    const std::string errPath = (dir.path() / ".stderr").string();
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Between fork and exec the child leaves only through _exit, which keeps it from running
        // the rest of the tests or flushing copied stdio buffers. Status 126 means the setup
        // failed and 127 that the program did not start; both fail the status check below.
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (err < 0 || ::dup2(pipeFds[1], 1) < 0 || ::dup2(err, 2) < 0 ||
            ::chdir(dir.path().c_str()) != 0) {
            ::_exit(126);
        }
        ::execl(AMPGAIN_EXE, AMPGAIN_EXE, "1", "t", "run.txt", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    int wstatus = 0;
    ASSERT_EQ(::waitpid(pid, &wstatus, 0), pid);
    // By default, writing to a pipe without a reader kills the process with SIGPIPE, so a normal
    // exit shows that the tool withstands it.
    ASSERT_TRUE(WIFEXITED(wstatus)) << "killed by signal " << WTERMSIG(wstatus);
    EXPECT_EQ(WEXITSTATUS(wstatus), 0);
    EXPECT_EQ(test::read_file(errPath),
              "ampgain: warning: the console lines could not all be written to standard "
              "output\n");
    // The heading of 25 bytes and 32 records of 25 bytes make 825, so no channel is missing.
    EXPECT_EQ(test::read_file(dir.path() / "gain_korvo1_t.log").size(), 25u + 32u * 25u);
}

// The driver in-process, with the log's system calls made to fail.
struct Captured {
    // Streams from tmpfile vanish when closed, so a Console built on them must not be used after
    // this object is gone.
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    ~Captured() {
        std::fclose(out);
        std::fclose(err);
    }
    static std::string text(std::FILE* f) {
        // Flushing and rewinding come first, as the driver's writes leave the position at the end,
        // where nothing would be read.
        std::fflush(f);
        std::rewind(f);
        std::string s;
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
            s.append(buf, n);
        return s;
    }
};

TEST(AnalyseFile, LogGetsThePermissionsOfAPlainCreate) {
    TempDir dir;
    const std::string adc = (dir.path() / "run.txt").string();
    const std::string log = (dir.path() / "gain_korvo1_t.log").string();
    test::write_file(adc, small_run());
    // The expected modes are 0644, 0640 and 0666. From the second mask on a log already exists, so
    // the mode has to follow the current mask and not the file being replaced.
    for (mode_t mask : {mode_t{022}, mode_t{027}, mode_t{0}}) {
        // The mask belongs to the whole process, so it is put back before the ASSERT, which can
        // leave the test early.
        const mode_t old = ::umask(mask);
        Captured cap;
        Console console{cap.out, cap.err};
        const Outcome o = analyse_file("t", adc.c_str(), log.c_str(), console);
        ::umask(old);
        ASSERT_EQ(o.status(), 0);
        struct stat st;
        ASSERT_EQ(::stat(log.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
    }
}

TEST(AnalyseFile, ConsoleLinesAndEmptyRunWarning) {
    TempDir dir;
    const std::string adc = (dir.path() / "empty.txt").string();
    const std::string log = (dir.path() / "gain_korvo1_4mV.log").string();
    // An empty file is no read error, so input_read passes it and the run ends with status 0, one
    // warning and a log holding only the heading.
    test::write_file(adc, "");
    Captured cap;
    Console console{cap.out, cap.err};
    const Outcome o = analyse_file("4mV", adc.c_str(), log.c_str(), console);
    EXPECT_EQ(o.status(), 0);
    // There is no outfile line here, because run_command_line prints it and this test calls
    // analyse_file directly.
    EXPECT_EQ(Captured::text(cap.out),
              " idetConfig = 1 Oxel\n reading file " + adc + "\n writing file " + log + "\n");
    EXPECT_EQ(Captured::text(cap.err), "ampgain: warning: no frame analysed in '" + adc +
                                           "': the gain log holds no record\n");
    EXPECT_EQ(test::read_file(log), "Channel #  Calib (mV/fC)\n");
}

}  // namespace
}  // namespace ampgain

// ampgain.exe under faults, as a whole process in a directory of its own:
// unusable ADC files, unwritable logs, failing system calls (through a
// preloaded library), hostile input. Every case checks the exit status, the
// message on standard error, what became of an earlier log of the same name,
// and that no temporary file is left behind.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "driver/analyse_file.h"
#include "driver/calibration.h"
#include "tests/support/faults.h"
#include "tests/support/log_checks.h"
#include "tests/support/process.h"
#include "tools/adc_gen.h"

namespace ampgain {
namespace {

using namespace ampgain::test;

// Two suites check what becomes of a gain log when something fails. FaultTest starts the
// executable: an entry of kCases fills a Scene through its prepare function, and the test body
// builds the launch from that Scene and compares the outcome with it. WriterFaultTest calls
// analyse_file inside the test process and replaces single system calls through FileOps. Separate
// tests cover a directory renamed during the reading and a missing log folder. In FaultTest the
// order matters: the earlier log is in place before prepare runs, and the content to be kept is
// read after it.
constexpr const char* kChip = "7";
constexpr const char* kTag = "20mV";
// The tool builds this name from the chip and the tag, so the three constants must change
// together.
constexpr const char* kLogName = "gain_korvo7_20mV.log";

std::string small_run() {
    GenOptions opt;
    opt.seed = 5;
    opt.frames = 4;
    return generate_run_string(opt);
}

// The log that calibrating `bytes` in memory gives.
std::string calibrated_log(const std::string& bytes) {
    // kTpc is the configuration that belongs to kTag; changing only one of them would compare logs
    // of two different detectors.
    return format_gain_log(calibrate_bytes(bytes, kTpc)->fits);
}

// The number of the line after the complete lines of `bytes`.
std::string next_line_number(const std::string& bytes) {
    // For "a\nb\nc" this gives 3, the unfinished line itself; for "a\nb\n" it also gives 3, the
    // line that would come next.
    return std::to_string(std::count(bytes.begin(), bytes.end(), '\n') + 1);
}

enum class LogAfter {
    Unchanged,  // the earlier log (or whatever stood under its name) is untouched
    Written,    // the log is scene.expectedLog
};

// What one case sets up in the tool's directory and expects of the run.
struct Scene {
    fs::path work;                      // the tool's current directory
    std::string adc = "run_adc.txt";    // the ADC path argument
    std::vector<std::string> env;       // added to the tool's environment
    bool unprivileged = false;          // run as an ordinary user
    // Set to the earlier log before prepare runs; a case that puts something else under that name
    // points it elsewhere.
    fs::path watched;                   // file whose content must stay as it was
    std::string expectedLog;            // LogAfter::Written
    // They are searched in this order, each up to its line end. An empty list means that standard
    // error must be empty.
    std::vector<std::string> errLines;  // lines standard error must hold
    std::vector<std::string> absent;    // texts standard error must not hold
    std::vector<std::string> wrapper;   // runs the tool: argv in front of the tool's own
};

struct FaultCase {
    const char* name;
    // A plain function pointer, so the lambdas in kCases cannot capture; what a case needs has to
    // go through the Scene.
    void (*prepare)(Scene&);
    int status;
    LogAfter log;
};

// Found by GoogleTest through the argument's namespace; a failure then shows the case name instead
// of the raw bytes of the struct.
void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << c.name;
}

void write_run(Scene& s, const std::string& bytes) {
    write_file(s.work / s.adc, bytes);
}

std::string no_frame_warning(const Scene& s) {
    return "ampgain: warning: no frame analysed in '" + s.adc + "': the gain log holds no record";
}

// The "./" is there because these cases pass an ADC path without a directory; with "run/adc.txt"
// the message names "run/" instead.
std::string cannot_write(const std::string& reason) {
    return std::string("ampgain: cannot write gain log './") + kLogName + "': " + reason;
}

// A run of a few frames, then a line of `length` characters, then more frames.
std::string run_with_long_line(int length, std::string& before) {
    GenOptions opt;
    opt.seed = 9;
    opt.frames = 2;
    before = generate_run_string(opt);
    std::string line;
    // The last round may overshoot, so the line is cut to size and made to end in a digit. A
    // length of 100000 takes 25000 rounds and its final space becomes '1'; 99999 loses that space
    // and its last "500" becomes "501". The newline is not counted in the length.
    while (static_cast<int>(line.size()) < length) {
        line += "500 ";
    }
    line.resize(static_cast<std::size_t>(length));
    line.back() = '1';
    opt.seed = 10;
    return before + line + "\n" + generate_run_string(opt);
}

const FaultCase kCases[] = {
    {"MissingAdcFile",
     [](Scene& s) {
         s.adc = "missing_adc.txt";
         s.errLines = {
             "ampgain: cannot open ADC file 'missing_adc.txt': No such file or directory"};
     },
     1, LogAfter::Unchanged},
    {"AdcPathIsADirectory",
     [](Scene& s) {
         s.adc = "adc_dir";
         // On Linux a read-only open of a directory succeeds and only the read fails with EISDIR,
         // yet the message expected here is that of a failed open.
         fs::create_directory(s.work / s.adc);
         s.errLines = {"ampgain: cannot open ADC file 'adc_dir': Is a directory"};
     },
     1, LogAfter::Unchanged},
    {"UnreadableAdcFileAsOrdinaryUser",
     [](Scene& s) {
         write_run(s, small_run());
         // Root passes over permission bits, so this mode has an effect only when the tool runs as
         // an ordinary user.
         fs::permissions(s.work / s.adc, fs::perms::none);
         s.unprivileged = true;
         s.errLines = {"ampgain: cannot open ADC file 'run_adc.txt': Permission denied"};
     },
     1, LogAfter::Unchanged},
    {"UnreadableAdcFileInjected",
     [](Scene& s) {
         write_run(s, small_run());
         // Gives the same error as the case above without a change of user, so it also covers
         // machines where that case is skipped.
         s.env = with_fault_library({"AMPGAIN_FAULT_OPEN_EACCES=" + s.adc});
         s.errLines = {"ampgain: cannot open ADC file 'run_adc.txt': Permission denied"};
     },
     1, LogAfter::Unchanged},
    // Nothing could be read: an open failure, the earlier log kept.
    {"ReadErrorAtTheStart",
     [](Scene& s) {
         write_run(s, small_run());
         s.env =
             with_fault_library({"AMPGAIN_FAULT_READ_EIO=" + s.adc, "AMPGAIN_FAULT_READ_AFTER=0"});
         s.errLines = {"ampgain: cannot read ADC file 'run_adc.txt': Input/output error"};
         // Either text would mean that the failure was taken for a reading that stopped after some
         // data, which would also replace the earlier log.
         s.absent = {"reading stopped", "no frame analysed"};
     },
     1, LogAfter::Unchanged},
    {"ReadErrorMidFile",
     [](Scene& s) {
         const std::string run = small_run();
         // The cut may fall inside a line. The expected log is the one the first half gives by
         // itself, and the status is still 1 because the reading did not reach the end.
         const std::size_t after = run.size() / 2;
         write_run(s, run);
         s.env = with_fault_library({"AMPGAIN_FAULT_READ_EIO=" + s.adc,
                                     "AMPGAIN_FAULT_READ_AFTER=" + std::to_string(after)});
         const std::string delivered = run.substr(0, after);
         s.expectedLog = calibrated_log(delivered);
         s.errLines = {"ampgain: run_adc.txt: reading stopped at line " +
                       next_line_number(delivered) + ": Input/output error"};
     },
     1, LogAfter::Written},
    {"LogDirectoryReadOnlyAsOrdinaryUser",
     [](Scene& s) {
         write_run(s, small_run());
         // The ADC file stays readable to others, so that the missing write permission on the
         // directory is the only obstacle left.
         fs::permissions(s.work / s.adc,
                         fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
         // Must come after the files are written: once the directory has lost its write
         // permission, an ordinary user could not create them either.
         fs::permissions(s.work, fs::perms::owner_read | fs::perms::owner_exec |
                                     fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
         s.unprivileged = true;
         s.errLines = {cannot_write("cannot create a file in its directory: Permission denied")};
     },
     1, LogAfter::Unchanged},
    {"LogFileSystemReadOnlyInjected",
     [](Scene& s) {
         write_run(s, small_run());
         s.env = with_fault_library({"AMPGAIN_FAULT_CREATE_ERRNO=" + std::to_string(EROFS)});
         s.errLines = {
             cannot_write("cannot create a file in its directory: Read-only file system")};
     },
     1, LogAfter::Unchanged},
    {"DirectoryInPlaceOfTheLog",
     [](Scene& s) {
         write_run(s, small_run());
         // The earlier log has to go first, since a directory cannot be created over an existing
         // file.
         fs::remove(s.work / kLogName);
         fs::create_directory(s.work / kLogName);
         // A file inside the directory is watched instead, because the directory itself has no
         // content to read. It gets kEarlierLog since the test body compares the watched file with
         // that text.
         s.watched = s.work / kLogName / "kept.txt";
         write_file(s.watched, kEarlierLog);
         s.errLines = {cannot_write("rename: Is a directory")};
     },
     1, LogAfter::Unchanged},
    {"DiskFullAtFirstByte",
     [](Scene& s) {
         write_run(s, small_run());
         s.env = with_fault_library({"AMPGAIN_FAULT_ENOSPC_AFTER=0"});
         s.errLines = {cannot_write("write: No space left on device")};
     },
     1, LogAfter::Unchanged},
    {"DiskFullInTheSecondRecord",
     [](Scene& s) {
         write_run(s, small_run());
         // Unlike the case above, part of the log gets through before the failure, so there is a
         // half-written temporary file to clean up.
         s.env = with_fault_library({"AMPGAIN_FAULT_ENOSPC_AFTER=60"});
         s.errLines = {cannot_write("write: No space left on device")};
     },
     1, LogAfter::Unchanged},
    {"FlushToDiskFails",
     [](Scene& s) {
         write_run(s, small_run());
         // The writes themselves succeed here. The earlier log must still stay, so the rename may
         // not happen before the flush has succeeded.
         s.env = with_fault_library({"AMPGAIN_FAULT_FSYNC_EIO=1"});
         s.errLines = {cannot_write("fsync: Input/output error")};
     },
     1, LogAfter::Unchanged},
    // A file-size limit (ulimit -f) is a full disk: the write fails with EFBIG
    // instead of SIGXFSZ ending the tool.
    {"FileSizeLimit",
     [](Scene& s) {
         write_run(s, small_run());
         // The limit is in bytes and lies below the size of the log. It applies to each file the
         // tool writes, so it must also leave room for the message on standard error.
         s.wrapper = {"/usr/bin/prlimit", "--fsize=600"};
         s.errLines = {cannot_write("write: File too large")};
     },
     1, LogAfter::Unchanged},
    // The log's folder takes no file: that is found before the ADC file is
    // read (which would fail here), not after.
    {"UnwritableLogFolderFoundBeforeTheReading",
     [](Scene& s) {
         write_run(s, small_run());
         s.env = with_fault_library({"AMPGAIN_FAULT_CREATE_ERRNO=" + std::to_string(EACCES),
                                     "AMPGAIN_FAULT_READ_EIO=" + s.adc});
         s.errLines = {cannot_write("cannot create a file in its directory: Permission denied")};
         s.absent = {"reading stopped", "no frame analysed"};
     },
     1, LogAfter::Unchanged},
    {"OverlongLineStopsTheReading",
     [](Scene& s) {
         std::string before;
         // kMaxLineLength is the shortest length that is refused; LongestLineIsReadWhole takes one
         // character less and must pass. The expected log covers only the frames before the long
         // line.
         write_run(s, run_with_long_line(kMaxLineLength, before));
         s.expectedLog = calibrated_log(before);
         s.errLines = {"ampgain: run_adc.txt: reading stopped at line " + next_line_number(before) +
                       ": line of 100000 characters or more"};
     },
     1, LogAfter::Written},
    // Both failures are told: the reading stopped, and the log of what was
    // read could not be written.
    {"StoppedReadingAndFullDisk",
     [](Scene& s) {
         std::string before;
         write_run(s, run_with_long_line(kMaxLineLength, before));
         s.env = with_fault_library({"AMPGAIN_FAULT_ENOSPC_AFTER=0"});
         // The order counts: the stopped reading is reported before the failed write.
         s.errLines = {"ampgain: run_adc.txt: reading stopped at line " + next_line_number(before) +
                           ": line of 100000 characters or more",
                       cannot_write("write: No space left on device")};
     },
     1, LogAfter::Unchanged},
    {"LongestLineIsReadWhole",
     [](Scene& s) {
         std::string before;
         const std::string run = run_with_long_line(kMaxLineLength - 1, before);
         write_run(s, run);
         // No error lines are set, so the test body also demands an empty standard error.
         s.expectedLog = calibrated_log(run);
     },
     0, LogAfter::Written},
    {"BinaryGarbage",
     [](Scene& s) {
         // The generator's sequence is fixed by the C++ standard, so seed 42 gives the same
         // megabyte in each run and a failure can be repeated.
         std::mt19937_64 random(42);
         std::string bytes(1 << 20, '\0');
         for (char& c : bytes)
             c = static_cast<char>(random());
         write_run(s, bytes);
         s.expectedLog = calibrated_log(bytes);
         s.errLines = {no_frame_warning(s)};
     },
     0, LogAfter::Written},
    {"EmptyFile",
     [](Scene& s) {
         write_run(s, "");
         // The bare header is spelled out instead of calling calibrated_log, so this expectation
         // does not depend on the calibration under test.
         s.expectedLog = std::string(kExpectedLogHeader);
         s.errLines = {no_frame_warning(s)};
     },
     0, LogAfter::Written},
    {"OnlyNewlines",
     [](Scene& s) {
         write_run(s, std::string(1 << 20, '\n'));
         s.expectedLog = std::string(kExpectedLogHeader);
         s.errLines = {no_frame_warning(s)};
     },
     0, LogAfter::Written},
    {"TenMillionShortLines",
     [](Scene& s) {
         std::string lines;
         // Ten million lines of two bytes each; reserving them at once avoids repeated regrowth of
         // the string.
         lines.reserve(20'000'000);
         for (int i = 0; i < 10'000'000; ++i)
             lines += "1\n";
         write_run(s, lines);
         s.expectedLog = std::string(kExpectedLogHeader);
         s.errLines = {no_frame_warning(s)};
     },
     0, LogAfter::Written},
};

class FaultTest : public ::testing::TestWithParam<FaultCase> {};

TEST_P(FaultTest, EndsWithCorrectLogOrClearError) {
    const FaultCase& c = GetParam();
    TempDir dir;
    Scene s;
    s.work = dir.path() / "work";
    fs::create_directory(s.work);
    // Others may enter and list the directory, which the tool needs when it runs as another user.
    fs::permissions(s.work, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    write_file(s.work / kLogName, kEarlierLog);
    s.watched = s.work / kLogName;
    c.prepare(s);
    // Read after prepare, which may have pointed s.watched at another file.
    const std::string watchedBefore = read_file(s.watched);

    ProcessLaunch launch{{AMPGAIN_EXE, kChip, kTag, s.adc},
                         s.work,
                         s.env,
                         dir.path() / "stdout",
                         dir.path() / "stderr"};
    if (s.unprivileged) {
        // A copy in the open test directory, in case the build tree is private.
        const fs::path exe = dir.path() / "ampgain.exe";
        fs::copy_file(AMPGAIN_EXE, exe);
        launch.argv[0] = exe.string();
        launch.argv = unprivileged(launch.argv);
        if (launch.argv.empty()) GTEST_SKIP() << "no way to run as an ordinary user";
        ProcessLaunch probe = launch;
        // Drops the chip, the tag and the ADC path, which stand last whatever unprivileged() has
        // put in front. Started without arguments the tool is expected to exit with 255; another
        // status means that it could not be started this way, and the case is skipped instead of
        // failing.
        probe.argv.resize(probe.argv.size() - 3);
        if (run_process(probe).status != 255) {
            GTEST_SKIP() << "ampgain.exe cannot be run as an ordinary user here";
        }
    }
    if (!s.wrapper.empty()) {
        if (::access(s.wrapper[0].c_str(), X_OK) != 0) GTEST_SKIP() << "no " << s.wrapper[0];
        launch.argv.insert(launch.argv.begin(), s.wrapper.begin(), s.wrapper.end());
    }
    const ProcessResult r = run_process(launch);

    EXPECT_EQ(r.signal, 0);
    for (const std::string& text : s.absent)
        EXPECT_EQ(r.err.find(text), std::string::npos) << r.err;
    EXPECT_EQ(r.status, c.status) << r.err;
    std::size_t from = 0;  // the lines in their order
    for (const std::string& line : s.errLines) {
        // The added newline makes the match reach the end of the line, so a message with further
        // text after it does not count.
        const std::size_t at = r.err.find(line + "\n", from);
        EXPECT_NE(at, std::string::npos) << "expected on stderr: " << line << "\nstderr was:\n"
                                         << r.err;
        // The next search starts behind this match, which enforces the order. After a miss the
        // position stays, so the remaining lines are still looked for.
        if (at != std::string::npos) from = at + line.size();
    }
    if (s.errLines.empty()) {
        EXPECT_EQ(r.err, "");
    }
    std::size_t start = 0;
    // Each line must begin with the nine characters "ampgain: ", which also catches output from
    // the loader or a library. If the last line has no newline, find gives npos, adding 1 wraps it
    // to 0, and the loop ends.
    while (start < r.err.size()) {
        EXPECT_EQ(r.err.compare(start, 9, "ampgain: "), 0) << r.err;
        start = r.err.find('\n', start) + 1;
        if (start == 0) break;
    }
    EXPECT_EQ(r.out.find("ampgain:"), std::string::npos) << r.out;

    if (c.log == LogAfter::Unchanged) {
        EXPECT_EQ(read_file(s.watched), watchedBefore);
        // Guards the case itself: if prepare had damaged the watched file, the comparison above
        // could match two equally wrong contents.
        EXPECT_EQ(watchedBefore, kEarlierLog);
    } else {
        const std::string log = read_file(s.work / kLogName);
        EXPECT_EQ(log, s.expectedLog);
        EXPECT_EQ(gain_log_problem(log), "");
    }
    EXPECT_EQ(leftover_temp_files(dir.path()), std::vector<std::string>{});
}

// The names become part of the test names, so they must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(AmpgainExe, FaultTest, ::testing::ValuesIn(kCases),
                         [](const auto& param) { return std::string(param.param.name); });

// The long-line cases mean something only if the lines before the long one
// give records of their own.
TEST(FaultInputs, LongLineRunsHaveRecordsBeforeTheLongLine) {
    std::string before;
    run_with_long_line(kMaxLineLength, before);
    EXPECT_EQ(gain_log_records(calibrated_log(before)), kNChan);
}

// The ADC file's directory disappears while the tool reads: the ADC file is a
// FIFO that the test feeds, and the directory is renamed before the end of
// the input.
TEST(FaultWhileRunning, LogDirectoryGoneBeforeTheLogIsWritten) {
    TempDir dir;
    const fs::path work = dir.path() / "work";
    fs::create_directories(work / "run");
    ASSERT_EQ(::mkfifo((work / "run" / "adc.txt").c_str(), 0644), 0);
    write_file(work / "run" / kLogName, kEarlierLog);

    ProcessLaunch launch{{AMPGAIN_EXE, kChip, kTag, "run/adc.txt"},
                         work,
                         {},
                         dir.path() / "stdout",
                         dir.path() / "stderr"};
    const pid_t pid = start_process(launch);
    int fifo = -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (fifo < 0 && std::chrono::steady_clock::now() < deadline) {
        // A non-blocking open for writing fails on a FIFO until a reader has it open, so success
        // shows that the tool has reached its ADC file. A blocking open would hang if the tool
        // ended early.
        fifo = ::open((work / "run" / "adc.txt").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fifo < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_GE(fifo, 0) << "the tool did not open its ADC file";
    ::fcntl(fifo, F_SETFL, 0);
    // If the tool ends early, the writes below then fail with EPIPE and show up as failed
    // expectations, instead of SIGPIPE ending the test program.
    const auto oldPipe = ::signal(SIGPIPE, SIG_IGN);
    const std::string run = small_run();
    const std::size_t half = run.size() / 2;
    // The descriptor is blocking again by now, so a write larger than the free space in the pipe
    // waits for the reader instead of coming back short.
    EXPECT_EQ(::write(fifo, run.data(), half), static_cast<ssize_t>(half));
    // Done between the two halves: the tool still lacks input, so it cannot have written its log
    // yet. Its open files stay usable after the rename; only the path "run/" is gone.
    fs::rename(work / "run", work / "moved");
    EXPECT_EQ(::write(fifo, run.data() + half, run.size() - half),
              static_cast<ssize_t>(run.size() - half));
    ::close(fifo);
    ::signal(SIGPIPE, oldPipe);
    // The FIFO must be closed before this wait, since its closing is the end of input that the
    // tool is reading towards.
    const ProcessResult r = wait_process(pid, launch);

    EXPECT_EQ(r.status, 1);
    // The temporary file was made in the directory before the reading and
    // moved with it; it is removed there.
    EXPECT_EQ(r.err, std::string("ampgain: cannot write gain log 'run/") + kLogName +
                         "': rename: No such file or directory\n");
    // The tool must not create the lost directory anew to get its log written.
    EXPECT_FALSE(fs::exists(work / "run"));
    EXPECT_EQ(read_file(work / "moved" / kLogName), kEarlierLog);
    EXPECT_EQ(leftover_temp_files(dir.path()), std::vector<std::string>{});
}

// The same faults inside the process, through the writer's system calls.
namespace injected {

// Shared by the fakes that act differently on their first call; the test sets it back to 0, or a
// later case would miss that first call.
int gCalls = 0;

ssize_t write_enospc(int, const void*, size_t) {
    errno = ENOSPC;
    return -1;
}
// Half of the first request really reaches the file, so the failure leaves a truncated temporary
// file behind it.
ssize_t write_partly_then_enospc(int fd, const void* buf, size_t n) {
    if (gCalls++ == 0) return ::write(fd, buf, n / 2);
    errno = ENOSPC;
    return -1;
}
// Returns 0 without setting errno. The writer has to treat this as an error of its own, expected
// as EIO, since simply trying again would loop forever.
ssize_t write_nothing(int, const void*, size_t) {
    return 0;
}
// The interrupted call has written nothing, so the retry must start at the same byte.
ssize_t write_interrupted_once(int fd, const void* buf, size_t n) {
    if (gCalls++ == 0) {
        errno = EINTR;
        return -1;
    }
    return ::write(fd, buf, n);
}
// A request of 20 bytes takes three calls, of 7, 7 and 6 bytes, provided the writer moves its
// buffer on by the count returned.
ssize_t write_in_small_pieces(int fd, const void* buf, size_t n) {
    return ::write(fd, buf, n < 7 ? n : 7);
}
int fsync_eio(int) {
    errno = EIO;
    return -1;
}
// The descriptor is really closed before the error is reported, so the case does not leak it.
int close_eio(int fd) {
    ::close(fd);
    errno = EIO;
    return -1;
}
int rename_exdev(const char*, const char*) {
    errno = EXDEV;
    return -1;
}

}  // namespace injected

struct WriterFault {
    const char* name;
    // Filled by position in kWriterFaults: write, fsync, close, rename.
    FileOps ops;
    const char* reason;  // "" when the log is written
};

const WriterFault kWriterFaults[] = {
    {"WriteNoSpace",
     {injected::write_enospc, ::fsync, ::close, ::rename},
     "write: No space left on device"},
    {"PartialWriteThenNoSpace",
     {injected::write_partly_then_enospc, ::fsync, ::close, ::rename},
     "write: No space left on device"},
    {"WriteReturnsZero",
     {injected::write_nothing, ::fsync, ::close, ::rename},
     "write: Input/output error"},
    {"FsyncFails", {::write, injected::fsync_eio, ::close, ::rename}, "fsync: Input/output error"},
    {"CloseFails", {::write, ::fsync, injected::close_eio, ::rename}, "close: Input/output error"},
    {"RenameFails",
     {::write, ::fsync, ::close, injected::rename_exdev},
     "rename: Invalid cross-device link"},
    {"InterruptedWriteIsRetried",
     {injected::write_interrupted_once, ::fsync, ::close, ::rename},
     ""},
    {"ShortWritesAreContinued", {injected::write_in_small_pieces, ::fsync, ::close, ::rename}, ""},
};

void PrintTo(const WriterFault& f, std::ostream* os) {
    *os << f.name;
}

class WriterFaultTest : public ::testing::TestWithParam<WriterFault> {};

TEST_P(WriterFaultTest, EarlierLogSurvivesEveryFailedWrite) {
    const WriterFault& f = GetParam();
    injected::gCalls = 0;
    TempDir dir;
    const fs::path adc = dir.path() / "run_adc.txt";
    const fs::path log = dir.path() / kLogName;
    const std::string run = small_run();
    write_file(adc, run);
    write_file(log, kEarlierLog);

    // Temporary files take the console output, which keeps it out of the test's own; the test
    // closes them itself after the call.
    Console console{std::tmpfile(), std::tmpfile()};
    const Outcome outcome = analyse_file(kTag, adc.c_str(), log.c_str(), console, f.ops);
    std::fclose(console.out);
    std::fclose(console.err);

    // An empty reason marks the faults the writer must get over: the log then has to equal that of
    // an undisturbed run.
    if (*f.reason == '\0') {
        EXPECT_EQ(outcome.status(), 0) << (outcome ? "" : outcome.error().message);
        EXPECT_EQ(read_file(log), calibrated_log(run));
    } else {
        EXPECT_EQ(outcome.status(), 1);
        EXPECT_EQ(outcome.error().message,
                  "cannot write gain log '" + log.string() + "': " + f.reason);
        EXPECT_EQ(read_file(log), kEarlierLog);
    }
    EXPECT_EQ(leftover_temp_files(dir.path()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(AnalyseFile, WriterFaultTest, ::testing::ValuesIn(kWriterFaults),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(WriterFault, MissingLogDirectory) {
    TempDir dir;
    const fs::path adc = dir.path() / "run_adc.txt";
    write_file(adc, small_run());
    const fs::path log = dir.path() / "no_such_dir" / kLogName;

    Console console{std::tmpfile(), std::tmpfile()};
    // No FileOps argument is passed, so the default calls are used and the missing folder is the
    // only fault.
    const Outcome outcome = analyse_file(kTag, adc.c_str(), log.c_str(), console);
    std::fclose(console.out);
    std::fclose(console.err);

    EXPECT_EQ(outcome.status(), 1);
    EXPECT_EQ(outcome.error().message,
              "cannot write gain log '" + log.string() +
                  "': cannot create a file in its directory: No such file or "
                  "directory");
    EXPECT_FALSE(fs::exists(dir.path() / "no_such_dir"));
    EXPECT_EQ(leftover_temp_files(dir.path()), std::vector<std::string>{});
}

}  // namespace
}  // namespace ampgain

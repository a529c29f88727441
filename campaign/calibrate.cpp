// calibrate: every line of a run list through ampgain-report, on all cores,
// each record into the store as soon as its run ends.
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "base/console.h"
#include "base/hashing.h"
#include "base/log_file.h"
#include "base/log_naming.h"
#include "base/time.h"
#include "campaign/calibrate.h"
#include "campaign/campaign_command.h"
#include "campaign/report_forker.h"
#include "campaign/stand.h"

namespace ampgain::campaign {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Takes a list of runs through ampgain-report and puts what each leaves into the store. calibrate
// reads the list; calibrate_runs drops the runs already stored, picks references and gives the
// rest to Batch. Batch keeps up to `jobs` reports going through ReportForker, reads their records
// in background tasks and stores them on the calling thread, which alone touches its fields, so
// they need no lock. prepare_calibration must come first, as it fills in the program path,
// options, cuts and metadata. A store error stops new runs while the running ones are still waited
// for. The string joined here matches listed runs with stored ones, so both sides must build it
// alike.
std::string identity(const std::string& chip, const std::string& tag, const std::string& adc,
                     const std::string& size, const std::string& time) {
    return chip + '\x1f' + tag + '\x1f' + adc + '\x1f' + size + '\x1f' + time;
}

// A started run, kept until its end is dealt with. The error stream goes to errPath, where
// failure_message looks for the reason.
struct Running {
    RunLine line;
    std::string errPath;
};

#ifndef AMPGAIN_CALIBRATE_IN_PROCESS
// access alone also passes for a folder that may be searched, hence the second test.
bool executable(const fs::path& p) {
    return ::access(p.c_str(), X_OK) == 0 && fs::is_regular_file(p);
}
#endif

// AMPGAIN_REPORT_EXE; else "", the report made in a child of this process,
// when it is built in; else beside this program (installed), else the build
// tree's report/ folder, else PATH.
std::string find_report() {
    // A variable set to nothing counts as unset.
    if (const char* env = std::getenv("AMPGAIN_REPORT_EXE"); env != nullptr && *env != '\0')
        return env;
#ifdef AMPGAIN_CALIBRATE_IN_PROCESS
    return "";
#else
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        // From X/campaign/ampgain-campaign the candidates are X/campaign/ampgain-report and
        // X/report/ampgain-report.
        for (const fs::path& p : {self.parent_path() / "ampgain-report",
                                  self.parent_path().parent_path() / "report" / "ampgain-report"})
            if (executable(p)) return p.string();
    }
    if (const char* path = std::getenv("PATH")) {
        std::stringstream dirs(path);
        // The first folder with a match wins; an empty entry is passed over.
        for (std::string dir; std::getline(dirs, dir, ':');)
            if (!dir.empty() && executable(fs::path(dir) / "ampgain-report"))
                return (fs::path(dir) / "ampgain-report").string();
    }
    // prepare_calibration turns this into an error that names the places searched.
    return "";
#endif
}

}  // namespace

// Completes a run with what follows from its three names. When the ADC file cannot be examined,
// size and identity are left as they were; drop_stored_runs then keeps the run in the list.
RunLine run_line(int number, const std::string& chip, const std::string& tag,
                 const std::string& adc) {
    RunLine l;
    l.number = number;
    l.chip = chip;
    l.tag = tag;
    l.adc = adc;
    const std::string log = gain_log_path(l.adc, l.chip.c_str(), l.tag.c_str());
    // The last four characters are cut off, so the log's path must end in a suffix of that length:
    // a.log gives a.json. The report is not told this path, so both must derive it alike.
    l.json = log.substr(0, log.size() - 4) + ".json";
    struct stat st {};
    if (::stat(l.adc.c_str(), &st) == 0) {
        l.bytes = static_cast<double>(st.st_size);
        // Size and modification time are a cheap first test for an unchanged file. The time must
        // be in the same text form as the stored runTime.
        l.identity =
            identity(l.chip, l.tag, l.adc, std::to_string(st.st_size), utc_time(st.st_mtime));
    }
    return l;
}

namespace {

// "chipstring config adcfilename" per line, as ampgain-runlist writes it;
// whether every line that is not empty or a comment is a run (each that is
// not named on the error stream).
Result<bool> read_run_list(const std::string& path, std::vector<RunLine>& lines) {
    std::ifstream in(path);
    if (!in) return fail_with(kExitFiles, "cannot read run list '%s'", path.c_str());
    std::string text;
    bool ok = true;
    // Blank and comment lines are counted too, so the number in a message is the one an editor
    // shows.
    for (int number = 1; std::getline(in, text); ++number) {
        std::istringstream fields(text);
        RunLine l;
        l.number = number;
        std::string extra;
        if (!(fields >> l.chip)) continue;  // an empty line
        if (l.chip[0] == '#') continue;
        // Three fields exactly: a missing one fails the first read, a fourth is caught by `extra`.
        // A path with a space in it therefore counts as too many fields.
        if (!(fields >> l.tag >> l.adc) || (fields >> extra)) {
            print_error(path + ":" + std::to_string(number) +
                        ": not 'chipstring config adcfilename'");
            ok = false;
            continue;
        }
        if (l.chip[0] == '-' || l.tag[0] == '-' || l.adc[0] == '-') {
            print_error(path + ":" + std::to_string(number) + ": '" +
                        (l.chip[0] == '-'  ? l.chip
                         : l.tag[0] == '-' ? l.tag
                                           : l.adc) +
                        "' starts with '-' (ampgain-report would take it for an option)");
            ok = false;
            continue;
        }
        // The fields in l were read for checking; run_line builds the run with its path, size and
        // identity.
        lines.push_back(run_line(number, l.chip, l.tag, l.adc));
    }
    // A bad line does not stop the reading, so the caller gets the good lines along with false.
    return ok;
}

// ampgain-report's arguments for one run: the options calibrate passes on,
// then the run.
std::vector<std::string> report_arguments(const std::vector<std::string>& options,
                                          const RunLine& l) {
    std::vector<std::string> args = options;
    if (!l.reference.empty()) {
        args.push_back("--reference");
        args.push_back(l.reference);
    }
    // `--` ends the options, so the three names are taken as the run whatever they begin with.
    args.insert(args.end(), {"--", l.chip, l.tag, l.adc});
    return args;
}

// The reason a run failed: its last message, without the program's prefix.
std::string failure_message(const std::string& errPath, int wstatus) {
    std::ifstream in(errPath);
    std::string line, last;
    // Warnings are skipped, as one printed after the error would otherwise hide it.
    while (std::getline(in, line))
        if (!line.empty() && line.find("warning:") == std::string::npos) last = line;
    const std::string prefix = "ampgain-report: ";
    if (last.rfind(prefix, 0) == 0) last.erase(0, prefix.size());
    // The signal is named even when there is a last line, because that line may be from before the
    // kill and not its reason.
    if (WIFSIGNALED(wstatus))
        return "killed by signal " + std::to_string(WTERMSIG(wstatus)) +
               (last.empty() ? "" : ": " + last);
    // Reached when the stream held nothing but warnings or empty lines, or could not be read.
    if (last.empty()) return "exit status " + std::to_string(WEXITSTATUS(wstatus));
    return last;
}

// Rounds to whole seconds and lets the hours grow past a day: 3725.4 gives 1:02:05 and 90000 gives
// 25:00:00.
std::string duration(double seconds) {
    const long s = std::lround(seconds);
    char text[32];
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    return text;
}

// Counts ended runs and their bytes and shows them on the error stream: a bar redrawn in place on
// a terminal, a line per run elsewhere, nothing when quiet. It has no lock and is called from the
// thread that runs Batch.
class Progress {
  public:
    Progress(std::size_t runs, double bytes, bool quiet)
        : runs_(runs),
          bytes_(bytes),
          terminal_(::isatty(2) != 0),
          quiet_(quiet),
          begin_(Clock::now()) {}

    // The bar before the first run ends (on a terminal).
    void start() {
        if (terminal_ && !quiet_) draw("0/" + std::to_string(runs_) + " runs");
    }

    void done(double bytes, bool failed) {
        ++done_;
        // A failed run's bytes count as well, since they are no longer waiting to be worked on.
        doneBytes_ += bytes;
        if (failed) ++failed_;
        if (quiet_) return;
        const double elapsed = std::chrono::duration<double>(Clock::now() - begin_).count();
        const double rate = elapsed > 0 ? doneBytes_ / elapsed : 0;
        // By bytes, not runs, so that large files weigh more. With 200 of 600 MB done in 20 s the
        // rate is 10 MB/s and 40 s remain. A rate of zero gives 0 rather than a division by zero.
        const double eta = rate > 0 ? (bytes_ - doneBytes_) / rate : 0;
        char figures[160];
        std::snprintf(figures, sizeof figures, "%zu/%zu runs, %zu failed, %.1f MB/s, ETA %s", done_,
                      runs_, failed_, rate / 1e6, duration(eta).c_str());
        if (!terminal_) {
            std::fprintf(stderr, "ampgain-campaign: %s\n", figures);
            return;
        }
        draw(figures);
        // The last run ends the line; until then the cursor stays on it so that the next bar
        // overwrites this one.
        if (done_ == runs_) std::fprintf(stderr, "\n");
        std::fflush(stderr);
    }

    void draw(const std::string& figures) {
        const int width = 30;
        // Rounded down, so the bar is full at the last run and not before: 3 of 10 runs fill 30 *
        // 3 / 10 = 9 places. An empty list gives a full bar instead of dividing by zero.
        const int filled = runs_ ? static_cast<int>(width * done_ / runs_) : width;
        // \r goes back to the line's start and \033[K clears what a longer line before left
        // behind.
        std::fprintf(
            stderr, "\r[%s%s] %s\033[K", std::string(static_cast<std::size_t>(filled), '#').c_str(),
            std::string(static_cast<std::size_t>(width - filled), '.').c_str(), figures.c_str());
        std::fflush(stderr);
    }
    // A message between progress lines.
    void message(const std::string& text) {
        // Kept for the caller: calibrate_runs copies them into its outcome.
        if (quiet_) {
            messages.push_back(text);
            return;
        }
        // Wipes the bar so the message does not run into it; the next finished run draws it again.
        if (terminal_) std::fprintf(stderr, "\r\033[K");
        print_error(text);
    }

    std::vector<std::string> messages;  // quiet: the messages not printed

  private:
    std::size_t runs_, done_ = 0, failed_ = 0;
    double bytes_, doneBytes_ = 0;
    bool terminal_, quiet_;
    Clock::time_point begin_;
};

// The XXH3-128 of a file's bytes, as ampgain-report records it; none when it
// cannot be read.
std::optional<std::string> file_hash(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    Xxh3Stream hash;
    // Read in blocks of 1 MiB, so memory use does not grow with the ADC file.
    std::vector<char> block(1 << 20);
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(fd, block.data(), block.size());
        // A read interrupted by a signal is tried again. Of the other results, 0 is the end of the
        // file and a negative one a failure, after which the hash of the part read is not
        // returned.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        hash.update(block.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (!ok) return std::nullopt;
    return hash.hex();
}

// Leaves out the runs already stored (the same ADC file, unchanged); their
// number.
Result<int> drop_stored_runs(store::Store& s, std::vector<RunLine>& lines) {
    const Result<std::vector<store::StoredFile>> files = s.stored_files();
    if (!files) return files.error();
    // By identity (chip, tag, file, size and time): the content hashes stored.
    std::map<std::string, std::set<std::string>> stored;
    // A set, because runs with equal identity can have been stored with different contents. A
    // record without a size gets an empty field there, which a listed run's identity, holding a
    // number, cannot equal.
    for (const store::StoredFile& f : *files)
        stored[identity(f.chip, f.tag, f.adcFile, f.adcSize ? std::to_string(*f.adcSize) : "",
                        f.runTime)]
            .insert(f.adcHash);
    const std::size_t before = lines.size();
    lines.erase(std::remove_if(lines.begin(), lines.end(),
                               [&](const RunLine& l) {
                                   // The file could not be examined, so there is nothing to
                                   // compare and the run stays.
                                   if (l.identity.empty()) return false;
                                   const auto it = stored.find(l.identity);
                                   if (it == stored.end()) return false;
                                   // Same size and time: the content decides (a record
                                   // without a hash, schema 1, is taken as unchanged).
                                   if (it->second.count("") > 0) return true;
                                   // The file is read in full only after its identity matched,
                                   // which spares new runs a second reading. One that cannot be
                                   // read stays in the list.
                                   const std::optional<std::string> hash = file_hash(l.adc);
                                   return hash && it->second.count(*hash) > 0;
                               }),
                lines.end());
    return static_cast<int>(before - lines.size());
}

// A new folder under TMPDIR (else /tmp) for the runs' error streams.
Result<std::string> make_temp_folder() {
    const char* tmpdir = std::getenv("TMPDIR");
    std::string tmpTemplate =
        std::string(tmpdir != nullptr && *tmpdir ? tmpdir : "/tmp") + "/ampgain-campaign-XXXXXX";
    // mkdtemp writes the folder's name over the X's in the string itself, so it needs a writable
    // buffer. The returned pointer leads into that buffer, hence the copy below.
    const char* tmp = ::mkdtemp(tmpTemplate.data());
    if (tmp == nullptr) return fail_with(kExitFiles, "cannot create a temporary folder");
    return std::string(tmp);
}

// The calibrations of a run list, a few at a time, and what became of them.
class Batch {
  public:
    // The store and the progress are held by reference and must outlive the batch; the lines are
    // copied into the queue.
    Batch(store::Store& s, std::string report, std::vector<std::string> options,
          store::Metadata given, std::string tmp, unsigned jobs, const std::vector<RunLine>& lines,
          Progress& progress)
        : s_(s),
          report_(std::move(report)),
          options_(std::move(options)),
          given_(std::move(given)),
          tmp_(std::move(tmp)),
          jobs_(jobs),
          pending_(lines.begin(), lines.end()),
          progress_(progress) {}

    // Each turn starts what it can, stores what has been read, then blocks until one report ends.
    // It finishes when nothing is running, being read or pending, or when an error has stopped new
    // runs and the rest is dealt with.
    void run() {
        if (Result<void> started = forker_.start(); !started) {
            storeError = std::move(started).error();
            return;
        }
        for (;;) {
            start_runs();
            // Without waiting, so a slow reading does not keep free jobs idle.
            store_ended(false);
            if (running_.empty()) {
                // A run that waited for another's record to be stored starts now.
                if (ended_.empty() && (pending_.empty() || storeError)) break;
                // Nothing runs, so the forker has nothing to report. Waiting for the oldest
                // reading frees its record's path, which may be what the pending runs are held
                // back by.
                if (!ended_.empty()) store_ended(true);
                continue;
            }
            const std::optional<ReportForker::Ended> ended = forker_.wait();
            // Without the forker the ends of the running reports cannot be learned. They are
            // dropped, and the error lets the loop end once the readings in hand are stored.
            if (!ended) {
                if (!storeError) storeError = fail("the reports' process ended");
                running_.clear();
                continue;
            }
            const auto it = running_.find(ended->id);
            if (it == running_.end()) continue;
            // The run is moved out before its map entry is erased.
            Ended e{std::move(it->second), ended->wstatus, {}};
            running_.erase(it);
            // Here -1 stands for a report that could not be started. That concerns the whole
            // batch, so it becomes its error and is not counted as a failed run.
            if (e.wstatus == -1) {
                if (!storeError) storeError = fail("cannot start ampgain-report");
                busyOutputs_.erase(e.run.line.json);
                continue;
            }
            // std::async copies the line and the metadata, so the task shares nothing with the
            // queues. The record's path stays busy until finish, which keeps another run from
            // overwriting the file while it is read.
            e.read = std::async(std::launch::async, read_ended, e.run.line, given_,
                                has_record(e.wstatus));
            ended_.push_back(std::move(e));
        }
    }

    // Read by the caller after run returns. `already` is for records the store turned out to hold
    // when they were offered; runs skipped beforehand are counted apart.
    int failed = 0, stored = 0, already = 0;
    // The store's failure (or the reports' process's) that stopped new runs.
    std::optional<Error> storeError;

  private:
    // As many runs as there are free jobs, none writing a record another is writing.
    void start_runs() {
        while (!storeError && running_.size() < jobs_) {
            // The first run whose record's path is free, not simply the first: with two lines for
            // one record, the second waits while later ones go ahead.
            auto it = std::find_if(pending_.begin(), pending_.end(), [&](const RunLine& l) {
                return busyOutputs_.count(l.json) == 0;
            });
            if (it == pending_.end()) break;
            const int id = counter_++;
            // Copied before the erase below, which invalidates the iterator. The id keeps the
            // error files of the runs apart.
            Running r{*it, tmp_ + "/" + std::to_string(id) + ".err"};
            pending_.erase(it);
            if (Result<void> started =
                    forker_.run(id, report_, report_arguments(options_, r.line), r.errPath);
                !started) {
                storeError = std::move(started).error();
                break;
            }
            // Marked before the next search, so a pending run with the same record is passed over.
            busyOutputs_.insert(r.line.json);
            running_.emplace(id, std::move(r));
        }
    }

    // What an ended run left, read beside the running calibrations (the
    // reading costs more than the storing): its record, none when the report
    // failed, and its metadata.
    struct Read {
        // Empty when the report left no record to read; a record that was read but refused is
        // present and holds its error.
        std::optional<store::ParsedRecord> record;
        store::Metadata metadata;
        std::optional<Error> metaError;
    };
    struct Ended {
        Running run;
        int wstatus = 0;
        // A future from std::async waits for its task when destroyed, so dropping an Ended blocks
        // until its reading is over.
        std::future<Read> read;
    };

    // 2 and 3 are ampgain-report's judged FAIL and INCOMPLETE: a record.
    static bool has_record(int wstatus) {
        // A run ended by a signal has no exit status; -1 matches none of the accepted values.
        const int status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
        return status == 0 || status == 2 || status == 3;
    }

    static Read read_ended(const RunLine& l, const store::Metadata& given, bool record) {
        Read r;
        if (!record) return r;
        r.record = store::read_run_record(l.json);
        // An error here does not discard the record just read; finish reports it and leaves the
        // record unstored.
        if (Result<store::Metadata> m = run_metadata(l.adc, given); m)
            r.metadata = std::move(*m);
        else
            r.metaError = std::move(m).error();
        return r;
    }

    // The ended runs in the order they ended, as long as their reading is
    // done (when `wait`, the first of them in any case).
    void store_ended(bool wait) {
        while (!ended_.empty()) {
            Ended& e = ended_.front();
            // A zero wait merely asks whether the reading is done. If the front one is not, those
            // behind it wait too, which keeps the order of ending.
            if (!wait && e.read.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
                return;
            // The wait holds for one run; the others are taken if they are ready.
            wait = false;
            // get blocks if the reading still goes on. What finish needs is taken out of e first,
            // as pop_front destroys it.
            const Read read = e.read.get();
            const Running r = std::move(e.run);
            const int wstatus = e.wstatus;
            ended_.pop_front();
            finish(r, wstatus, read);
        }
    }

    // A run that ended: its record stored, or its failure.
    void finish(const Running& r, int wstatus, const Read& read) {
        const RunLine& l = r.line;
        std::string message;
        // A signal becomes 128 plus its number, as shells do: signal 9 is kept as 137.
        int exitStatus = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
        if (read.record) {
            const store::ParsedRecord& p = *read.record;
            // Metadata that cannot be used makes the run a failure even with a good record, so
            // that no record is stored without what was meant to go with it.
            if (read.metaError) {
                message = read.metaError->message;
            } else if (p.ok()) {
                const store::IngestResult in =
                    s_.ingest(p.value(), absolute_source(l.json), read.metadata);
                // The message stays empty here: the fault is the store's, so the run is not
                // counted as failed.
                if (in.error) storeError = in.error;
                ++(in.status == store::IngestStatus::Stored ? stored : already);
            } else {
                message = "record refused: " + p.error().message;
            }
        } else {
            message = failure_message(r.errPath, wstatus);
        }
        // The record has been read and stored or refused, so a run waiting for this path may now
        // write it.
        busyOutputs_.erase(l.json);
        ::unlink(r.errPath.c_str());
        if (!message.empty()) {
            ++failed;
            progress_.message("run list line " + std::to_string(l.number) + " (" + l.chip + " " +
                              l.tag + " " + l.adc + ") failed: " + message);
            // With the store in error, the failure is counted and shown but not offered to it.
            if (!storeError)
                if (Result<void> kept =
                        s_.record_failure({l.chip, l.tag, l.adc, message, exitStatus, ""});
                    !kept)
                    storeError = std::move(kept).error();
        }
        // Clearing the queue is what stops new runs. It also makes this message appear once, since
        // later runs find the queue empty.
        if (storeError && !pending_.empty()) {
            progress_.message("cannot store the run of line " + std::to_string(l.number) + ": " +
                              storeError->message + "; waiting for the running calibrations");
            pending_.clear();
        }
        // Last, so the bar is drawn after the run's messages, and for failed runs as well.
        progress_.done(l.bytes, !message.empty());
    }

    store::Store& s_;
    const std::string report_;
    const std::vector<std::string> options_;  // ampgain-report's, before each run's
    const store::Metadata given_;             // --meta
    const std::string tmp_;
    const unsigned jobs_;
    std::deque<RunLine> pending_;
    ReportForker forker_;
    std::map<int, Running> running_;     // by the forker's id
    std::deque<Ended> ended_;            // being read, in the order they ended
    std::set<std::string> busyOutputs_;  // two runs writing one record wait for each other
    // Not reused within a batch, so an id from the forker names one run and one error file.
    int counter_ = 0;
    Progress& progress_;
};

// The record to compare a run with under --reference-previous: the latest
// stored run of the chip and tag whose latest judgement is PASS, or of a
// chip whose latest disposition accepts it; written into `tmp`. "" none.
std::string previous_accepted(store::Store& s, const RunLine& l, const std::string& tmp,
                              int counter) {
    store::LoadOptions chip;
    chip.chip = l.chip;
    const auto runs = store::load_runs(s, chip);
    const auto judgements = store::load_judgements(s, l.chip);
    const auto dispositions = store::load_dispositions(s, l.chip);
    // A failed load is treated like a chip without history: the run goes ahead without a
    // reference.
    if (!runs || !judgements || !dispositions) return "";
    const bool accepted = !dispositions->empty() && dispositions->back().decision == "accept";
    for (auto it = runs->rbegin(); it != runs->rend(); ++it) {
        // A stored run of the same ADC file is passed over, as comparing a measurement with itself
        // would show no change.
        if (it->record.tag != l.tag || it->record.adcFile == l.adc) continue;
        const store::Judgement* j = store::latest_judgement(*judgements, {it->id});
        // An accepting disposition covers the chip's runs whatever their judgement. Otherwise the
        // run's latest judgement must be PASS, and one not yet judged does not qualify.
        if (!accepted && (j == nullptr || j->verdict != "PASS")) continue;
        // One file per listed run, named by the counter. It has to last until the report has read
        // it, so it goes with the folder after the batch.
        const std::string path = tmp + "/reference-" + std::to_string(counter) + ".json";
        if (!write_file_atomically(path, store::run_record_json(it->record))) return "";
        return path;
    }
    return "";
}

}  // namespace

// Checks the options and turns them into the report's arguments. Call it once per set of options:
// it adds to reportOptions in place, and a second call would add the same arguments again.
Result<void> prepare_calibration(CalibrateOptions& o) {
    o.given.clear();
    for (const std::string& m : o.meta)
        if (Result<void> parsed = store::parse_metadata_argument(m, o.given); !parsed)
            return Error{std::move(parsed).error().message, kExitUsage};
    if (!o.reference.empty() && o.referencePrevious)
        return fail_with(kExitUsage, "--reference and --reference-previous: one of them");
    // Put in front, so that arguments given by --report-option come after it.
    o.reportOptions.insert(o.reportOptions.begin(), {"--pdf", o.pdf});
    if (!o.limits.empty()) {
        // Read before a run starts, so a bad file of cuts stops the command at once. The cuts are
        // kept for judging stored runs at the end.
        Result<acceptance::Limits> cuts = read_cuts(o.limits);
        if (!cuts) return Error{cuts.error().message, kExitUsage};
        o.cuts = std::move(*cuts);
        o.reportOptions.insert(o.reportOptions.end(), {"--limits", o.cuts.path});
    }
    if (!o.reference.empty())
        o.reportOptions.insert(o.reportOptions.end(),
                               {"--reference", absolute_source(o.reference)});
    if (o.referenceAnyChip) o.reportOptions.push_back("--reference-any-chip");
    if (!o.png.empty()) o.reportOptions.insert(o.reportOptions.end(), {"--png", o.png});
    o.report = find_report();
#ifndef AMPGAIN_CALIBRATE_IN_PROCESS
    if (o.report.empty())
        return fail_with(kExitFiles,
                         "cannot find ampgain-report beside ampgain-campaign or on PATH "
                         "(AMPGAIN_REPORT_EXE names it)");
#endif
    return {};
}

CalibrateOutcome calibrate_runs(const CalibrateOptions& o, store::Store& s,
                                std::vector<RunLine> lines) {
    CalibrateOutcome out;
    // Taken before the stored runs are dropped, because those chips too are judged against the
    // cuts at the end.
    std::vector<std::string> chips;
    for (const RunLine& l : lines)
        chips.push_back(l.chip);
    if (!o.again) {
        const Result<int> dropped = drop_stored_runs(s, lines);
        if (!dropped) {
            print_error(dropped.error().message);
            // The detail is printed here; the outcome carries a general message.
            out.storeError = fail("cannot read the stored runs");
            return out;
        }
        out.already = *dropped;
    }
    Result<std::string> made = make_temp_folder();
    if (!made) {
        out.fileError = std::move(made).error();
        return out;
    }
    const std::string tmp = std::move(*made);
    if (o.referencePrevious) {
        int counter = 0;
        // Chosen before the batch starts, so a reference comes from what is stored by now and not
        // from another run of this list.
        for (RunLine& l : lines)
            l.reference = previous_accepted(s, l, tmp, counter++);
    }
    // 0 jobs means one per core, and at least one when the number of cores is unknown.
    const unsigned jobs = o.jobs ? o.jobs : std::max(1u, std::thread::hardware_concurrency());
    double total = 0;
    for (const RunLine& l : lines)
        total += l.bytes;
    Progress progress(lines.size(), total, o.quiet);
    progress.start();

    Batch batch(s, o.report, o.reportOptions, o.given, tmp, jobs, lines, progress);
    batch.run();
    // rmdir removes an empty folder only. Reference records are still in it, and so may be the
    // error files of runs that were dropped.
    for (const auto& entry : std::filesystem::directory_iterator(tmp))
        std::filesystem::remove(entry.path());
    ::rmdir(tmp.c_str());
    out.stored = batch.stored;
    // Added to the runs skipped before the batch, so the outcome has one number for both.
    out.already += batch.already;
    out.failed = batch.failed;
    out.storeError = batch.storeError;
    out.messages = progress.messages;
    // Runs skipped or stored before with other cuts are judged against these.
    if (!out.storeError && !o.limits.empty()) {
        // unique removes neighbours only, so the names are sorted first. A chip listed with two
        // tags is then judged once.
        std::sort(chips.begin(), chips.end());
        chips.erase(std::unique(chips.begin(), chips.end()), chips.end());
        if (Result<void> j = judge_stored(s, o.cuts, chips, true, out.judged, Unknown::Skipped); !j)
            out.storeError = std::move(j).error();
    }
    return out;
}

namespace {

Outcome calibrate(CalibrateOptions& o) {
    if (Result<void> prepared = prepare_calibration(o); !prepared)
        return std::move(prepared).error();
    std::vector<RunLine> lines;
    const Result<bool> listOk = read_run_list(o.runList, lines);
    if (!listOk) return listOk.error();
    // Ends here if bad lines were all there was; they have been named, hence the empty message.
    // With some good lines the work goes on, and a list without any line at all ends with 0 runs.
    if (!*listOk && lines.empty()) return Error{"", kExitFiles};
    Result<std::unique_ptr<store::Store>> s = open_store(o.db, {});
    if (!s) return std::move(s).error();
    // Taken before the lines are moved away and the stored ones dropped, so the summary counts the
    // runs as listed.
    const std::size_t listed = lines.size();
    const CalibrateOutcome r = calibrate_runs(o, **s, std::move(lines));
    if (r.fileError) return *r.fileError;
    std::printf("%zu runs: %d stored, %d already stored, %d failed\n", listed, r.stored, r.already,
                r.failed);
    if (r.judged > 0)
        std::printf("%d measurements judged against %s\n", r.judged, o.cuts.path.c_str());
    // Comes before the failed runs: with a store error the exit status is the store's, whatever
    // number of runs failed.
    if (r.storeError)
        return Error{"the database refused a record: " + r.storeError->message +
                         " (each record is stored whole or not at all; run calibrate again)",
                     kExitStore};
    // The lines that are not runs were named above; they are not failed runs.
    if (r.failed > 0) return Error{"", std::min(r.failed, 100)};
    return {};
}

}  // namespace

// The options are bound to o by reference, so o must live until the command line has been parsed.
// The database and the run list are left to the caller.
void add_calibration_options(CLI::App* sub, CalibrateOptions& o) {
    sub->add_option("-j,--jobs", o.jobs, "calibrations at once (default: all cores)")
        ->check(CLI::Range(1u, 4096u));
    sub->add_flag("--again", o.again,
                  "calibrate runs already stored too (by default a run whose ADC file is stored "
                  "unchanged, same size, time and content hash, is skipped)");
    // default_str sets what the help shows and not the value used, which is the one o.pdf starts
    // with; the two must agree.
    sub->add_option("--pdf", o.pdf,
                    "when ampgain-report draws a run's PDF report: always, failing (only for a "
                    "chip that needs a look: not PASS, or a channel flagged) or never; the JSON "
                    "record is stored in every case")
        ->type_name("WHEN")
        ->check(CLI::IsMember({"always", "failing", "never"}))
        ->default_str("failing");
    sub->add_option("--limits", o.limits,
                    "the cuts every run is judged against (ampgain-report --limits); the stored "
                    "runs of the listed chips not yet judged against them are judged from the "
                    "database")
        ->type_name("FILE");
    sub->add_option("--reference", o.reference,
                    "compare every gain with this earlier record or gain log (ampgain-report "
                    "--reference)")
        ->type_name("FILE");
    sub->add_flag("--reference-previous", o.referencePrevious,
                  "compare each run with the chip's previous accepted measurement of the same tag "
                  "(latest judgement PASS, or the chip accepted by a disposition)");
    sub->add_flag("--reference-any-chip", o.referenceAnyChip,
                  "ampgain-report --reference-any-chip");
    sub->add_option("--png", o.png, "also write every page as PNG into DIR (ampgain-report --png)")
        ->type_name("DIR");
    // Without allow_extra_args(false) a repeatable option would take the words after its value
    // too, such as DB or RUNLIST.
    sub->add_option("--report-option", o.reportOptions,
                    "one more argument for ampgain-report, as it is (repeatable)")
        ->type_name("ARG")
        ->allow_extra_args(false);
    sub->add_option("--meta", o.meta,
                    "KEY=VALUE stored with every run (repeatable; over the run's sidecar "
                    "<adcfile>.meta.toml): station, operator, temperature_c, lot, wafer or any key")
        ->type_name("KEY=VALUE")
        ->allow_extra_args(false);
}

void add_calibrate(CLI::App& app, Commands& commands) {
    auto* sub = app.add_subcommand(
        "calibrate",
        "run ampgain-report for every line of a run list (ampgain-runlist's format) "
        "on all cores and store each record; the exit status is the number of "
        "failed runs (at most 100)");
    // Shared, because the parser writes to the options after this function has returned. The
    // command's copy of the pointer keeps them alive until it runs.
    auto o = std::make_shared<CalibrateOptions>();
    sub->add_option("DB", o->db, "SQLite file or postgresql:// connection string")->required();
    sub->add_option("RUNLIST", o->runList, "lines 'chipstring config adcfilename'")->required();
    add_calibration_options(sub, *o);
    commands.push_back({sub, [o] { return calibrate(*o); }});
}

}  // namespace ampgain::campaign
